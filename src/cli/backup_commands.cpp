// images, backup, restore, exclusions: the backup dialog's engine on the terminal.
#include "backup/backup_messages.h"
#include "backup/backup_session.h"
#include "backup/exclusion_list.h"
#include "cli/cli.h"
#include "cli/exit_status.h"
#include "cli/host_path.h"
#include "platform/drives.h"
#include "platform/system.h"
#include "toolkit/sizes.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <unistd.h>
#include <cstdio>
#include <mutex>

namespace tw::cli {

namespace {

// The parsed arguments of one command, shared by all four commands here. An option that a command
// does not allow keeps its default. The view holds a reference to this object, so each command
// declares it before the view and it outlives both view and session.
struct BackupOptions {
    QString root;
    TargetRoot target;  // holds an attached disk image for the command's time
    QString wim;
    QString description = QStringLiteral("在此处添加说明！");
    AfterOperation after = AfterOperation::None;
    // Counted from 1 as the images command prints it; 0 means that no --image was given, as the
    // parser refuses any value below 1.
    int image = 0;
    bool format = false;
    bool yes = false;
    QStringList add;
    // Positions counted from 0, as the exclusions command prints them in text output.
    QList<int> remove;
};

// Parses ROOT and the options of the command; false (usage printed) on anything else.
bool ParseBackupOptions(const Invocation& invocation, const QString& usage,
                        const QStringList& allowed, Output& output, BackupOptions* options) {
    const QStringList& args = invocation.arguments;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        // An option that exists but is not allowed for this command matches no branch below: it
        // starts with "--", so it cannot become the root either and ends in the usage line.
        const bool known = allowed.contains(arg);
        // An option that needs a value but stands last also falls through to the usage line.
        // Otherwise the next argument is taken as the value whatever it looks like: "--wim --yes"
        // names a file "--yes".
        const bool hasValue = i + 1 < args.size();
        bool ok = true;
        if (known && arg == QLatin1String("--wim") && hasValue) {
            options->wim = args[++i];
        } else if (known && arg == QLatin1String("--description") && hasValue) {
            options->description = args[++i];
        } else if (known && arg == QLatin1String("--after") && hasValue) {
            const QString value = args[++i];
            if (value == QLatin1String("none"))
                options->after = AfterOperation::None;
            else if (value == QLatin1String("reboot"))
                options->after = AfterOperation::Reboot;
            else if (value == QLatin1String("poweroff"))
                options->after = AfterOperation::PowerOff;
            else
                ok = false;
        } else if (known && arg == QLatin1String("--image") && hasValue) {
            // toInt reports text that is no number through ok, and the range check then refuses 0
            // and negative numbers, so "--image abc" and "--image 0" both print the usage.
            options->image = args[++i].toInt(&ok);
            ok = ok && options->image >= 1;
        } else if (known && arg == QLatin1String("--format")) {
            options->format = true;
        } else if (known && arg == QLatin1String("--yes")) {
            options->yes = true;
        } else if (known && arg == QLatin1String("--add") && hasValue) {
            options->add << args[++i];
        } else if (known && arg == QLatin1String("--remove") && hasValue) {
            // Only the number format is checked here. Whether the list has such an entry is known
            // once it is loaded, so RunExclusions reports that itself.
            options->remove << args[++i].toInt(&ok);
        } else if (!arg.startsWith(QLatin1String("--")) && options->root.isEmpty()) {
            // The first argument without "--" is the root. A second one finds the root set and
            // falls through to the usage line.
            options->root = arg;
        } else {
            ok = false;
        }
        if (!ok) {
            output.err << "usage: " << usage << '\n';
            return false;
        }
    }
    // The root is needed by every command, --image by each command that allows it, which is only
    // restore. The value 0 stands for an absent --image here.
    if (options->root.isEmpty() ||
        (allowed.contains(QStringLiteral("--image")) && !options->image)) {
        output.err << "usage: " << usage << '\n';
        return false;
    }
    // The running system: the hot-backup gate refuses it with its own message.
    if (NamesRunningSystemTree(options->root)) {
        // This return leaves the target unopened and --wim unconverted, so true does not yet mean
        // a root to work on. Each command has to pass the root to HotBackupRefused before anything
        // else uses it.
        options->root = platform::RunningSystemRoot();
        return true;
    }
    // From here on the root is the one OpenTargetRoot gives back, not the text typed by the user.
    // The target is kept in the options so that it stays open until the command returns.
    options->target = OpenTargetRoot(options->root, TargetUse::Writing, output.err);
    options->root = options->target.root;
    // Only a path with a leading slash is converted; any other text goes to the session as typed.
    // A host path that the drive map cannot place also stays as it is.
    if (!options->wim.isEmpty() && options->wim.startsWith(QLatin1Char('/'))) {
        // A host path: its Windows path through the drive map (Z: is the host's root).
        if (const auto windows = platform::DriveMap::instance().windowsPathFor(options->wim))
            options->wim = *windows;
    }
    // An empty root at this point means that the target could not be opened. No usage line is
    // added, but the callers still return kExitUsage for it.
    return !options->root.isEmpty();
}

// The backup dialog's front end on the terminal: boxes printed (on standard error with
// --json) and answered by the options, progress in percent on a terminal.
class BackupTerminalView final : public BackupView {
  public:
    // The terminal test looks at standard error, as the progress line is written there.
    // Redirecting standard output alone therefore keeps the percentages visible.
    BackupTerminalView(Output& output, const BackupOptions& options, bool json)
        : output_(output), options_(options), json_(json), terminal_(::isatty(2)) {}

