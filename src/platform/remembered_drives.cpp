// The store is a small JSON file:
//   {"drives": [{"letter": "D", "identity": "uuid:474299605083B6BB", "path": "/mnt/win"}, ...]}
// replaced atomically; readers and writers take an flock on drives.lock.
#include "platform/remembered_drives.h"

#include "platform/drives.h"
#include "platform/registry_storage.h"
#include "platform/system.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace tw::platform {

namespace {

// Far more than a store ever holds; a bigger file is not ours.
constexpr qint64 kMaxStoreBytes = 1 << 20;

class StoreLock {
  public:
    StoreLock(int operation, QString* error) {
        const QString path = StateDirectory() + QStringLiteral("/drives.lock");
        fd_ = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600);
        while (fd_ >= 0 && ::flock(fd_, operation) != 0) {
            if (errno == EINTR) continue;
            ::close(fd_);
            fd_ = -1;
        }
        if (fd_ < 0 && error)
            *error = QStringLiteral("cannot lock %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    ~StoreLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

std::optional<RememberedDrives> Parse(const QByteArray& bytes, QString* reason) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject() ||
        !document.object().value(QLatin1String("drives")).isArray()) {
        *reason = QStringLiteral("not a store of remembered drives");
        return std::nullopt;
    }
    RememberedDrives drives;
    std::set<QChar> letters;
    std::set<QString> identities;
    for (const QJsonValue& value : document.object().value(QLatin1String("drives")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QString letter = entry.value(QLatin1String("letter")).toString();
        RememberedDrive drive{letter.size() == 1 ? letter.at(0) : QChar(),
                              entry.value(QLatin1String("identity")).toString(),
                              entry.value(QLatin1String("path")).toString()};
        if (drive.letter < QLatin1Char('D') || drive.letter > QLatin1Char('Y') ||
            drive.identity.isEmpty() || !drive.path.startsWith(QLatin1Char('/')) ||
            !letters.insert(drive.letter).second || !identities.insert(drive.identity).second) {
            *reason = QStringLiteral("a bad or repeated entry");
            return std::nullopt;
        }
        drives.push_back(drive);
    }
    return drives;
}

QByteArray Serialise(const RememberedDrives& drives) {
    QJsonArray entries;
    for (const RememberedDrive& d : drives)
        entries.append(QJsonObject{{QStringLiteral("letter"), QString(d.letter)},
                                   {QStringLiteral("identity"), d.identity},
                                   {QStringLiteral("path"), d.path}});
    return QJsonDocument(QJsonObject{{QStringLiteral("drives"), entries}})
        .toJson(QJsonDocument::Indented);
}

std::optional<RememberedDrives> ReadUnlocked(QString* error) {
    const QString path = RememberedDrivesFile();
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return RememberedDrives{};
    QFile file;
    QString reason;
    std::optional<RememberedDrives> drives;
    if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0) ::close(fd);
    } else if (!file.isSequential() && file.size() <= kMaxStoreBytes) {
        drives = Parse(file.read(kMaxStoreBytes), &reason);
    } else {
        reason = QStringLiteral("not a plain file of a sane size");
    }
    if (!drives && error)
        *error = QStringLiteral(
                     "the remembered drive letters in %1 cannot be read (%2); move "
                     "the file aside to assign letters afresh")
                     .arg(path, reason);
    return drives;
}

}  // namespace

QString RememberedDrivesFile() {
    return StateDirectory() + QStringLiteral("/drives.json");
}

std::optional<RememberedDrives> LoadRememberedDrives(QString* error) {
    if (!QFile::exists(RememberedDrivesFile())) return RememberedDrives{};
    StoreLock lock(LOCK_SH, error);
    if (!lock.held()) return std::nullopt;
    return ReadUnlocked(error);
}

bool UpdateRememberedDrives(const std::function<bool(RememberedDrives&)>& change, QString* error) {
    if (!QDir().mkpath(StateDirectory())) {
        if (error) *error = QStringLiteral("cannot create %1").arg(StateDirectory());
        return false;
    }
    StoreLock lock(LOCK_EX, error);
    if (!lock.held()) return false;
    const std::optional<RememberedDrives> before = ReadUnlocked(error);
    if (!before) return false;
    RememberedDrives drives = *before;
    if (!change(drives) || drives == *before) return true;
    return WriteFileAtomically(RememberedDrivesFile(), Serialise(drives), error);
}

std::optional<QChar> FirstUnheldLetter(const RememberedDrives& drives,
                                       const std::function<bool(QChar)>& taken) {
    for (char16_t c = u'D'; c <= u'Y'; ++c)
        if (!FindByLetter(drives, QChar(c)) && !taken(QChar(c))) return QChar(c);
    return std::nullopt;
}

const RememberedDrive* FindByIdentity(const RememberedDrives& drives, const QString& identity) {
    for (const RememberedDrive& d : drives)
        if (d.identity == identity) return &d;
    return nullptr;
}

const RememberedDrive* FindByLetter(const RememberedDrives& drives, QChar letter) {
    for (const RememberedDrive& d : drives)
        if (d.letter == letter.toUpper()) return &d;
    return nullptr;
}

}  // namespace tw::platform
