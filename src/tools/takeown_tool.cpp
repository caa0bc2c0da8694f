#include "tools/takeown_tool.h"

#include "tools/tool_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace tw::tools {

namespace {

void InvalidSyntax(const QString& detail) {
    PrintErrorLine(QStringLiteral("ERROR: Invalid syntax. ") + detail);
    PrintErrorLine(QStringLiteral("Type \"TAKEOWN /?\" for usage."));
}

void PrintUsage() {
    PrintLine(QStringLiteral(""));
    PrintLine(QStringLiteral("TAKEOWN [/S system [/U username [/P [password]]]]"));
    PrintLine(QStringLiteral("        /F filename [/A] [/R [/D prompt]]"));
    PrintLine(QStringLiteral(""));
    PrintLine(QStringLiteral("Description:"));
    PrintLine(
        QStringLiteral("    This tool allows an administrator to recover access to a file that"));
    PrintLine(QStringLiteral("    was denied by re-assigning file ownership."));
}

QString AccountName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    const passwd* account = ::getpwuid(::geteuid());
    const QString user =
        account ? QString::fromLocal8Bit(account->pw_name) : QString::number(::geteuid());
    return QString::fromLocal8Bit(host).toUpper() + QLatin1Char('\\') + user;
}

// Owner change as the take-ownership privilege does it: an immutable or append-only flag
// (this platform's denial) does not stop it and stays in place.
int ChangeOwner(const WalkItem& item) {
    const uid_t uid = ::geteuid();
    if (::fchownat(item.dirfd, item.name, uid, gid_t(-1), AT_SYMLINK_NOFOLLOW) == 0) return 0;
    const int err = errno;
    if (err != EPERM || S_ISLNK(item.st.st_mode)) return err;
    const int fd = OpenForFlags(item.dirfd, item.name);
    if (fd < 0) return err;
    int flags = 0;
    int result = err;
    if (ReadInodeFlags(fd, &flags) && (flags & kProtectionFlags) &&
        WriteInodeFlags(fd, flags & ~kProtectionFlags)) {
        result = ::fchown(fd, uid, gid_t(-1)) == 0 ? 0 : errno;
        WriteInodeFlags(fd, flags);
    }
    ::close(fd);
    return result;
}

}  // namespace

int TakeownToolMain(const QStringList& args) {
    QString file;
    bool haveFile = false;
    bool recursive = false;
    bool administrators = false;
    QString defaultAnswer;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString name = SwitchName(args[i]);
        if (name == QLatin1String("?")) {
            PrintUsage();
            return 0;
        }
        if (name == QLatin1String("f") || name == QLatin1String("d")) {
            if (i + 1 >= args.size() || !SwitchName(args[i + 1]).isEmpty()) {
                InvalidSyntax(QStringLiteral("Value expected for '/%1'.").arg(name.toUpper()));
                return 1;
            }
            if (name == QLatin1String("f")) {
                file = args[++i];
                haveFile = true;
            } else {
                defaultAnswer = args[++i].toLower();
                if (defaultAnswer != QLatin1String("y") && defaultAnswer != QLatin1String("n")) {
                    PrintErrorLine(
                        QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(args[i]));
                    PrintErrorLine(QStringLiteral("Type \"TAKEOWN /?\" for usage."));
                    return 1;
                }
            }
        } else if (name == QLatin1String("r")) {
            recursive = true;
        } else if (name == QLatin1String("a")) {
            administrators = true;
        } else {
            PrintErrorLine(QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(args[i]));
            PrintErrorLine(QStringLiteral("Type \"TAKEOWN /?\" for usage."));
            return 1;
        }
    }
    if (!haveFile) {
        InvalidSyntax(QStringLiteral("Mandatory option '/F' is missing."));
        return 1;
    }
    if (!defaultAnswer.isEmpty() && !recursive) {
        InvalidSyntax(QStringLiteral("'/D' option is only applicable with '/R'."));
        return 1;
    }

    const ArgumentPath path = ResolveArgument(file);
    if (path.refused) {
        PrintErrorLine(QStringLiteral("ERROR: ") +
                       WindowsErrorText(path.notFound ? ENOTDIR : EINVAL));
        return 1;
    }

    const QString owner = administrators ? QStringLiteral("the administrators group")
                                         : QStringLiteral("user \"%1\"").arg(AccountName());
    bool allChanged = true;
    const auto visit = [&](const WalkItem& item) {
        const int err = ChangeOwner(item);
        if (err == 0) {
            PrintLine(QStringLiteral("SUCCESS: The file (or folder): \"%1\" now owned by %2.")
                          .arg(item.windowsPath, owner));
        } else {
            allChanged = false;
            PrintErrorLine(QStringLiteral("ERROR: ") + WindowsErrorText(err));
        }
    };
    // A folder that cannot be listed: /d y takes it over (done already) and goes in.
    const auto unreadable = [&](const WalkItem& item, int err) {
        if (defaultAnswer == QLatin1String("y")) return true;
        PrintErrorLine(
            QStringLiteral("INFO: %1: \"%2\"").arg(WindowsErrorText(err), item.windowsPath));
        return false;
    };
    if (!WalkTree(path, recursive, visit, unreadable)) {
        PrintErrorLine(QStringLiteral("ERROR: ") + WindowsErrorText(errno));
        return 1;
    }
    return allChanged ? 0 : 1;
}

}  // namespace tw::tools
