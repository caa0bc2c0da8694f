// Starting the program again with administrator rights, the way its manifest asks for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tw {

// The command line that runs this program as root through pkexec (from the system's own
// folders): pkexec, then env with the variables the dialogs need (display, session, language,
// drive map), then this executable and its arguments, each one word. Nothing when pkexec or
// the executable cannot be found.
std::optional<std::vector<std::string>> ElevationCommand(int argc, char** argv);
// The same, with pkexec and env looked for in the folders given.
std::optional<std::vector<std::string>> ElevationCommand(
    int argc, char** argv, const std::vector<std::string>& programDirs);

// The installed program and its polkit action. When this executable is that program and the
// action is installed, pkexec runs it directly (no env in between), so that the prompt names
// the program and its action lets the dialogs open; the drive map then goes as --drive words.
struct InstalledProgram {
    std::string program;     // /usr/bin/tarnwick
    std::string policyFile;  // /usr/share/polkit-1/actions/org.tarnwick.tarnwick.policy
};
InstalledProgram InstalledTarnwick();
std::optional<std::vector<std::string>> ElevationCommand(
    int argc, char** argv, const std::vector<std::string>& programDirs,
    const InstalledProgram& installed, const std::string& self);

// Where pkexec and env are looked for: the system's own folders, never the caller's PATH.
std::vector<std::string> SystemProgramDirs();

// When not running as root and pkexec exists, runs the program again through it (no shell)
// and gives its exit code. Nothing when the program should go on as it is: already root, no
// pkexec, or no authorisation could be obtained (it then runs without the privileges).
std::optional<int> RestartElevated(int argc, char** argv);

}  // namespace tw