    void stateChanged(const BackupViewState&) override {}
    void statusChanged(const QString&) override {}
    void rowsCleared() override {}
    void rowAdded(int, const std::array<QString, 3>&) override {}
    // Turns the number counted from 1 into a row counted from 0: --image 3 gives row 2. Without
    // --image the result is -1, which is no row.
    int chosenRow() override { return options_.image - 1; }
    AfterOperation afterOperation() override { return options_.after; }
    // There is no file chooser on the terminal, so the answer is no file. The file of a run comes
    // in through the session's start() instead.
    std::optional<QString> chooseImageFile() override { return std::nullopt; }
    // The answer is never empty-handed: without --description it is the default text from
    // BackupOptions.
    std::optional<QString> askDescription() override { return options_.description; }
    // Prints FormatDrive's message only when the drive was not formatted, and hands the whole
    // result back unchanged so that the caller decides how to go on.
    FormatResult formatTarget(const QString& root, const QString& wimPath) override {
        FormatResult result = FormatDrive(root, wimPath);
        if (!result.formatted) showMessage(result.message);
        return result;
    }
    void closeDialog() override {}
    // Runs the work at once on the calling thread, one piece at a time, in place of a dialog's
    // message loop. The mutex is recursive, so work may call sendToUi again. It is apart from
    // mutex_, so work may also show messages, which lock that one.
    void sendToUi(const std::function<void()>& work) override {
        std::lock_guard lock(ui_);
        work();
    }
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        // Writes nothing when standard error is redirected, so logs stay free of control
        // sequences. On a terminal, "\r\033[K" goes back to the first column and erases the line,
        // so 10% replaces 9% in place. As no newline follows, the flush is what makes the number
        // appear.
        if (terminal_ && event.kind == ProgressKind::Bytes) {
            std::lock_guard lock(mutex_);
            output_.err << "\r\033[K" << event.done << "%";
            output_.err.flush();
        }
        // Progress never stops the work from here, as the answer is the same for every event.
        return ProgressAnswer::Continue;
    }
    int showMessage(const Message& message) override {
        // Held until the answer is known, also while the prompt waits for input. Progress and
        // messages from other threads wait meanwhile and cannot write into the question.
        std::lock_guard lock(mutex_);
        const QString caption =
            message.caption.isEmpty() ? QStringLiteral("Tarnwick") : message.caption;
        QTextStream& stream = json_ ? output_.err : output_.out;
        // Erases a percentage that may still stand on the line, even when the message itself goes
        // to standard output, as both can share one terminal.
        if (terminal_) output_.err << "\r\033[K";
        stream << "[" << caption << "] " << message.text << '\n';
        int answer = kIdOk;
        // The low four bits of a message box style select its buttons; the icon and default button
        // flags lie above them and play no part here.
        const unsigned buttons = message.style & 0xF;
        // Tested before the button set, so that --yes cannot agree to formatting: "restore --yes"
        // without --format still answers no to this question.
        if (message.is(BackupMessage::FormatQuestion)) {
            answer = options_.format ? kIdOk : kIdCancel;
            stream << (options_.format ? "  -> yes (--format)\n" : "  -> no (no --format)\n");
        } else if (buttons == kMbAbortRetryIgnore) {
            // Chosen without asking and without regard to --yes, so the run goes on past the item
            // in question instead of stopping or repeating it.
            answer = kIdIgnore;
            stream << "  -> ignore\n";
        } else if (buttons != kMbOk) {
            // For the other boxes with a choice, --yes comes first, then a prompt if standard
            // input is a terminal. A script without either gets no and does not hang on a read.
            if (options_.yes) {
                answer = kIdOk;
                stream << "  -> yes (--yes)\n";
            } else if (::isatty(0)) {
                stream << "  [y/N] ";
                stream.flush();
                // Only the first character counts, so "y" and "Yes" both agree. An empty line, the
                // end of input or a read error gives no, as the prompt's capital N announces.
                char line[16] = {};
                const bool yes =
                    std::fgets(line, sizeof line, stdin) && (line[0] == 'y' || line[0] == 'Y');
                answer = yes ? kIdOk : kIdCancel;
            } else {
                answer = kIdCancel;
                stream << "  -> no (no terminal; --yes answers yes)\n";
            }
        }
        stream.flush();
        // Stored after the answer is known and with the caption as printed. The commands build
        // their exit code and their JSON messages from these records.
        records_.push_back({message.id, message.style, caption, message.text, answer});
        return answer;
    }

