/*
 * Holds the command line's vocabulary as data and turns it into text for different readers. Three
 * tables, built once on first use, list the commands with their options, the global options and
 * the exit codes. The help texts, the manual page and the bash completion script are generated by
 * walking these tables, so a new row reaches them without further edits, while their fixed prose
 * is written out by hand. CheckCommandLine reads the same option rows to reject words a command
 * does not know. The generated script also calls the program back while the user types, so it
 * depends on the program's output as well as on the tables.
 */
#include "cli/command_help.h"

#include "cli/cli.h"

#include <QTextStream>

#include <algorithm>

#ifndef TARNWICK_VERSION
// The fallback has to be a quoted literal, as any value given by the build must be, because
// VersionText joins it to another literal at compile time.
#define TARNWICK_VERSION "0"
#endif

namespace tw::cli {

namespace {

// More than a display text: BashCompletion compares a command's arguments with it to decide
// whether drives, folders and disk images are offered. A command whose arguments are worded
// differently gets no such completion. It is initialised at namespace scope and read when the
// table is first built, so Commands() should not be called from another source file's static
// initialiser.
const QString kRoot = QStringLiteral("ROOT");

// The argument is a noun phrase that completes "print ... as JSON", so it takes no verb and no
// full stop. The empty middle field makes --json a switch, which means that CheckCommandLine does
// not skip a word after it.
OptionHelp Json(const QString& what) {
    return {
        QStringLiteral("--json"), {}, QStringLiteral("print ") + what + QStringLiteral(" as JSON")};
}

// The order of the rows is the order shown in the help, the manual page and the completion, and
// the order of a command's options is that of its usage line. Summaries and option texts are
// printed on one line without wrapping, so they should stay short. Details are wrapped for the
// terminal and must be a single paragraph without newlines, since neither Wrapped nor Roff handles
// line breaks inside a text.
std::vector<CommandHelp> MakeCommands() {
    // An option's second field decides how it is parsed as well as how it is shown: when it is not
    // empty, CheckCommandLine takes exactly one following word as the value. For "--choose
    // ITEM..." the first item is skipped that way, and further items pass because they do not
    // start with "--". Empty braces in a command's second field mean that it takes no ROOT.
    return {
        {QStringLiteral("targets"),
         {},
         QStringLiteral("list the Windows installations on the mapped drives"),
         QStringLiteral("Lists every drive of the map that holds a Windows installation, as the "
                        "main dialog does: root, volume label, edition, version, architecture "
                        "and sizes. With --image, the NTFS partitions of a virtual machine's "
                        "disk image instead, each as FILE#N (the name a command takes) with the "
                        "Windows it holds; the image is attached read-only and detached again."),
         {{QStringLiteral("--image"), QStringLiteral("FILE"),
           QStringLiteral("list the NTFS partitions of the disk image FILE (raw, qcow2, VHD, "
                          "VHDX, VMDK)")},
          Json(QStringLiteral("an array of targets (with --image: the image and its "
                              "partitions)"))}},
        {QStringLiteral("check"),
         kRoot,
         QStringLiteral("run the environment check before a cleanup"),
         QStringLiteral("Checks that ROOT holds a supported Windows version, that the console "
                        "tools are present, that the target is writable and that it supports "
                        "hard links. Prints the reason and exits 1 when the check fails."),
         {}},
        {QStringLiteral("scan"),
         kRoot,
         QStringLiteral("scan the cleanup items of a target"),
         QStringLiteral("Runs the cleanup dialog's scan: every cleanable location (the id of its "
                        "catalogue item, name, action, size, path) and the superseded component "
                        "versions. Like opening the dialog, "
                        "it writes Test.log at the target's root and marks the component hive, "
                        "unless --preview is given."),
         {{QStringLiteral("--preview"),
           {},
           QStringLiteral("the same rows and sizes without writing anything to the target")},
          Json(QStringLiteral("the rows"))}},
        {QStringLiteral("clean"),
         kRoot,
         QStringLiteral("clean the chosen items of a target"),
         QStringLiteral("Scans, checks the chosen rows (by default the rows that start checked) "
                        "and runs the cleanup after its confirmations, then rescans. A row is "
                        "chosen by the id of its catalogue item, which scan prints (for example "
                        "update-download); an id that is not a row of this scan is refused "
                        "(exit 2) with the rows there are. Without a terminal and without --yes "
                        "the answer is no and nothing is touched (exit 3)."),
         {{QStringLiteral("--item"), QStringLiteral("ID"),
           QStringLiteral("clean the row of catalogue item ID (repeatable)")},
          {QStringLiteral("--recommended"),
           {},
           QStringLiteral("clean the rows whose recommended action is deletion")},
          {QStringLiteral("--yes"), {}, QStringLiteral("answer yes to the confirmations")},
          {QStringLiteral("--reclaim"),
           {},
           QStringLiteral("ROOT a disk image: give the freed space back to the image file "
                          "afterwards and report its size before and after")},
          Json(QStringLiteral("the messages, the result and the rescan"))}},
        {QStringLiteral("components"),
         kRoot,
         QStringLiteral("show the component store's superseded versions"),
         QStringLiteral("Prints the component viewer's tree (architecture, family, versions "
                        "with * on the kept one) and writes the search report C:\\Serch.txt."),
         {{QStringLiteral("--search"), QStringLiteral("TEXT"),
           QStringLiteral("search the tree for TEXT and write the report")}}},
        {QStringLiteral("streamline"),
         kRoot,
         QStringLiteral("show or move the optional components of a target"),
         QStringLiteral("Runs the streamline dialog's scan and prints its tree of categories, "
                        "groups and component families with their estimated sizes, writing "
                        "Test.log at the target's root. --choose checks tree items as a user "
                        "would (TITLE, TITLE/GROUP or TITLE/GROUP/FAMILY; a category or group "
                        "checks everything below it) and moves the chosen families, with every "
                        "name of their files, into 精简备份文件 at the root, then rescans. --undo "
                        "puts every name of 精简备份文件 back where its place is free. Without a "
                        "terminal and without --yes the answer is no and nothing is moved "
                        "(exit 3)."),
         {{QStringLiteral("--choose"), QStringLiteral("ITEM..."),
           QStringLiteral("move the families of these tree items")},
          {QStringLiteral("--undo"), {}, QStringLiteral("put back what streamlining moved")},
          {QStringLiteral("--yes"), {}, QStringLiteral("answer yes to the question")},
          {QStringLiteral("--reclaim"),
           {},
           QStringLiteral("ROOT a disk image: give the freed space back to the image file "
                          "afterwards and report its size before and after")},
          Json(QStringLiteral("the tree, the choice and the messages"))}},
        {QStringLiteral("repair"),
         kRoot,
         QStringLiteral("set aside an installation source's differing component versions"),
         QStringLiteral("Runs the update repair: compares the component manifests of ROOT with "
                        "those of the installation source DIR and moves the source's version "
                        "folders and manifests of every component whose versions differ into "
                        "DIR's LDR_File_BackUp, in a folder named by the time. Without a terminal "
                        "and without --yes the answer is no and nothing is moved (exit 3)."),
         {{QStringLiteral("--source"), QStringLiteral("DIR"),
           QStringLiteral("the installation source (a Windows root or a host folder)")},
          {QStringLiteral("--yes"), {}, QStringLiteral("answer yes to the question")},
          Json(QStringLiteral("the moves and the messages"))}},
        {QStringLiteral("images"),
         kRoot,
         QStringLiteral("list the images of a target's backup file"),
         QStringLiteral("Opens the target's backup file (the one stored in Windows\\BackUp.bin, "
                        "or FILE, which is then stored as the browse button stores it) and lists "
                        "its images: number, time, size, description and name."),
         {{QStringLiteral("--wim"), QStringLiteral("FILE"),
           QStringLiteral("use and store the WIM file FILE (created when missing)")},
          Json(QStringLiteral("the file and its images"))}},
        {QStringLiteral("backup"),
         kRoot,
         QStringLiteral("capture a target into a new image of its backup file"),
         QStringLiteral("Captures ROOT as a new image appended to the backup file, leaving out "
                        "the paths of the exclusion list, and writes the system's names and the "
                        "description into the image's information. Exits 1 when no image was "
                        "added."),
         {{QStringLiteral("--wim"), QStringLiteral("FILE"),
           QStringLiteral("use and store the WIM file FILE (created when missing)")},
          {QStringLiteral("--description"), QStringLiteral("TEXT"),
           QStringLiteral("the backup's description (default 在此处添加说明！)")},
          {QStringLiteral("--after"), QStringLiteral("none|reboot|poweroff"),
           QStringLiteral("restart or power off this machine afterwards")},
          {QStringLiteral("--yes"), {}, QStringLiteral("answer yes to the questions")},
          Json(QStringLiteral("the new image and the messages"))}},
        {QStringLiteral("restore"),
         kRoot,
         QStringLiteral("write an image of the backup file back onto a target"),
         QStringLiteral("Applies image N of the backup file to ROOT, after the questions about "
                        "a different system (answered by --yes) and the format question "
                        "(answered by --format). Formatting an NTFS volume keeps its label; "
                        "the volume holding the backup file is never formatted. A question "
                        "answered no ends the restore (exit 3)."),
         {{QStringLiteral("--image"), QStringLiteral("N"),
           QStringLiteral("the image number, from 1")},
          {QStringLiteral("--wim"), QStringLiteral("FILE"),
           QStringLiteral("use and store the WIM file FILE")},
          {QStringLiteral("--format"), {}, QStringLiteral("format the target's volume first")},
          {QStringLiteral("--after"), QStringLiteral("none|reboot|poweroff"),
           QStringLiteral("restart or power off this machine afterwards")},
          {QStringLiteral("--yes"), {}, QStringLiteral("answer yes to the questions")},
          Json(QStringLiteral("the result and the messages"))}},
        {QStringLiteral("exclusions"),
         kRoot,
         QStringLiteral("show or edit the paths a backup leaves out"),
         QStringLiteral("Prints the exclusion list of ROOT (Windows\\List.bin, or the built-in "
                        "list), after adding each PATH as the exclusion dialog adds it and "
                        "removing the entries at each INDEX, and saves it."),
         {{QStringLiteral("--add"), QStringLiteral("PATH"),
           QStringLiteral("add PATH, lower-cased, without its drive (repeatable)")},
          {QStringLiteral("--remove"), QStringLiteral("INDEX"),
           QStringLiteral("remove the entry at INDEX (repeatable)")},
          Json(QStringLiteral("the entries"))}},
        {QStringLiteral("drives"),
         {},
         QStringLiteral("list the drive map, the remembered volumes and the restart operations"),
         QStringLiteral(
             "Prints every drive letter with its host folder, the identity of its volume "
             "(file system UUID, or for a folder its device, inode and path) and its state: "
             "mounted (a remembered volume at its own letter), not mounted (the letter is kept "
             "for that volume and names nothing until it is back), this run (mapped by --drive "
             "or TARNWICK_DRIVES), running system (C:) or host root (Z:). A volume keeps the "
             "letter it first got; a host folder given as ROOT gets one of its own. Then the "
             "operations recorded for the next start, each bound to its volume: it runs only "
             "when its drive is that volume again."),
         {{QStringLiteral("--forget"), QStringLiteral("X:"),
           QStringLiteral("free X: of a volume that is not mounted, and drop what waits for it")},
          Json(QStringLiteral("the drives and the pending operations"))}},
    };
}

// Breaks text into lines of at most width characters at spaces.
QString Wrapped(const QString& text, qsizetype width) {
    // Greedy filling: words collect in line until the next one would not fit, then the line moves
    // to result. Runs of spaces shrink to one because empty parts are skipped.
    QString result, line;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        // The 1 is the space that would join the word. With width 10, a line of 5 characters still
        // takes a word of 4 (5 + 1 + 4 = 10), but one of 5 makes 11 and starts a new line. The
        // test for an empty line keeps a word longer than width from producing a blank line first;
        // such a word stands alone and overruns the width.
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            result += line + u'\n';
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    // The last line is still in line here and gets no newline, so callers end the text themselves.
    // Empty text gives an empty string.
    return result + line;
}

// Gives "--item ID" for an option with a value and "--yes" for a switch. WriteOptions both
// measures and prints this form, which keeps its columns aligned.
QString OptionSynopsis(const OptionHelp& option) {
    return option.argument.isEmpty() ? option.name : option.name + u' ' + option.argument;
}

// Runs over the options twice, because the column width must be known before the first row is
// written. For clean the longest synopsis is "--recommended" with 13 characters, so each one is
// padded to 15 and, after the two leading spaces, the texts start at column 18. An empty list
// writes nothing.
void WriteOptions(QTextStream& s, const std::vector<OptionHelp>& options) {
    qsizetype width = 0;
    for (const OptionHelp& o : options) width = std::max(width, OptionSynopsis(o).size());
    for (const OptionHelp& o : options)
        s << "  " << OptionSynopsis(o).leftJustified(width + 2) << o.text << '\n';
}

// Escapes text for roff: backslashes, and a leading dot or quote.
QString Roff(QString text) {
    // Backslashes have to go first. "C:\Serch.txt" becomes "C:\eSerch.txt", which roff prints as a
    // backslash again. If hyphens were replaced before, the backslash of each new "\-" would
    // itself be turned into "\e" and show up in the page.
    text.replace(u'\\', QStringLiteral("\\e"));
    // A bare hyphen may be typeset as a typographic hyphen, while "\-" gives the minus sign that a
    // reader can copy into a shell as part of an option.
    text.replace(u'-', QStringLiteral("\\-"));
    // A dot or an apostrophe at the start of an input line marks a roff request, and the line
    // would vanish from the page. "\&" prints nothing but moves the character off the first
    // position. The test covers the start of the string alone, so the text must hold no newline
    // and should be written at the start of a line where this matters.
    if (text.startsWith(u'.') || text.startsWith(u'\'')) text.prepend(QStringLiteral("\\&"));
    return text;
}

// Expects to begin on a fresh line and leaves the output on one, since a roff request counts only
// at the start of a line.
void WriteRoffOptions(QTextStream& s, const std::vector<OptionHelp>& options) {
    for (const OptionHelp& o : options) {
        // .TP takes the next input line as the tag and what follows as the indented body. The name
        // and its argument therefore share one line, and the newline before the text is what
        // separates the two.
        s << ".TP\n\\fB" << Roff(o.name) << "\\fR";
        if (!o.argument.isEmpty()) s << " \\fI" << Roff(o.argument) << "\\fR";
        s << '\n' << Roff(o.text) << '\n';
    }
}

}  // namespace

// Built on the first call and kept until the program ends, so references into the table and the
// pointers FindCommand returns stay valid. The language makes this first initialisation safe when
// threads race for it.
const std::vector<CommandHelp>& Commands() {
    static const std::vector<CommandHelp> commands = MakeCommands();
    return commands;
}

// Compares the whole name with case, so "Scan" or a shortened "comp" finds nothing and gives null,
// which the caller has to test. The pointer leads into the static table and is not the caller's to
// delete.
const CommandHelp* FindCommand(const QString& name) {
    for (const CommandHelp& c : Commands())
        if (c.name == name) return &c;
    return nullptr;
}

// CheckCommandLine does not consult this list: a global option still among the words it is given
// comes back as unknown. A caller has to deal with those words before the check.
const std::vector<OptionHelp>& GlobalOptions() {
    static const std::vector<OptionHelp> options = {
        {QStringLiteral("--drive"), QStringLiteral("X:=DIR"),
         QStringLiteral("map drive X: to the host folder DIR (repeatable)")},
        {QStringLiteral("--all-commands"),
         {},
         QStringLiteral("without a command: the main dialog offers streamlining and repair too")},
        {QStringLiteral("--help"), {}, QStringLiteral("show the help and exit")},
        {QStringLiteral("--version"), {}, QStringLiteral("show the version and exit")},
    };
    return options;
}

// The numbers come from the ExitCode enum, so renumbering it carries over to the texts, but a new
// enumerator needs a row here to be documented. HelpText and ManualPage print the rows in this
// order.
const std::vector<ExitCodeHelp>& ExitCodes() {
    static const std::vector<ExitCodeHelp> codes = {
        {kExitDone, QStringLiteral("done")},
        {kExitFailure,
         QStringLiteral("the system reported a failure (an error message was shown) or did "
                        "not do the work")},
        {kExitUsage, QStringLiteral("usage: a wrong command line, a root that is not there, or an "
                                    "--item that is not a row of the scan")},
        {kExitDeclined,
         QStringLiteral("declined: a question was answered no, or not asked because there is "
                        "no terminal and no --yes")},
    };
    return codes;
}

// Adjacent literals are joined by the compiler, so without a version from the build the result is
// "tarnwick 0".
QString VersionText() {
    return QStringLiteral("tarnwick " TARNWICK_VERSION);
}

QString HelpText() {
    QString text;
    QTextStream s(&text);
    // The line breaks of this text are the "\n" marks inside the literals, not the ends of the
    // source lines. It does not go through Wrapped, so an edit means placing the breaks again by
    // hand.
    s << "usage: tarnwick [--drive X:=DIR]... COMMAND [ARGS]\n"
         "       tarnwick [--drive X:=DIR]...   (the dialogs)\n\n"
         "Services offline Windows 6.0/6.1/6.2 installations: update cleanup, the component "
         "store.\nROOT is a Windows root (D:\\) or a host folder, which becomes a drive of "
         "its own, or a\nvirtual machine's disk image (raw .img/.raw, .qcow2, .vhd, .vhdx, .vmdk): "
         "FILE#N names its\npartition N, FILE alone the one partition that holds Windows. The "
         "image is attached\nfor the command (read-only for scan --preview) and always detached "
         "afterwards; an\nimage in use by a running virtual machine is refused.\n\nCommands:\n";
    // The longest names, such as "components", have 10 characters. Names are padded to 12 and the
    // summaries start after 14, counting the two leading spaces.
    qsizetype width = 0;
    for (const CommandHelp& c : Commands()) width = std::max(width, c.name.size());
    for (const CommandHelp& c : Commands())
        s << "  " << c.name.leftJustified(width + 2) << c.summary << '\n';
    s << "\nOptions:\n";
    WriteOptions(s, GlobalOptions());
    s << "\nOutput names the host folder of each Windows root it prints: a first line such "
         "as\n'D:\\ = /mnt/win7', and in JSON \"hostPath\" beside the path.\n"
         "\nExit codes:\n";
    // Two spaces, a one-digit code and two more spaces make 5 characters, which is the indent put
    // after each newline so that continuation lines sit under the text. With 73 characters of text
    // the lines reach 78, the width CommandHelpText uses. A two-digit code would put the first
    // line out of step with the rest.
    for (const ExitCodeHelp& code : ExitCodes())
        s << "  " << code.code << "  "
          << Wrapped(code.text, 73).replace(u'\n', QStringLiteral("\n     ")) << '\n';
    s << "\n'tarnwick COMMAND --help' shows the options of one command.\n";
    return text;
}

QString CommandHelpText(const CommandHelp& help) {
    QString text;
    QTextStream s(&text);
    s << "usage: tarnwick [--drive X:=DIR]... " << help.name;
    if (!help.arguments.isEmpty()) s << ' ' << help.arguments;
    // Each option is shown in brackets after the arguments, so check, which has none, ends with
    // "check ROOT".
    for (const OptionHelp& o : help.options) {
        s << " [" << OptionSynopsis(o) << ']';
        // The dots go outside the bracket, giving "[--item ID]..." to show that the whole pair may
        // be repeated.
        if (o.name == QLatin1String("--item")) s << "...";
    }
    s << "\n\n" << Wrapped(help.details, 78) << '\n';
    // Without this test a command that has no options would get a heading with nothing below it.
    if (!help.options.empty()) {
        s << "\nOptions:\n";
        WriteOptions(s, help.options);
    }
    return text;
}

// Two kinds of text meet here. The fixed passages are already roff, with "\-", "\e" and font
// changes written by hand, and must not pass through Roff, which would print their backslashes.
// Option names and the descriptive texts of the tables are plain and must pass through it.
QString ManualPage() {
    QString text;
    QTextStream s(&text);
    // The arguments of .TH are the title, the section, an empty date, the version and the name of
    // the manual. The quotes keep an argument together when it is empty or holds spaces.
    s << ".TH TARNWICK 1 \"\" \"" << Roff(VersionText()) << "\" \"User Commands\"\n"
      << ".SH NAME\ntarnwick \\- service offline Windows installations\n"
      << ".SH SYNOPSIS\n\\fBtarnwick\\fR [\\fB\\-\\-drive\\fR \\fIX:=DIR\\fR]...\n.br\n"
      << "\\fBtarnwick\\fR [\\fB\\-\\-drive\\fR \\fIX:=DIR\\fR]... \\fICOMMAND\\fR "
         "[\\fIARGS\\fR]\n"
      << ".SH DESCRIPTION\nTarnwick services offline Windows 6.0/6.1/6.2 installations: a "
         "Windows partition mounted with ntfs\\-3g or ntfs3, a folder holding a system, a disk "
         "image. Without a command it opens its dialogs (as root, through pkexec); with a "
         "command it runs the same engine on the terminal.\n.PP\n\\fIROOT\\fR is a Windows "
         "root such as D:\\e or a host folder, which then becomes a drive of its own, or a "
         "virtual machine's disk image file (raw, qcow2, VHD, VHDX, VMDK): \\fIFILE\\fR#\\fIN\\fR "
         "names its partition \\fIN\\fR, \\fIFILE\\fR alone the one partition that holds "
         "Windows. The image is attached through qemu\\-storage\\-daemon, a loop device and "
         "ntfs\\-3g for the command and detached afterwards, also after a failure or Ctrl\\-C; "
         "a run that was killed is undone at the next start. An image in use by a running "
         "virtual machine (its lock) or a read\\-only one is refused for commands that change "
         "the target.\n"
      << ".SH COMMANDS\n";
    // The quotes make "clean ROOT" a single heading. The name and arguments go in unescaped, which
    // works because none of them holds a hyphen, a backslash or a quote; a name with one would
    // need Roff too.
    for (const CommandHelp& c : Commands()) {
        s << ".SS \"" << c.name;
        if (!c.arguments.isEmpty()) s << ' ' << c.arguments;
        s << "\"\n" << Roff(c.details) << '\n';
        WriteRoffOptions(s, c.options);
    }
    s << ".SH OPTIONS\n";
    WriteRoffOptions(s, GlobalOptions());
    s << ".SH ENVIRONMENT\n.TP\n\\fBTARNWICK_DRIVES\\fR\nX:=DIR lines that add or replace "
         "drives.\n.TP\n\\fBTARNWICK_STATE_DIR\\fR\nthe state directory (the running system "
         "tree C:).\n"
      << ".SH \"EXIT STATUS\"\n";
    // Each code becomes the tag of a .TP paragraph with its text as the body, the same layout as
    // the options above.
    for (const ExitCodeHelp& code : ExitCodes())
        s << ".TP\n\\fB" << code.code << "\\fR\n" << Roff(code.text) << '\n';
    s << ".SH OUTPUT\nEach command names the host folder of every Windows root it prints: text "
         "output starts with a line such as D:\\e = /mnt/win7, and JSON carries \\fBhostPath\\fR "
         "beside each root (\\fBwimHostPath\\fR, \\fBsourceHostPath\\fR beside a backup file "
         "or an installation source), null when the drive is not mapped.\n";
    return text;
}

// Writes bash source from inside C++ literals, so quotes and backslashes meant for the shell are
// escaped once more here. The script has three stages: find the command among the words typed,
// complete the value of the option just before the cursor, then complete an option or a target.
QString BashCompletion() {
    QString text;
    QTextStream s(&text);
    // _init_completion comes from the bash-completion package and fills cur, prev, words and
    // cword. "-n :=" stops it from splitting words at ":" and "=", so that "X:=DIR" and "D:\"
    // arrive whole.
    s << "# bash completion for tarnwick\n"
         "_tarnwick() {\n"
         "    local cur prev words cword\n"
         "    _init_completion -n := || return\n"
         "    local commands=\"";
    // The blank left after the last name does no harm, because compgen -W splits the list at white
    // space.
    for (const CommandHelp& c : Commands()) s << c.name << ' ';
    s << "\"\n    local global=\"";
    for (const OptionHelp& o : GlobalOptions()) s << o.name << ' ';
    // The loop leaves i at the command's index, which the drive lookup at the end uses again. For
    // "tarnwick --drive X:=/a scan", --drive at 1 also skips its value at 2, and the loop stops
    // with i = 3. After --image the candidates depend on the command: disk image files for
    // targets, otherwise the image numbers of the file given with --wim, and nothing when there is
    // no --wim. Those numbers come from running the program as it was typed, with its errors
    // hidden to keep them off the prompt.
    s << "\"\n"
         "    local command= i\n"
         "    for ((i = 1; i < cword; i++)); do\n"
         "        case ${words[i]} in\n"
         "            --drive) ((i++)) ;;\n"
         "            -*) ;;\n"
         "            *) command=${words[i]}; break ;;\n"
         "        esac\n"
         "    done\n"
         "    case $prev in\n"
         "        --drive) compopt -o nospace; COMPREPLY=($(compgen -W \"$(printf '%s:= ' "
         "{A..Z})\" -- \"$cur\")); return ;;\n"
         "        --image)\n"
         "            if [[ $command == targets ]]; then _filedir "
         "'@(img|raw|qcow2|vhd|vhdx|vmdk)'; "
         "return; fi\n"
         "            local wim= j\n"
         "            for ((j = 1; j < cword; j++)); do\n"
         "                [[ ${words[j]} == --wim ]] && wim=${words[j + 1]}\n"
         "            done\n"
         "            [[ -n $wim ]] && COMPREPLY=($(compgen -W \"$(\"${words[0]}\" "
         "--complete-images \"$wim\" 2>/dev/null)\" -- \"$cur\"))\n"
         "            return ;;\n"
         "        --wim) _filedir wim; return ;;\n";
    // Options that take a value other than those above: nothing to offer.
    QStringList valued;
    // --image and --wim already have their own branches above, and bash takes the first that
    // matches. The contains test lists an option shared by several commands once, as with --after
    // of backup and restore. The result starts "--item|--search|--choose".
    for (const CommandHelp& c : Commands())
        for (const OptionHelp& o : c.options)
            if (!o.argument.isEmpty() && !valued.contains(o.name) &&
                o.name != QLatin1String("--image") && o.name != QLatin1String("--wim"))
                valued << o.name;
    // With no names the line would be a bare ")", a syntax error that would break the whole
    // script.
    if (!valued.isEmpty()) s << "        " << valued.join(u'|') << ") return ;;\n";
    // Before a command is typed both commands and global options are offered, and the function
    // ends there, so the rest can rely on command being set.
    s << "    esac\n"
         "    if [[ -z $command ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$commands $global\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n"
         "    local options= root=\n"
         "    case $command in\n";
    // Makes one case branch per command. For clean it reads: options="--item --recommended --yes
    // --reclaim --json --help" root=1.
    for (const CommandHelp& c : Commands()) {
        s << "        " << c.name << ") options=\"";
        for (const OptionHelp& o : c.options) s << o.name << ' ';
        // --help is a global option and not in the command's own list, so it is added by hand.
        // root=1 turns on the completion of targets further down.
        s << "--help\"" << (c.arguments == kRoot ? QStringLiteral(" root=1") : QString())
          << " ;;\n";
    }
    // The drives command is run with the words before the command ("${words[@]:1:i-1}"), so
    // letters mapped by --drive on this line count too. The awk filter relies on that command's
    // text output: fields separated by tabs, the letter and colon first, the state last. It
    // compares the state as a whole, so "not mounted" does not pass for "mounted". Changing that
    // output or those words means changing this filter. Folders and disk image files are then
    // added to the drives found.
    s << "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "    elif [[ -n ${root:-} ]]; then\n"
         "        # the drives a target may be on (not C:, Z: or a letter whose volume is away), "
         "then host folders\n"
         "        local drives\n"
         "        drives=$(\"${words[0]}\" \"${words[@]:1:i-1}\" drives 2>/dev/null | "
         "awk -F'\\t' '$NF == \"mounted\" || $NF == \"this run\" {print substr($1, 1, 2)}')\n"
         "        COMPREPLY=($(compgen -W \"$drives\" -- \"$cur\"))\n"
         "        _filedir -d\n"
         "        COMPREPLY+=($(compgen -f -X '!*.@(img|raw|qcow2|vhd|vhdx|vmdk)' -- \"$cur\"))\n"
         "    fi\n"
         "} &&\n"
         "    complete -F _tarnwick tarnwick\n";
    return text;
}

// Walks the words once and stops at the first problem, so the user sees one message at a time.
std::optional<QString> CheckCommandLine(const CommandHelp& help, const QStringList& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        // ROOT and other plain words pass unchecked, and so does a word with a single dash such as
        // "-x". A lone "--" does not pass: it is looked up like an option and reported as unknown.
        if (!arg.startsWith(QLatin1String("--"))) continue;
        // The whole word must equal the name, so neither a shortened "--rec" nor the joined form
        // "--item=ID" is recognised.
        const auto option = std::find_if(help.options.begin(), help.options.end(),
                                         [&](const OptionHelp& o) { return o.name == arg; });
        const QString where = QStringLiteral("tarnwick ") + help.name;
        const QString see =
            QStringLiteral("\nSee 'tarnwick ") + help.name + QStringLiteral(" --help'.");
        // For a mistyped option of clean the message reads "tarnwick clean: unknown option
        // '--foo'", followed by a line that points to the command's help.
        if (option == help.options.end())
            return where + QStringLiteral(": unknown option '") + arg + u'\'' + see;
        if (!option->argument.isEmpty()) {
            // A value counts as missing only when no word is left; its content is not judged.
            if (i + 1 >= arguments.size())
                return where + QStringLiteral(": option '") + arg +
                       QStringLiteral("' needs a value (") + option->argument + u')' + see;
            // Without this step a value that starts with "--", such as a search text, would be
            // looked up as an option. It also means that in "--item --yes" the second word is
            // taken as the ID and not as the switch.
            ++i;  // the value, whatever it looks like
        }
    }
    // No value means that the option words are in order. A missing ROOT, surplus words, repeated
    // options and bad values are not detected here.
    return std::nullopt;
}

}  // namespace tw::cli
