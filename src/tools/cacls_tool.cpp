#include "tools/cacls_tool.h"

#include "tools/tool_support.h"

#include <QFile>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tw::tools {

namespace {

void PrintUsage() {
    PrintLine(QStringLiteral("Displays or modifies access control lists (ACLs) of files"));
    PrintLine(QString());
    PrintLine(QStringLiteral("CACLS filename [/T] [/E] [/C] [/G user:perm]"));
    PrintLine(QString());
    PrintLine(QStringLiteral("   filename      Displays ACLs."));
    PrintLine(QStringLiteral("   /T            Changes ACLs of specified files in"));
    PrintLine(QStringLiteral("                 the current directory and all subdirectories."));
    PrintLine(QStringLiteral("   /E            Edit ACL instead of replacing it."));
    PrintLine(QStringLiteral("   /C            Continue on access denied errors."));
    PrintLine(QStringLiteral("   /G user:perm  Grant specified user access rights."));
    PrintLine(QStringLiteral("                 Perm can be: R  Read"));
    PrintLine(QStringLiteral("                              W  Write"));
    PrintLine(QStringLiteral("                              C  Change (write)"));
    PrintLine(QStringLiteral("                              F  Full control"));
}

bool IsEveryone(const QString& user) {
    return user.compare(QLatin1String("everyone"), Qt::CaseInsensitive) == 0 ||
           user == QLatin1String("*S-1-1-0");
}

// Mode bits (for user, group and others alike) that a permission letter grants to Everyone.
mode_t GrantedBits(QChar permission, const struct stat& st) {
    const bool folder = S_ISDIR(st.st_mode);
    // A file without any write bit carries the read-only attribute, which is not access.
    const bool readOnly = S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
    const mode_t execute = (folder || (st.st_mode & 0111)) ? 0111 : 0;
    const mode_t write = readOnly ? 0 : 0222;
    switch (permission.toLower().unicode()) {
        case u'r':
            return 0444 | execute;
        case u'w':
            return write | (folder ? 0111 : 0);
        case u'c':
        case u'f':
            return 0444 | write | execute;
        default:
            return 0;
    }
}

// The mode a grant leaves. The calling user reaches the file as its owner (takeown comes
// first), so the owner's bits take the permission; group and others get nothing they did not
// have: an edit leaves them (and the special bits), a replacement can only narrow them.
mode_t GrantedMode(mode_t current, mode_t bits, bool edit) {
    const mode_t owner = bits & 0700;
    const mode_t rest = edit ? current & 0077 : current & bits & 0077;
    return (edit ? current & 07700 : 0) | owner | rest;
}

// Lifts the denial flags and sets the new mode; 0 or an errno.
int Grant(const WalkItem& item, mode_t bits, bool edit) {
    if (S_ISLNK(item.st.st_mode)) return 0;  // a link carries no access of its own here
    const mode_t mode = GrantedMode(item.st.st_mode & 07777, bits, edit);
    const int fd = OpenForFlags(item.dirfd, item.name);
    if (fd >= 0) {
        int flags = 0;
        int err = 0;
        if (ReadInodeFlags(fd, &flags) && (flags & kProtectionFlags) &&
            !WriteInodeFlags(fd, flags & ~kProtectionFlags))
            err = errno;
        if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
        ::close(fd);
        return err;
    }
    return ::fchmodat(item.dirfd, item.name, mode, 0) == 0 ? 0 : errno;
}

QString PermissionLetter(mode_t bits, bool folder) {
    const bool read = bits & 4;
    const bool write = bits & 2;
    const bool execute = bits & 1;
    if (read && write && (execute || !folder)) return QStringLiteral("F");
    if (read && write) return QStringLiteral("C");
    if (read) return QStringLiteral("R");
    if (write) return QStringLiteral("W");
    return QStringLiteral("N");
}

int Show(const ArgumentPath& path) {
    struct stat st;
    if (!path.at->reachable()) {
        PrintErrorLine(WindowsErrorText(path.at->parentError));
        return 1;
    }
    if (::fstatat(path.at->parentFd, path.at->leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        PrintErrorLine(WindowsErrorText(errno));
        return 1;
    }
    const bool folder = S_ISDIR(st.st_mode);
    const passwd* owner = ::getpwuid(st.st_uid);
    const group* members = ::getgrgid(st.st_gid);
    const QString indent(path.windows.size() + 1, QLatin1Char(' '));
    PrintLine(path.windows + QLatin1Char(' ') +
              (owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(st.st_uid)) +
              QLatin1Char(':') + PermissionLetter((st.st_mode >> 6) & 7, folder));
    PrintLine(indent +
              (members ? QString::fromLocal8Bit(members->gr_name) : QString::number(st.st_gid)) +
              QLatin1Char(':') + PermissionLetter((st.st_mode >> 3) & 7, folder));
    PrintLine(indent + QStringLiteral("Everyone:") + PermissionLetter(st.st_mode & 7, folder));
    const int fd = OpenForFlags(path.at->parentFd, path.at->leaf.constData());
    if (fd >= 0) {
        int flags = 0;
        if (ReadInodeFlags(fd, &flags) && (flags & kProtectionFlags))
            PrintLine(indent + QStringLiteral("Everyone:(DENY)W"));
        ::close(fd);
    }
    PrintLine(QString());
    return 0;
}

bool Confirmed() {
    Print(QStringLiteral("Are you sure (Y/N)?"));
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin)) {
        PrintLine(QString());
        return false;
    }
    return line[0] == 'y' || line[0] == 'Y';
}

}  // namespace

