/*
 * Runs streamline, its undo, and repair on the terminal. Each parses its options, opens the
 * target, asks before it moves files, and prints the outcome as JSON or text. Boxes and progress
 * from the engine pass through small view adapters into one TerminalView per run, whose record of
 * boxes supplies both the JSON "messages" and the exit code. The streamline session works in the
 * background, so its tree and results are read after waitUntilIdle.
 */
#include "cli/cli.h"
#include "cli/host_path.h"
#include "cli/terminal_view.h"
#include "streamline/streamline_messages.h"
#include "streamline/streamline_session.h"
#include "toolkit/sizes.h"
#include "viewer/repair.h"
#include "viewer/repair_messages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <set>
#include <tuple>

namespace tw::cli {

namespace {

// The streamline and repair front end on the terminal: progress and boxes go to the
// terminal view; the tree is read from the session.
class StreamlineTerminal final : public StreamlineView {
  public:
    explicit StreamlineTerminal(TerminalView& terminal) : terminal_(terminal) {}
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        return terminal_.onProgress(event);
    }
    int showMessage(const Message& message) override { return terminal_.showMessage(message); }
    // These notifications need no action, because RunStreamline waits for the session to be idle
    // and then asks it for the tree.
    void busyChanged(bool) override {}
    void confirmEnabled(bool) override {}
    void treeCleared() override {}
    void treeLoaded(const QList<StreamlineTreeCategory>&) override {}

