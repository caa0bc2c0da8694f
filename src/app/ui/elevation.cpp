#include "app/ui/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tw {

namespace {

// Set in the restarted program, so that a restart that did not make it root is not repeated.
constexpr const char* kElevatedMarker = "TARNWICK_ELEVATED";

// pkexec's answer when the user dismissed the authentication dialog.
constexpr int kPkexecDismissed = 126;

std::optional<std::string> FindProgram(const char* name, const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> ThisExecutable() {
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return std::nullopt;
    return std::string(buffer, size_t(length));
}

}  // namespace

std::vector<std::string> SystemProgramDirs() {
    return {"/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin"};
}

InstalledProgram InstalledTarnwick() {
#if defined(TARNWICK_INSTALLED_PROGRAM) && defined(TARNWICK_POLKIT_POLICY)
    return {TARNWICK_INSTALLED_PROGRAM, TARNWICK_POLKIT_POLICY};
#else
    return {};
#endif
}

std::optional<std::vector<std::string>> ElevationCommand(int argc, char** argv) {
    const std::optional<std::string> self = ThisExecutable();
    if (!self) return std::nullopt;
    return ElevationCommand(argc, argv, SystemProgramDirs(), InstalledTarnwick(), *self);
}

std::optional<std::vector<std::string>> ElevationCommand(
    int argc, char** argv, const std::vector<std::string>& programDirs) {
    const std::optional<std::string> self = ThisExecutable();
    if (!self) return std::nullopt;
    return ElevationCommand(argc, argv, programDirs, {}, *self);
}

std::optional<std::vector<std::string>> ElevationCommand(
    int argc, char** argv, const std::vector<std::string>& programDirs,
    const InstalledProgram& installed, const std::string& selfPath) {
    const std::optional<std::string> pkexec = FindProgram("pkexec", programDirs);
    if (!pkexec) return std::nullopt;
    if (!installed.program.empty() && selfPath == installed.program &&
        ::access(installed.policyFile.c_str(), R_OK) == 0) {
        // pkexec keeps the display and the language for an action that allows the GUI; the
        // drive map goes as options, before the caller's own, which take precedence.
        std::vector<std::string> command{*pkexec, selfPath};
        if (const char* drives = std::getenv("TARNWICK_DRIVES")) {
            std::string lines(drives);
            size_t start = 0;
            while (start <= lines.size()) {
                const size_t end = std::min(lines.find('\n', start), lines.size());
                if (end > start) {
                    command.push_back("--drive");
                    command.push_back(lines.substr(start, end - start));
                }
                start = end + 1;
            }
        }
        for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
        return command;
    }
    const std::optional<std::string> env = FindProgram("env", programDirs);
    const std::optional<std::string> self = selfPath;
    // env would take a program path holding '=' for one more variable.
    if (!env || self->find('=') != std::string::npos) return std::nullopt;

    std::vector<std::string> command{*pkexec, *env};
    // pkexec starts the program with an empty environment; these are what the dialogs need
    // from the caller's: the display, the session, the language and the drive map (as the
    // --drive options). Nothing that names a program or a folder of the program's own state
    // passes: the tools and the state directory are root's.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
          "QT_QPA_PLATFORM", "LANG", "LC_ALL", "TARNWICK_DRIVES"}) {
        if (const char* value = std::getenv(name))
            command.push_back(std::string(name) + "=" + value);
    }
    if (!std::getenv("XAUTHORITY")) {
        // The X server's cookie is in the caller's home, not in root's.
        if (const char* home = std::getenv("HOME")) {
            const std::string cookie = std::string(home) + "/.Xauthority";
            if (::access(cookie.c_str(), R_OK) == 0) command.push_back("XAUTHORITY=" + cookie);
        }
    }
    command.push_back(std::string(kElevatedMarker) + "=1");
    command.push_back(*self);
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
    return command;
}

std::optional<int> RestartElevated(int argc, char** argv) {
    // pkexec sets PKEXEC_UID in the program it starts.
    if (::geteuid() == 0 || std::getenv(kElevatedMarker) || std::getenv("PKEXEC_UID"))
        return std::nullopt;
    const std::optional<std::vector<std::string>> command = ElevationCommand(argc, argv);
    if (!command) return std::nullopt;

    std::vector<char*> args;
    for (const std::string& arg : *command) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    // Refused like an elevation prompt: the program does not run.
    if (code == kPkexecDismissed) return code;
    // 127: no authorisation could be obtained (no agent, not allowed); go on without it.
    if (code == 127) return std::nullopt;
    return code;
}

}  // namespace tw