    // Returns a copy made under the lock, so a caller can go through it while another thread adds
    // records. Records are only ever appended, so an earlier count stays valid as an offset into a
    // later copy.
    std::vector<MessageRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

  private:
    Output& output_;
    const BackupOptions& options_;
    const bool json_;
    const bool terminal_;
    // Guards the records and the writing to the terminal. It is not recursive: a method that holds
    // it must not call showMessage, onProgress or records().
    mutable std::mutex mutex_;
    std::recursive_mutex ui_;
    std::vector<MessageRecord> records_;
};

// Replaces the engine's pause with a function that returns at once, as there is no dialog text to
// keep readable. The other timings keep their defaults.
BackupTimings HeadlessTimings() {
    BackupTimings timings;
    timings.pause = [](int) {};
    return timings;
}

// The index is counted from 1, so it can be passed to --image unchanged. The size appears twice:
// as the row's text and as a number of bytes, which a double holds exactly up to 2^53, about 9 PB.
QJsonObject ImageJson(int index, const ImageRecord& record) {
    const std::array<QString, 3> texts = ImageRowTexts(record);
    return QJsonObject{{"index", index},
                       {"time", texts[0]},
                       {"size", texts[1]},
                       {"description", texts[2]},
                       {"name", record.name},
                       {"displayName", record.displayName},
                       {"flags", record.flags},
                       {"bytes", double(record.size)},
                       {"creationTime", double(record.creationTime)}};
}