  private:
    // Not owned: the terminal must outlive the view, so the Run functions declare it first.
    TerminalView& terminal_;
};

// Shared by streamline, undo and repair. The two paths first hold the words as typed and, once
// ParseOptions has succeeded, the roots that OpenTargetRoot returned.
struct StreamlineOptions {
    QString root;
    QString source;
    TargetRoot target, sourceTarget;  // hold attached disk images for the command's time
    // Filled after --choose; ParseOptions refuses --choose without an item.
    QStringList items;
    bool choose = false;
    bool undo = false;
    bool yes = false;
    bool reclaim = false;
};

// Fills the options and opens the target, and for repair the source as well. The repair flag
// selects which options are known, so --choose is a usage error for repair, as --source is for
// streamline. On false the reason has gone to the error stream, or was left to the helper that was
// given it, and the callers return kExitUsage.
bool ParseOptions(const Invocation& invocation, const QString& usage, bool repair, Output& output,
                  StreamlineOptions* options) {
    const QStringList& args = invocation.arguments;
    bool ok = true;
    for (qsizetype i = 0; ok && i < args.size(); ++i) {
        const QString& arg = args[i];
        if (arg == QLatin1String("--yes")) {
            options->yes = true;
        } else if (!repair && arg == QLatin1String("--choose")) {
            options->choose = true;
        } else if (!repair && arg == QLatin1String("--undo")) {
            options->undo = true;
        } else if (!repair && arg == QLatin1String("--reclaim")) {
            options->reclaim = true;
        } else if (repair && arg == QLatin1String("--source") && i + 1 < args.size()) {
            // Reached when a word follows. A trailing --source falls to the next branch and is a
            // usage error.
            options->source = args[++i];
        } else if (arg.startsWith(QLatin1String("--"))) {
            ok = false;
        } else if (options->root.isEmpty()) {
            // The first plain word is the root, wherever it stands among the options.
            options->root = arg;
        } else if (options->choose) {
            // Items count once --choose has been seen: "ROOT --choose A B" gives the items A and
            // B, while "ROOT A --choose" fails at A.
            options->items << arg;
        } else {
            ok = false;
        }
    }
    // Rules that need the whole line: a root is required, --choose excludes --undo and needs an
    // item, and repair needs a source.
    ok = ok && !options->root.isEmpty() && !(options->choose && options->undo) &&
         (!options->choose || !options->items.isEmpty()) && (!repair || !options->source.isEmpty());
    if (!ok) {
        output.err << "usage: " << usage << '\n';
        return false;
    }
    // An empty root marks a target that could not be opened. From here on the options carry the
    // opened root, not the typed word.
    options->target = OpenTargetRoot(options->root, TargetUse::Writing, output.err);
    options->root = options->target.root;
    if (options->root.isEmpty()) return false;
    // Tested before any work, so a reclaim that cannot be done stops the command before files are
    // moved.
    if (ReclaimRefused(options->reclaim, options->target, output.err)) return false;
    if (repair) {
        // The source is opened for reading, unlike the target, which gets changed.
        options->sourceTarget = OpenTargetRoot(options->source, TargetUse::Reading, output.err);
        options->source = options->sourceTarget.root;
        if (options->source.isEmpty()) return false;
    }
    return true;
}

// The CLI's own question before it changes the target; --yes or a "y" at the terminal.
bool Confirmed(TerminalView& terminal, const QString& question) {
    Message message;
    message.text = question;
    message.caption = QStringLiteral("tarnwick");
    message.style = kMbYesNo | kMbIconQuestion;
    // Whatever is not kIdYes counts as no. The question is recorded like the engine's boxes, so a
    // no reaches ExitCodeOf and becomes kExitDeclined unless some box reported an error.
    return terminal.showMessage(message) == kIdYes;
}

// Holds the boxes shown up to this call, so the callers build it after their work is over.
QJsonArray MessagesJson(const TerminalView& terminal) {
    QJsonArray shown;
    for (const MessageRecord& m : terminal.messages())
        shown.append(QJsonObject{
            {"id", m.id}, {"caption", m.caption}, {"text", m.text}, {"answer", m.answer}});
    return shown;
}

// Joins two parallel lists by position: names and versions come from the categories, sizes from
// the displayed tree. Both must stem from the same scan, or sizes land on the wrong names.
QJsonArray TreeJson(const QList<StreamlineCategory>& categories,
                    const QList<StreamlineTreeCategory>& tree) {
    QJsonArray result;
    for (qsizetype c = 0; c < categories.size() && c < tree.size(); ++c) {
        QJsonArray groups;
        for (qsizetype g = 0; g < categories[c].groups.size(); ++g) {
            const StreamlineGroup& group = categories[c].groups[g];
            // value() gives a default group for an index beyond the list instead of reading out of
            // range. It returns a copy, which the const reference keeps alive for this pass.
            const StreamlineTreeGroup& shown = tree[c].groups.value(g);
            QJsonArray families;
            for (qsizetype f = 0; f < group.members.size(); ++f) {
                const ComponentFamily& family = group.members[f];
                // Written to JSON as a double, which is exact up to 2^53 bytes.
                const uint64_t bytes = shown.families.value(f).bytes;
                QJsonArray versions;
                // A family of "6.1" with the build revision "7601.17514" is listed as
                // "6.1.7601.17514".
                for (const QString& br : family.buildRevisions)
                    versions.append(family.majorMinor + u'.' + br);
                families.append(QJsonObject{{"name", family.name},
                                            {"identityName", family.identityName},
                                            {"size", FormatSize(bytes)},
                                            {"bytes", double(bytes)},
                                            {"versions", versions}});
            }
            groups.append(QJsonObject{{"name", group.name},
                                      {"size", FormatSize(shown.bytes)},
                                      {"bytes", double(shown.bytes)},
                                      {"families", families}});
        }
        result.append(QJsonObject{{"title", categories[c].title},
                                  {"size", FormatSize(tree[c].bytes)},
                                  {"bytes", double(tree[c].bytes)},
                                  {"groups", groups}});
    }
    return result;
}

// Prints the texts as the session prepared them, with two more spaces of indentation per level.
void PrintTree(QTextStream& out, const QList<StreamlineTreeCategory>& tree) {
    for (const StreamlineTreeCategory& c : tree) {
        out << c.text << '\n';
        for (const StreamlineTreeGroup& g : c.groups) {
            out << "  " << g.text << '\n';
            for (const StreamlineTreeFamily& f : g.families) out << "    " << f.text << '\n';
        }
    }
}

QJsonArray NamesJson(const QList<ComponentFamily>& families) {
    QJsonArray names;
    for (const ComponentFamily& f : families) names.append(f.name);
    return names;
}

// Passes the progress and boxes of a repair to the terminal view, so they end up in the same
// record as the CLI's own question.
class RepairTerminal final : public RepairView {
  public:
    explicit RepairTerminal(TerminalView& terminal) : terminal_(terminal) {}
    ProgressAnswer onProgress(const ProgressEvent& event) override {
        return terminal_.onProgress(event);
    }
    int showMessage(const Message& message) override { return terminal_.showMessage(message); }

