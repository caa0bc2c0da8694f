// The commands of the headless front end and their options, as one table: the help texts,
// the check of a command line's words, the manual page and the shell completion all read it.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tw::cli {

struct OptionHelp {
    QString name;      // "--item"
    QString argument;  // "INDEX", or empty for a switch
    QString text;
};

struct CommandHelp {
    QString name;       // "clean"
    QString arguments;  // "ROOT"
    QString summary;    // one line
    QString details;    // a paragraph for the command's own help and the manual page
    std::vector<OptionHelp> options;
};

struct ExitCodeHelp {
    int code;
    QString text;
};

const std::vector<CommandHelp>& Commands();
// The exit codes of every command, as cli.h names them.
const std::vector<ExitCodeHelp>& ExitCodes();
const CommandHelp* FindCommand(const QString& name);
// Options every command takes.
const std::vector<OptionHelp>& GlobalOptions();
QString VersionText();  // "tarnwick 1.0.0"

QString HelpText();                                // tarnwick --help
QString CommandHelpText(const CommandHelp& help);  // tarnwick COMMAND --help
// The manual page in roff, from the same texts.
QString ManualPage();
// The bash completion script: commands and options from the table; drive letters from
// `tarnwick drives`, image numbers of a backup file from the program itself.
QString BashCompletion();

// Checks the words after the command against its options: an unknown option or an option
// without its value gives the message to print (and exit 2 with). Values are not read here.
std::optional<QString> CheckCommandLine(const CommandHelp& help, const QStringList& arguments);

}  // namespace tw::cli