// One line with tabs between the fields, using the same row texts as ImageJson, so both forms of
// output agree.
void PrintImage(QTextStream& out, int index, const ImageRecord& record) {
    const std::array<QString, 3> texts = ImageRowTexts(record);
    out << index << '\t' << texts[0] << '\t' << texts[1] << '\t' << texts[2] << '\t' << record.name
        << '\n';
}

// Leaves the style out; the answer is the id of the button that showMessage chose.
QJsonArray MessagesJson(const std::vector<MessageRecord>& records) {
    QJsonArray shown;
    for (const MessageRecord& r : records)
        shown.append(QJsonObject{
            {"id", r.id}, {"caption", r.caption}, {"text", r.text}, {"answer", r.answer}});
    return shown;
}

// Lets a reader of the JSON tell "there is none" from a text by type, without comparing strings.
QJsonValue NullIfEmpty(const QString& text) {
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

// The line of a path in text output, when there is a path.
void PrintHostPath(QTextStream& out, const QString& windowsPath) {
    if (!windowsPath.isEmpty()) out << HostPathLine(windowsPath) << '\n';
}

// The running system's root is never a target here.
bool HotBackupRefused(const QString& root, Output& output) {
    // A plain comparison is enough because the parser has already replaced any name of the running
    // system's tree by exactly this root. The box is printed by hand, as no view exists yet at
    // this point.
    if (root != platform::RunningSystemRoot()) return false;
    const Message message = MessageOf(BackupMessage::HotBackup);
    output.err << "[" << message.caption << "] " << message.text << '\n';
    return true;
}

}  // namespace

int RunImages(const Invocation& invocation, Output& output) {
    BackupOptions options;
    // The usage names --json, but the allowed options do not: it arrives as invocation.json and
    // must be gone from the arguments by now, or the parser would refuse it.
    if (!ParseBackupOptions(invocation,
                            QStringLiteral("tarnwick images ROOT [--wim FILE] [--json]"),
                            {QStringLiteral("--wim")}, output, &options))
        return kExitUsage;
    if (HotBackupRefused(options.root, output)) return kExitFailure;
    if (!invocation.json) PrintHostPath(output.out, options.root);
    BackupTerminalView view(output, options, invocation.json);
    SystemPowerAction power;
    // --wim is the file of this run; it is stored once it has opened.
    BackupSession session(view, power, options.root, QString(), HeadlessTimings());
    // The results are read only once the session is idle; before that the image list and the path
    // may not be there yet.
    session.start(options.wim);
    session.waitUntilIdle();
    const std::vector<ImageRecord> images = session.images();
    if (invocation.json) {
        QJsonArray list;
        // Adds 1 because images are numbered from 1 for the user: the first element is printed as
        // image 1.
        for (size_t i = 0; i < images.size(); ++i) list.append(ImageJson(int(i) + 1, images[i]));
        output.out << QJsonDocument(QJsonObject{{"root", options.root},
                                                {"hostPath", HostPathValue(options.root)},
                                                {"wim", session.imagePath()},
                                                {"wimHostPath", HostPathValue(session.imagePath())},
                                                {"images", list}})
                          .toJson(QJsonDocument::Indented);
    } else {
        PrintHostPath(output.out, session.imagePath());
        output.out << "== " << session.imagePath() << '\n';
        for (size_t i = 0; i < images.size(); ++i) PrintImage(output.out, int(i) + 1, images[i]);
    }
    // The messages shown count towards the exit code together with whether a file was open at the
    // end.
    return ExitCodeOf(view.records(), session.fileOpen());
}