  private:
    TerminalView& terminal_;
};

using ItemKey = std::tuple<qsizetype, qsizetype, qsizetype>;

// The family items an ITEM checks ("TITLE", "TITLE/GROUP", "TITLE/GROUP/FAMILY"); false when
// it names nothing.
bool CheckItem(const QList<StreamlineCategory>& categories, const QString& item,
               std::set<ItemKey>* checked) {
    // split gives at least one part, so parts[0] exists even for an empty item. More than three
    // parts can name nothing in a tree of three levels.
    const QStringList parts = item.split(u'/');
    if (parts.size() > 3) return false;
    bool found = false;
    // The loops go on after a match, so entries with equal names are all checked.
    for (qsizetype c = 0; c < categories.size(); ++c) {
        if (categories[c].title != parts[0]) continue;
        for (qsizetype g = 0; g < categories[c].groups.size(); ++g) {
            const StreamlineGroup& group = categories[c].groups[g];
            if (parts.size() > 1 && group.name != parts[1]) continue;
            if (parts.size() == 2) found = true;  // an empty group still names an item
            for (qsizetype f = 0; f < group.members.size(); ++f) {
                if (parts.size() > 2 && group.members[f].name != parts[2]) continue;
                // The set absorbs overlapping items. If category 1 has a first group of three
                // families, "TITLE/GROUP" inserts {1,0,0}, {1,0,1} and {1,0,2}, and a further
                // "TITLE" adds the families of its other groups.
                checked->insert({c, g, f});
                found = true;
            }
        }
        // A category without families still counts as found, as an empty group does. A three-part
        // item needs a matching family.
        if (parts.size() == 1) found = true;
    }
    return found;
}

// Takes out the progress pause and leaves the other timings at their defaults.
StreamlineTimings HeadlessTimings() {
    StreamlineTimings timings;
    timings.progressPause = 0;
    return timings;
}

int RunUndo(const StreamlineOptions& options, const Invocation& invocation, Output& output) {
    if (!invocation.json) output.out << HostPathLine(options.root) << '\n';
    TerminalView terminal(output.out, output.err, options.yes, invocation.json);
    UndoResult result;
    const bool confirmed =
        Confirmed(terminal, QStringLiteral("Put every name of ") + options.root +
                                StreamlineBackupFolderName() +
                                QStringLiteral(" back where its place is free?"));
    if (confirmed) {
        // After a no, result keeps its empty lists, and the output below still has its full form.
        result = UndoStreamline(options.root, terminal);
    }
    if (invocation.json) {
        output.out << QJsonDocument(
                          QJsonObject{{"root", options.root},
                                      {"hostPath", HostPathValue(options.root)},
                                      {"restored", QJsonArray::fromStringList(result.restored)},
                                      {"left", QJsonArray::fromStringList(result.left)},
                                      {"skipped", QJsonArray::fromStringList(result.skipped)},
                                      {"messages", MessagesJson(terminal)}})
                          .toJson(QJsonDocument::Indented);
    } else {
        for (const QString& p : result.restored) output.out << "restored\t" << p << '\n';
        for (const QString& p : result.left) output.out << "left\t" << p << '\n';
    }
    // One name left in the backup folder is enough for kExitFailure, even if the others were
    // restored.
    return ExitCodeOf(terminal.messages(), confirmed && result.left.isEmpty());
}

}  // namespace

