#include "platform/mount_info.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace tw::platform {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
QString Unescape(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            bool ok = false;
            const int value = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out.append(char(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QString::fromUtf8(out);
}

}  // namespace

std::vector<MountInfoLine> ReadMountInfo() {
    std::vector<MountInfoLine> mounts;
    QFile file(QStringLiteral("/proc/self/mountinfo"));
    if (!file.open(QIODevice::ReadOnly)) return mounts;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        const int dash = int(fields.indexOf("-"));
        if (dash < 6 || dash + 2 >= fields.size()) continue;
        mounts.push_back(
            {Unescape(fields[3]), Unescape(fields[4]), QString::fromUtf8(fields[5]),
             QString::fromUtf8(fields[dash + 1]), Unescape(fields[dash + 2]),
             dash + 3 < fields.size() ? QString::fromUtf8(fields[dash + 3]) : QString()});
    }
    return mounts;
}

}  // namespace tw::platform