// Opens the image file, notes how many images and messages there are, runs the backup and
// compares. The new image is recognised by the count, not by its name or description.
int RunBackup(const Invocation& invocation, Output& output) {
    BackupOptions options;
    if (!ParseBackupOptions(invocation,
                            QStringLiteral("tarnwick backup ROOT [--wim FILE] [--description TEXT] "
                                           "[--after none|reboot|poweroff] [--yes] [--json]"),
                            {QStringLiteral("--wim"), QStringLiteral("--description"),
                             QStringLiteral("--after"), QStringLiteral("--yes")},
                            output, &options))
        return kExitUsage;
    if (HotBackupRefused(options.root, output)) return kExitFailure;
    if (!invocation.json) PrintHostPath(output.out, options.root);
    BackupTerminalView view(output, options, invocation.json);
    SystemPowerAction power;
    // --wim is the file of this run; it is stored once it has opened.
    BackupSession session(view, power, options.root, QString(), HeadlessTimings());
    session.start(options.wim);
    session.waitUntilIdle();
    if (!invocation.json) PrintHostPath(output.out, session.imagePath());
    // Both counts have to be taken between the end of the opening and the start of the backup.
    // Earlier, images still being loaded would pass for new ones; later, the new image would be
    // missed.
    const size_t before = session.images().size();
    const size_t shownBefore = view.records().size();
    const bool started = session.backupCommand();
    session.waitUntilIdle();
    const std::vector<ImageRecord> images = session.images();
    // Exactly one more image counts as success: with 2 before and 3 after, the new one is the last
    // element and is shown as image 3.
    const bool added = started && images.size() == before + 1;
    const std::vector<MessageRecord> shown = view.records();
    // Drops what was shown while the file was opened: with 1 message before and 3 in all, the JSON
    // gets the last 2. The exit code below still takes all of them.
    const std::vector<MessageRecord> records(shown.begin() + long(shownBefore), shown.end());
    if (invocation.json) {
        QJsonObject result{{"root", options.root},
                           {"hostPath", HostPathValue(options.root)},
                           {"wim", session.imagePath()},
                           {"wimHostPath", HostPathValue(session.imagePath())}};
        // Null when no image was added, so the key is there in either case.
        result["image"] = added ? QJsonValue(ImageJson(int(images.size()), images.back()))
                                : QJsonValue(QJsonValue::Null);
        result["messages"] = MessagesJson(records);
        output.out << QJsonDocument(result).toJson(QJsonDocument::Indented);
    } else if (added) {
        PrintImage(output.out, int(images.size()), images.back());
    }
    return ExitCodeOf(shown, added);
}

int RunRestore(const Invocation& invocation, Output& output) {
    BackupOptions options;
    if (!ParseBackupOptions(
            invocation,
            QStringLiteral("tarnwick restore ROOT --image N [--wim FILE] [--format] "
                           "[--after none|reboot|poweroff] [--yes] [--json]"),
            {QStringLiteral("--wim"), QStringLiteral("--image"), QStringLiteral("--format"),
             QStringLiteral("--after"), QStringLiteral("--yes")},
            output, &options))
        return kExitUsage;
    if (HotBackupRefused(options.root, output)) return kExitFailure;
    if (!invocation.json) PrintHostPath(output.out, options.root);
    BackupTerminalView view(output, options, invocation.json);
    SystemPowerAction power;
    // --wim is the file of this run; it is stored once it has opened.
    BackupSession session(view, power, options.root, QString(), HeadlessTimings());
    session.start(options.wim);
    session.waitUntilIdle();
    if (!invocation.json) PrintHostPath(output.out, session.imagePath());
    const size_t shownBefore = view.records().size();
    bool started = false;
    // The parser has checked the lower bound, but the upper one is known only after the file has
    // been read. With 2 images, --image 3 ends here; with an empty list every number does. The
    // restore is then not started, and the exit code gets false.
    if (options.image > int(session.images().size())) {
        output.err << "tarnwick restore: the file has no image " << options.image << '\n';
    } else {
        started = session.restoreCommand();
        session.waitUntilIdle();
    }
    const std::vector<MessageRecord> shown = view.records();
    const std::vector<MessageRecord> records(shown.begin() + long(shownBefore), shown.end());
    if (invocation.json) {
        // In text mode nothing is printed at this point, as the view has already written each
        // message when it was shown.
        output.out << QJsonDocument(QJsonObject{{"root", options.root},
                                                {"hostPath", HostPathValue(options.root)},
                                                {"wim", session.imagePath()},
                                                {"wimHostPath", HostPathValue(session.imagePath())},
                                                {"image", options.image},
                                                {"formatted", session.formatted()},
                                                {"movedAside", NullIfEmpty(session.movedAside())},
                                                {"messages", MessagesJson(records)}})
                          .toJson(QJsonDocument::Indented);
    }
    // The flag only tells that the restore was started. What happens during the work reaches the
    // exit code through the messages.
    return ExitCodeOf(shown, started);
}