// Without --choose it scans and prints the tree. With it, the command scans, turns the items into
// tree positions, asks, moves, and prints the tree again as the session has it afterwards.
int RunStreamline(const Invocation& invocation, Output& output) {
    StreamlineOptions options;
    if (!ParseOptions(invocation,
                      QStringLiteral("tarnwick streamline ROOT [--choose ITEM...] [--undo] [--yes] "
                                     "[--reclaim] [--json]"),
                      false, output, &options))
        return kExitUsage;
    // Undo needs no scan, so it branches off before a session is created.
    if (options.undo) return RunUndo(options, invocation, output);

    // Left out for JSON, where standard output must be one document; the host path is a field
    // there.
    if (!invocation.json) output.out << HostPathLine(options.root) << '\n';
    TerminalView terminal(output.out, output.err, options.yes, invocation.json);
    StreamlineTerminal view(terminal);
    // Declared after the view and the terminal, so it is destroyed before the objects it reports
    // to.
    StreamlineSession session(view, options.root, HeadlessTimings());
    session.start();
    // The tree must not be read before this returns, because the scan runs in the background.
    session.waitUntilIdle();
    if (!options.choose) {
        if (invocation.json) {
            output.out << QJsonDocument(QJsonObject{{"root", options.root},
                                                    {"hostPath", HostPathValue(options.root)},
                                                    {"categories", TreeJson(session.categories(),
                                                                            session.tree())},
                                                    {"messages", MessagesJson(terminal)}})
                              .toJson(QJsonDocument::Indented);
        } else {
            PrintTree(output.out, session.tree());
        }
        // Listing has no result of its own to fail on, so the boxes alone decide the code.
        return ExitCodeOf(terminal.messages(), true);
    }

    // The keys in checked are positions in this list, so the items must be looked up in the same
    // scan that confirm works on.
    const QList<StreamlineCategory> categories = session.categories();
    std::set<ItemKey> checked;
    for (const QString& item : options.items) {
        if (!CheckItem(categories, item, &checked)) {
            // One unknown item ends the command before the question, so a typing error does not
            // lead to a partial move.
            output.err << "tarnwick streamline: no item '" << item << "' in the tree\n";
            return kExitUsage;
        }
    }
    bool done = false;
    if (Confirmed(terminal, QStringLiteral("Move the chosen families with every name of their "
                                           "files into ") +
                                options.root + StreamlineBackupFolderName() + u'?')) {
        // Remembers where the boxes of the move begin; those of the scan and the question are not
        // searched below.
        const size_t shownBefore = terminal.messages().size();
        // The session asks for a family by its position in the tree. checked is captured by
        // reference and outlives the wait below.
        if (session.confirm([&checked](qsizetype c, qsizetype g, qsizetype f) {
                return checked.count({c, g, f}) > 0;
            })) {
            // confirm returning true means that the move has begun, not that it is over.
            session.waitUntilIdle();
            const std::vector<MessageRecord> shown = terminal.messages();
            // Completion is read from the boxes: one AllDone among those shown since confirm sets
            // done.
            for (size_t i = shownBefore; i < shown.size(); ++i)
                done |= shown[i].id == int(StreamlineMessage::AllDone);
        }
    }
    // Built after the wait, so chosen, left, skipped and the tree describe the state after the
    // move. In text mode the object is not printed.
    QJsonObject json{{"root", options.root},
                     {"hostPath", HostPathValue(options.root)},
                     {"chosen", NamesJson(session.lastChosen())},
                     {"left", NamesJson(session.lastLeft())},
                     {"skipped", QJsonArray::fromStringList(session.lastSkipped())},
                     {"messages", MessagesJson(terminal)},
                     {"categories", TreeJson(session.categories(), session.tree())}};
    if (!invocation.json) {
        for (const ComponentFamily& f : session.lastChosen())
            output.out << "chosen\t" << f.name << '\n';
        for (const ComponentFamily& f : session.lastLeft())
            output.out << "left\t" << f.name << '\n';
        output.out << "== the tree after the rescan\n";
        PrintTree(output.out, session.tree());
    }
    // Starts true, so a run without --reclaim is not counted as failed.
    bool reclaimed = true;
    if (options.reclaim) {
        const ReclaimReport report = ReclaimImageSpace(options.target);
        reclaimed = report.done;
        json["reclaim"] = ReclaimJson(report);
        if (!invocation.json) output.out << ReclaimLine(report) << '\n';
        // Goes to the error stream in JSON mode as well, beside the "reclaim" field.
        if (!report.done) output.err << "tarnwick: " << report.error << '\n';
    }
    if (invocation.json) output.out << QJsonDocument(json).toJson(QJsonDocument::Indented);
    // Both parts must succeed: a finished move followed by a failed reclaim gives kExitFailure.
    return ExitCodeOf(terminal.messages(), done && reclaimed);
}

