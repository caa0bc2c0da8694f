#include "target/target_builder.h"

#include "target/target_hives.h"
#include "target/target_plan.h"
#include "target/target_random.h"
#include "target/tree_writer.h"

#include <QDir>
#include <QFileInfo>

namespace tw::testing {

namespace {

QByteArray Utf16Le(const QString& text) {
    QByteArray b(text.size() * 2, '\0');
    for (qsizetype i = 0; i < text.size(); ++i) {
        b[2 * i] = char(text[i].unicode() & 0xFF);
        b[2 * i + 1] = char(text[i].unicode() >> 8);
    }
    return b;
}

bool WriteStore(const TargetManifest& m, TreeWriter& w) {
    const QString winsxs = QStringLiteral("Windows\\WinSxS\\");
    const QString manifests = winsxs + QStringLiteral("Manifests\\");
    const uint32_t seed = m.options.seed;
    for (const TargetFamily& f : m.families) {
        // The kept version first: the files of relinked versions are further names of its files.
        QList<int> order;
        if (f.keepIndex >= 0) order << f.keepIndex;
        for (int i = 0; i < f.versions.size(); ++i)
            if (i != f.keepIndex) order << i;
        for (int i : order) {
            const TargetVersion& v = f.versions[i];
            const QString folder = winsxs + v.keyName;
            if (!w.makeDir(folder)) return false;
            for (const TargetFile& file : v.files) {
                const QString path = folder + u'\\' + file.name;
                bool ok;
                if (v.removed)
                    ok = w.link(winsxs + f.versions[f.keepIndex].keyName + u'\\' + file.name, path);
                else if (IsInfFile(f, file) && f.infForm == InfForm::Unreadable)
                    ok = w.makeSocket(path);
                else if (IsInfFile(f, file))
                    ok = w.writeFile(path, DriverInfText(f, v));
                else
                    ok = w.writeGenerated(path, file.bytes, StableHash(seed, path));
                if (!ok) return false;
                for (const QString& link : file.links)
                    if (!w.link(path, link)) return false;
            }
            if (!w.writeFile(manifests + v.keyName + QStringLiteral(".manifest"),
                             ComponentManifestText(f, v)))
                return false;
        }
    }
    for (const QString& key : m.deploymentKeys)
        if (!w.writeFile(manifests + key + QStringLiteral(".manifest"),
                         DeploymentManifestText(key)))
            return false;
    return true;
}

bool WriteCatalogue(const TargetManifest& m, TreeWriter& w) {
    const uint32_t seed = m.options.seed;
    for (const CatalogueLocation& loc : m.catalogue) {
        if (!w.makeDir(loc.path)) return false;
        for (const CatalogueFile& file : loc.files) {
            const QString path = loc.path + u'\\' + file.path;
            if (!w.writeGenerated(path, file.bytes, StableHash(seed, path))) return false;
        }
    }
    // The update history log is UTF-16 text with a byte-order mark.
    QString history;
    for (int i = 0; i < 8; ++i)
        history += QStringLiteral(
                       "{5C7C9CE0-51CB-4DB3-8EF8-1ED0BE1E7A7%1}\t2013-08-28 03:00:02:184+0800\t1\t"
                       "147\t101\t{00000000-0000-0000-0000-000000000000}\t0\t0\t"
                       "AutomaticUpdates\tSuccess\tContent Install\tInstallation Successful\r\n")
                       .arg(i);
    const QByteArray reporting = QByteArray("\xFF\xFE", 2) + Utf16Le(history);
    if (!w.writeFile(m.historyFiles[0], reporting)) return false;
    if (!w.writeGenerated(m.historyFiles[1], 64 * 1024, StableHash(seed, m.historyFiles[1])))
        return false;
    for (const QString& path : m.systemFiles)
        if (!w.writeGenerated(path, 4096, StableHash(seed, path))) return false;
    for (const QString& path : m.pnfFiles)
        if (!w.writeGenerated(path, 2048, StableHash(seed, path))) return false;
    return true;
}

}  // namespace

QString TargetManifest::hostPath(const QString& relative) const {
    QString p = relative;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return hostDir + QLatin1Char('/') + p;
}

const CatalogueLocation* TargetManifest::location(const QString& path) const {
    for (const CatalogueLocation& loc : catalogue)
        if (loc.path == path) return &loc;
    return nullptr;
}

int TargetManifest::cleanableFamilies() const {
    int n = 0;
    for (const TargetFamily& f : families) n += f.cleanable ? 1 : 0;
    return n;
}

int TargetManifest::supersededVersions() const {
    int n = 0;
    for (const TargetFamily& f : families)
        if (f.cleanable) n += int(f.versions.size()) - 1;
    return n;
}

bool BuildTarget(const QString& hostDir, const TargetOptions& options, TargetManifest* out,
                 QString* error) {
    auto failed = [&](const QString& message) {
        if (error) *error = message;
        return false;
    };
    TargetManifest m;
    QString message;
    if (!PlanTarget(options, &m, &message)) return failed(message);

    const QDir dir(hostDir);
    if (dir.exists() &&
        !dir.isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        return failed(QStringLiteral("%1 is not empty").arg(hostDir));
    if (!QDir().mkpath(hostDir)) return failed(QStringLiteral("cannot create %1").arg(hostDir));
    m.hostDir = QFileInfo(hostDir).absoluteFilePath();

    TreeWriter w(m.hostDir, TargetUnixTime(options.seed));
    QStringList skeleton = {
        QStringLiteral("Windows\\System32\\config"),
        QStringLiteral("Windows\\System32\\drivers"),
        QStringLiteral("Windows\\System32\\DriverStore\\FileRepository"),
        QStringLiteral("Windows\\WinSxS\\Manifests"),
        QStringLiteral("Windows\\WinSxS\\Catalogs"),
        QStringLiteral("Windows\\inf"),
        QStringLiteral("Program Files"),
        QStringLiteral("ProgramData"),
        QStringLiteral("Users\\Public"),
    };
    if (options.arch == QLatin1String("amd64")) skeleton << QStringLiteral("Windows\\SysWOW64");
    for (const QString& path : skeleton)
        if (!w.makeDir(path)) return failed(w.error());
    if (!WriteStore(m, w) || !WriteCatalogue(m, w)) return failed(w.error());
    if (!WriteSoftwareHive(m, &message) || !WriteComponentsHive(m, &message))
        return failed(message);
    if (!w.stamp(m.softwareHive) || !w.stamp(m.componentsHive)) return failed(w.error());

    m.filesWritten = w.filesWritten();
    m.linksMade = w.linksMade();
    if (out) *out = std::move(m);
    if (error) error->clear();
    return true;
}

}  // namespace tw::testing