int CaclsToolMain(const QStringList& args) {
    QString file;
    bool haveFile = false;
    bool tree = false;
    bool edit = false;
    bool continueOnError = false;
    QList<QChar> grants;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString name = SwitchName(args[i]);
        if (name.isEmpty()) {
            if (haveFile) {
                PrintUsage();
                return 1;
            }
            file = args[i];
            haveFile = true;
        } else if (name == QLatin1String("t")) {
            tree = true;
        } else if (name == QLatin1String("e")) {
            edit = true;
        } else if (name == QLatin1String("c")) {
            continueOnError = true;
        } else if (name == QLatin1String("g")) {
            bool any = false;
            while (i + 1 < args.size() && SwitchName(args[i + 1]).isEmpty()) {
                const QString grant = args[++i];
                const qsizetype colon = grant.lastIndexOf(QLatin1Char(':'));
                if (colon <= 0 || colon + 2 != grant.size() ||
                    !QStringLiteral("rwcfRWCF").contains(grant.back())) {
                    PrintErrorLine(QStringLiteral("Invalid arguments."));
                    return 1;
                }
                if (!IsEveryone(grant.left(colon))) {
                    PrintErrorLine(
                        QStringLiteral("No mapping between account names and security IDs was "
                                       "done."));
                    return 1;
                }
                grants << grant.back();
                any = true;
            }
            if (!any) {
                PrintUsage();
                return 1;
            }
        } else {
            PrintUsage();
            return 1;
        }
    }
    if (!haveFile) {
        PrintUsage();
        return 1;
    }

    const ArgumentPath path = ResolveArgument(file);
    if (path.refused) {
        PrintErrorLine(WindowsErrorText(path.notFound ? ENOTDIR : EINVAL));
        return 1;
    }
    if (grants.isEmpty()) {
        if (tree || edit) {
            PrintUsage();
            return 1;
        }
        return Show(path);
    }
    if (!edit && !Confirmed()) return 1;

    bool failed = false;
    bool stopped = false;
    const auto visit = [&](const WalkItem& item) {
        if (stopped) return;
        mode_t bits = 0;
        for (QChar grant : grants) bits |= GrantedBits(grant, item.st);
        const int err = Grant(item, bits, edit);
        if (err == 0) {
            PrintLine((S_ISDIR(item.st.st_mode) ? QStringLiteral("processed dir: ")
                                                : QStringLiteral("processed file: ")) +
                      item.windowsPath);
            return;
        }
        failed = true;
        PrintErrorLine(item.windowsPath + QStringLiteral(": ") + WindowsErrorText(err));
        if (!continueOnError) stopped = true;
    };
    const auto unreadable = [](const WalkItem&, int) { return false; };
    if (!WalkTree(path, tree, visit, unreadable)) {
        PrintErrorLine(WindowsErrorText(errno));
        return 1;
    }
    return failed ? 1 : 0;
}

}  // namespace tw::tools
