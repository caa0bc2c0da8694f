#include "platform/system.h"

#include "platform/console_tools.h"
#include "platform/drives.h"
#include "platform/mount_info.h"
#include "platform/paths.h"
#include "platform/registry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <optional>

#include <unistd.h>

namespace tw::platform {

QString StateDirectory() {
    const QString explicitDir = QString::fromLocal8Bit(qgetenv("TARNWICK_STATE_DIR"));
    if (!explicitDir.isEmpty()) return QDir::cleanPath(explicitDir);
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    if (!xdg.isEmpty()) return QDir::cleanPath(xdg + QStringLiteral("/tarnwick"));
    return QDir::homePath() + QStringLiteral("/.local/state/tarnwick");
}

QString RunningSystemTree() {
    return StateDirectory() + QStringLiteral("/system");
}

QString RunningSystemMarkerName() {
    return QStringLiteral(".tarnwick-running-system");
}

bool IsRunningSystemTree(const QString& hostDir) {
    struct stat st;
    const QByteArray marker =
        QFile::encodeName(hostDir + QLatin1Char('/') + RunningSystemMarkerName());
    return ::lstat(marker.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsInsideRunningSystemTree(const QString& hostPath) {
    const QString tree = DriveMap::instance().hostDir(QLatin1Char('C'));
    if (tree.isEmpty()) return false;
    const QString canonicalTree = QFileInfo(tree).canonicalFilePath();
    const QString canonical = QFileInfo(hostPath).canonicalFilePath();
    if (canonicalTree.isEmpty() || canonical.isEmpty()) return false;
    return canonical == canonicalTree || canonical.startsWith(canonicalTree + QLatin1Char('/'));
}

namespace {

struct Node {
    dev_t device;
    ino_t inode;
    bool operator==(const Node&) const = default;
};

std::optional<Node> NodeOf(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return Node{st.st_dev, st.st_ino};
}

// Whether node is path itself or one of the folders above it.
bool AtOrAbove(const Node& node, QString path) {
    for (;;) {
        if (NodeOf(path) == node) return true;
        if (path == QLatin1String("/") || path.isEmpty()) return false;
        path = QFileInfo(path).path();
    }
}

// Where a folder is inside its file system: the device and the path from the file system's
// own root, through the mount that shows it (so a bind mount of a subfolder names the same
// place as the subfolder itself).
struct FileSystemPlace {
    dev_t device;
    QString path;
};

std::optional<FileSystemPlace> PlaceOf(const QString& canonical, const Node& node,
                                       const std::vector<MountInfoLine>& mounts) {
    const MountInfoLine* best = nullptr;
    for (const MountInfoLine& m : mounts) {
        const bool holds = m.mountPoint == QLatin1String("/") || canonical == m.mountPoint ||
                           canonical.startsWith(m.mountPoint + QLatin1Char('/'));
        if (holds && (!best || m.mountPoint.size() >= best->mountPoint.size())) best = &m;
    }
    if (!best) return std::nullopt;
    const QString rest =
        best->mountPoint == QLatin1String("/") ? canonical : canonical.mid(best->mountPoint.size());
    return FileSystemPlace{node.device, QDir::cleanPath(best->root + QLatin1Char('/') + rest)};
}

bool AtOrBelow(const QString& path, const QString& top) {
    return top == QLatin1String("/") || path == top || path.startsWith(top + QLatin1Char('/'));
}

}  // namespace

ReservedRoot ReservedTargetRoot(const QString& hostPath) {
    const QString canonical = QFileInfo(hostPath).canonicalFilePath();
    const std::optional<Node> node = canonical.isEmpty() ? std::nullopt : NodeOf(canonical);
    if (!node) return ReservedRoot::None;
    if (NodeOf(QStringLiteral("/")) == node) return ReservedRoot::HostRoot;
    std::vector<MountInfoLine> mounts;
    for (const QString& tree :
         {DriveMap::instance().hostDir(QLatin1Char('C')), RunningSystemTree()}) {
        const QString canonicalTree = QFileInfo(tree).canonicalFilePath();
        const std::optional<Node> treeNode =
            canonicalTree.isEmpty() ? std::nullopt : NodeOf(canonicalTree);
        if (!treeNode) continue;
        if (AtOrAbove(*treeNode, canonical) || AtOrAbove(*node, canonicalTree))
            return ReservedRoot::RunningSystem;
        if (treeNode->device != node->device) continue;
        if (mounts.empty()) mounts = ReadMountInfo();
        const auto place = PlaceOf(canonical, *node, mounts);
        const auto treePlace = PlaceOf(canonicalTree, *treeNode, mounts);
        if (place && treePlace &&
            (AtOrBelow(place->path, treePlace->path) || AtOrBelow(treePlace->path, place->path)))
            return ReservedRoot::RunningSystem;
    }
    return ReservedRoot::None;
}

namespace {

bool WriteMarker(const QString& tree) {
    if (IsRunningSystemTree(tree)) return true;
    QFile marker(tree + QLatin1Char('/') + RunningSystemMarkerName());
    // A second process starting at the same moment may have made it first.
    if (!marker.open(QIODevice::WriteOnly | QIODevice::NewOnly)) return IsRunningSystemTree(tree);
    return marker.write("A running system tree made by tarnwick.\n") > 0;
}

}  // namespace

QString RunningSystemRoot() {
    return QStringLiteral("C:\\");
}

bool IsRunningAsAdministrator() {
    return ::geteuid() == 0;
}

bool InitialisePlatform(const QStringList& driveOptions, QString* error) {
    const QString tree = RunningSystemTree();
    if (!QDir().mkpath(tree + QStringLiteral("/Windows/System32/config")) || !WriteMarker(tree)) {
        if (error) *error = QStringLiteral("cannot create the running system tree in %1").arg(tree);
        return false;
    }
    if (!DriveMap::instance().initialise(tree, driveOptions, error)) return false;
    ClearPathCache();
    InstallConsoleTools(tree + QStringLiteral("/Windows/System32"));
    if (!EnsureRunningSystemHives(error)) return false;
    RunPendingRestartOperations();
    return true;
}

}  // namespace tw::platform