// Works on the shared exclusion list directly, without a backup session; the view serves only to
// print messages and to record them for the exit code. Without --add and --remove it shows the
// list.
int RunExclusions(const Invocation& invocation, Output& output) {
    BackupOptions options;
    if (!ParseBackupOptions(invocation,
                            QStringLiteral("tarnwick exclusions ROOT [--add PATH]... "
                                           "[--remove INDEX]... [--json]"),
                            {QStringLiteral("--add"), QStringLiteral("--remove")}, output,
                            &options))
        return kExitUsage;
    if (HotBackupRefused(options.root, output)) return kExitFailure;
    if (!invocation.json) PrintHostPath(output.out, options.root);
    BackupTerminalView view(output, options, invocation.json);
    ExclusionList& list = ExclusionList::instance();
    bool ok = true;
    if (LoadExclusionList(list, options.root) == StoredFileRead::TooLarge) {
        view.showMessage(MessageOf(BackupMessage::ListTooLarge,
                                   {ListFilePath(options.root), FormatSize(kMaxListFileBytes)}));
        ok = false;
    }
    for (const QString& path : options.add) {
        const AddEntryResult result = AddExclusionEntry(list, path);
        if (result == AddEntryResult::Empty) view.showMessage(MessageOf(BackupMessage::EmptyEntry));
        if (result == AddEntryResult::Exists)
            view.showMessage(MessageOf(BackupMessage::EntryExists));
        // An empty or repeated entry makes the command fail in the end, but the loop goes on, so
        // the remaining additions still take place.
        ok = ok && result == AddEntryResult::Added;
    }
    // Indices of the list as it stands after the additions, highest first so that each
    // names the entry it named on the command line.
    QList<int> remove = options.remove;
    // With --remove 1 --remove 3, entry 3 goes first and entry 1 keeps its place. The other way
    // round, removing 1 would move the entry meant by 3 to place 2.
    std::sort(remove.begin(), remove.end(), std::greater<int>());
    for (int index : remove) {
        // An index the list does not have is reported and counted as a failure, while the other
        // removals go on.
        if (!list.removeAt(index)) {
            output.err << "tarnwick exclusions: no entry " << index << '\n';
            ok = false;
        }
    }
    // Reached even if single additions or removals were refused, so the changes that did succeed
    // are stored although the exit code reports a failure.
    if (!SaveExclusionList(list, options.root)) {
        view.showMessage(MessageOf(BackupMessage::ListNotSaved));
        ok = false;
    }
    // Read back from the list after all changes. The text output numbers the entries from 0, the
    // numbers that a later --remove takes.
    const QStringList entries = list.entries();
    if (invocation.json) {
        output.out << QJsonDocument(QJsonObject{{"root", options.root},
                                                {"hostPath", HostPathValue(options.root)},
                                                {"entries", QJsonArray::fromStringList(entries)}})
                          .toJson(QJsonDocument::Indented);
    } else {
        for (qsizetype i = 0; i < entries.size(); ++i)
            output.out << i << '\t' << entries[i] << '\n';
    }
    return ExitCodeOf(view.records(), ok);
}

}  // namespace tw::cli
