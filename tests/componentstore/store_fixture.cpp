#include "componentstore/store_fixture.h"

#include "platform/hive_writer.h"
#include "platform/registry.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace tw::testing {

namespace reg = tw::platform;

QString ComponentKey(const QString& name, const QString& buildRevision, int hashSeed,
                     const QString& arch, const QString& culture) {
    return QStringLiteral("%1_%2_31bf3856ad364e35_6.1.%3_%4_%5")
        .arg(arch, name, buildRevision, culture)
        .arg(uint(hashSeed) * 2654435761u + 0x1234567u, 16, 16, QLatin1Char('0'));
}

StoreTarget::StoreTarget(const QString& hostRoot, const QString& root)
    : hostRoot_(hostRoot), root_(root) {}

QString StoreTarget::hiveHostPath() const {
    return hostRoot_ + QStringLiteral("/Windows/System32/config/COMPONENTS");
}

QString StoreTarget::winsxsHost(const QString& folder) const {
    return hostRoot_ + QStringLiteral("/Windows/WinSxS/") + folder;
}

QString StoreTarget::packageHost(const QString& folder) const {
    return hostRoot_ + QStringLiteral("/Windows/System32/DriverStore/FileRepository/") + folder;
}

FixtureVersion& StoreTarget::add(const QString& key, const FileSet& files, bool removed) {
    versions.append({key, removed, QByteArray(), files, {}});
    return versions.last();
}

namespace {

bool WriteFiles(const QString& folder, const FileSet& files) {
    QDir().mkpath(folder);
    for (auto it = files.begin(); it != files.end(); ++it)
        if (!WriteHostFile(folder + QLatin1Char('/') + it.key(), it.value())) return false;
    return true;
}

}  // namespace

bool StoreTarget::write(QString* error) {
    reg::HiveKeySpec root{
        QStringLiteral("CMI-CreateHive{D01A1CA0-1BE5-4AD0-A8AD-7E4C9D2F5E25}"), {}, {}};
    if (withServicingStack) {
        reg::HiveKeySpec stack{QStringLiteral("ServicingStackVersions"), {}, {}};
        stack.values.push_back({QStringLiteral("6.1.7601.17514"), reg::REG_SZ,
                                reg::RegStringData(QStringLiteral("amd64_servicingstack"))});
        if (marker)
            stack.values.push_back(
                {QStringLiteral("Tarnwick"), reg::REG_SZ, reg::RegStringData(*marker)});
        root.subkeys.push_back(stack);
    }
    reg::HiveKeySpec derived{QStringLiteral("DerivedData"), {}, {}};
    if (withComponents) {
        reg::HiveKeySpec components{QStringLiteral("Components"), {}, {}};
        for (const FixtureVersion& v : versions) {
            reg::HiveKeySpec key{v.key, {}, {}};
            for (const auto& [name, data] : v.leadingValues)
                key.values.push_back({name, reg::REG_BINARY, data});
            key.values.push_back({QStringLiteral("S256"), reg::REG_BINARY, QByteArray(32, '\x5a')});
            if (!v.identity.isEmpty())
                key.values.push_back({QStringLiteral("identity"), reg::REG_BINARY, v.identity});
            if (v.removed) key.values.push_back({QStringLiteral("Removed"), reg::REG_SZ, {}});
            key.values.push_back({QStringLiteral("c!deploy"), reg::REG_BINARY, QByteArray(4, 1)});
            components.subkeys.push_back(key);
        }
        derived.subkeys.push_back(components);
    }
    root.subkeys.push_back(derived);
    QDir().mkpath(QFileInfo(hiveHostPath()).absolutePath());
    QFile::remove(hiveHostPath());
    if (!reg::WriteHive(hiveHostPath(), root, error)) return false;

    for (const FixtureVersion& v : versions)
        if (!v.files.isEmpty() && !WriteFiles(winsxsHost(v.key), v.files)) {
            *error = QStringLiteral("cannot write ") + v.key;
            return false;
        }
    for (const DriverPackage& p : packages)
        if (!WriteFiles(packageHost(p.folder), p.files)) {
            *error = QStringLiteral("cannot write ") + p.folder;
            return false;
        }
    QDir().mkpath(hostRoot_ + QStringLiteral("/Windows/System32/DriverStore/FileRepository"));
    return true;
}

bool StoreTarget::linkIntoPackage(const QString& versionKey, const QString& file,
                                  const QString& packageFolder) {
    const QString from = winsxsHost(versionKey) + QLatin1Char('/') + file;
    const QString to = packageHost(packageFolder) + QLatin1Char('/') + file;
    QDir().mkpath(QFileInfo(to).absolutePath());
    QFile::remove(to);
    return ::link(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

ComponentStoreState StateFor(const StoreTarget& target, const QString& version, bool online) {
    ComponentStoreState state;
    state.root = target.root();
    state.version = version;
    state.online = online;
    return state;
}

ProgressAnswer RecordingReporter::onProgress(const ProgressEvent& event) {
    if (event.kind == ProgressKind::Item) ++steps;
    if (event.kind == ProgressKind::Status) {
        QMutexLocker lock(&mutex_);
        status_.append(event.text);
    }
    return ProgressAnswer::Continue;
}

int RecordingReporter::showMessage(const Message& message) {
    QMutexLocker lock(&mutex_);
    messages_.append(message.caption + QLatin1Char('|') + message.text);
    return kIdOk;
}

QStringList RecordingReporter::statusTexts() const {
    QMutexLocker lock(&mutex_);
    return status_;
}

QStringList RecordingReporter::messages() const {
    QMutexLocker lock(&mutex_);
    return messages_;
}

QStringList FilesBelow(const QString& hostFolder) {
    QStringList files;
    QDirIterator it(hostFolder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) files.append(QDir(hostFolder).relativeFilePath(it.next()));
    files.sort();
    return files;
}

ino_t InodeOf(const QString& hostPath) {
    struct stat st;
    if (::lstat(QFile::encodeName(hostPath).constData(), &st) != 0) return 0;
    return st.st_ino;
}

QByteArray ReadHost(const QString& hostPath) {
    QFile file(hostPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList ExportedHive::removedKeys() const {
    QStringList keys;
    for (auto it = components.begin(); it != components.end(); ++it)
        if (it.value().contains(QStringLiteral("Removed"))) keys.append(it.key());
    keys.sort();
    return keys;
}

ExportedHive ExportHive(const QString& hostPath) {
    ExportedHive hive;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("regfexport"), {hostPath});
    if (!process.waitForStarted(10000)) return hive;
    process.waitForFinished(120000);
    hive.text = QString::fromUtf8(process.readAll());
    hive.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    const QString marker = QStringLiteral("\\DerivedData\\Components\\");
    QString current;
    for (const QString& line : hive.text.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Key path: "))) {
            const qsizetype at = line.indexOf(marker);
            current = at < 0 ? QString() : line.mid(at + marker.size());
            if (!current.isEmpty()) hive.components.insert(current, {});
        } else if (!current.isEmpty() && line.startsWith(QLatin1String("Value: "))) {
            // "Value: <index> <name>"
            const qsizetype space = line.indexOf(QLatin1Char(' '), 7);
            hive.components[current].append(line.mid(space + 1));
        }
    }
    return hive;
}

}  // namespace tw::testing