// Checks the source, asks, and hands the work to the engine's function of the same name. An
// invalid source or a no skips the move but still prints the result, which then lists nothing
// moved.
int RunRepair(const Invocation& invocation, Output& output) {
    StreamlineOptions options;
    if (!ParseOptions(invocation,
                      QStringLiteral("tarnwick repair ROOT --source DIR [--yes] [--json]"), true,
                      output, &options))
        return kExitUsage;
    if (!invocation.json)
        output.out << HostPathLine(options.root) << '\n' << HostPathLine(options.source) << '\n';
    TerminalView terminal(output.out, output.err, options.yes, invocation.json);
    RepairTerminal view(terminal);
    RepairResult result;
    bool ran = false;
    if (!IsRepairSource(options.root, options.source)) {
        // This id is among those ReportsError knows, so the command ends in kExitFailure without
        // having asked.
        terminal.showMessage(MessageOf(RepairMessage::SourceInvalid));
    } else if (Confirmed(terminal, QStringLiteral("Move the component versions of ") +
                                       options.source +
                                       QStringLiteral(" that differ from the target into its "
                                                      "LDR_File_BackUp?"))) {
        // Qualified to name the engine's function rather than this one in tw::cli.
        result = tw::RunRepair(options.root, options.source, view);
        // Says that the engine was called, not that it succeeded; its failures reach the exit code
        // through the boxes it showed.
        ran = true;
    }
    if (invocation.json) {
        QJsonArray moved;
        for (const RepairMove& m : result.moved)
            moved.append(QJsonObject{{"family", m.family},
                                     {"version", m.version},
                                     {"folder", m.folder},
                                     {"manifest", m.manifest}});
        output.out << QJsonDocument(
                          QJsonObject{{"root", options.root},
                                      {"hostPath", HostPathValue(options.root)},
                                      {"source", options.source},
                                      {"sourceHostPath", HostPathValue(options.source)},
                                      {"backupFolder", result.backupFolder},
                                      {"backupFolderHostPath", HostPathValue(result.backupFolder)},
                                      {"moved", moved},
                                      {"messages", MessagesJson(terminal)}})
                          .toJson(QJsonDocument::Indented);
    } else {
        for (const RepairMove& m : result.moved)
            output.out << m.family << '\t' << m.version << '\t' << m.folder << '\t' << m.manifest
                       << '\n';
        // Without a run there is no backup folder to name.
        if (ran) output.out << "backup folder: " << result.backupFolder << '\n';
    }
    return ExitCodeOf(terminal.messages(), ran);
}

}  // namespace tw::cli
