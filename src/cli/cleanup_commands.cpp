/*
 * Runs the cleanup engine from the command line: one command scans a system, one cleans selected
 * rows, and one prints the component tree. Each parses its options, which also opens the target,
 * then starts a CleanupSession that reports to a TerminalView and waits until it is idle. Only
 * then are results read: rows, messages and status from the view, sizes and component families
 * from the session. Cleaning goes on in the same session after the scan, so the selection refers
 * to the rows just found. The exit code combines the recorded messages with a success flag of the
 * command.
 */
#include "cleanup/catalogue_file.h"
#include "cleanup/cleanup_messages.h"
#include "cleanup/cleanup_session.h"
#include "cli/cli.h"
#include "cli/host_path.h"
#include "cli/terminal_view.h"
#include "platform/code_page.h"
#include "platform/files.h"
#include "toolkit/identification.h"
#include "toolkit/sizes.h"
#include "viewer/component_tree.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <set>
#include <vector>

namespace tw::cli {

namespace {

// The arguments of one command after parsing. The root is replaced by the opened target's root,
// and an empty one means that the command must not go on.
struct CleanupOptions {
    QString root;
    TargetRoot target;        // holds an attached disk image for the command's time
    // Checked twice by RunClean: against the catalogue before the scan and against the rows found
    // after it. As a set, it counts a repeated --item once.
    std::set<QString> items;  // catalogue ids
    bool recommended = false;
    bool yes = false;
    bool preview = false;
    bool reclaim = false;
    QString search;
};

// Parses ROOT and the options a command allows; false (with usage printed) on anything else.
bool ParseCleanupOptions(const Invocation& invocation, const QString& usage, bool cleanOptions,
                         bool searchOption, Output& output, CleanupOptions* options,
                         bool previewOption = false) {
    // Each option is tested together with the flag that allows it, so "--yes" given to a scan
    // matches no branch and ends in the usage line, as does an option whose value is missing.
    const QStringList& args = invocation.arguments;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& arg = args[i];
        bool ok = true;
        if (cleanOptions && arg == QLatin1String("--item") && i + 1 < args.size()) {
            options->items.insert(args[++i]);
        } else if (cleanOptions && arg == QLatin1String("--recommended")) {
            options->recommended = true;
        } else if (cleanOptions && arg == QLatin1String("--yes")) {
            options->yes = true;
        } else if (cleanOptions && arg == QLatin1String("--reclaim")) {
            options->reclaim = true;
        } else if (previewOption && arg == QLatin1String("--preview")) {
            options->preview = true;
        } else if (searchOption && arg == QLatin1String("--search") && i + 1 < args.size()) {
            options->search = args[++i];
        } else if (!arg.startsWith(QLatin1String("--")) && options->root.isEmpty()) {
            // Only the first argument without "--" is taken as the root; a second one is refused.
            options->root = arg;
        } else {
            ok = false;
        }
        if (!ok) {
            output.err << "usage: " << usage << '\n';
            return false;
        }
    }
    if (options->root.isEmpty()) {
        output.err << "usage: " << usage << '\n';
        return false;
    }
    // Only a preview opens the target for reading. A normal scan opens it for writing, as do the
    // other commands.
    const TargetUse use = options->preview ? TargetUse::Reading : TargetUse::Writing;
    options->target = OpenTargetRoot(options->root, use, output.err);
    options->root = options->target.root;
    // Decided before any scan, so that a --reclaim the target cannot serve stops the command
    // before anything has been cleaned. Clearing the root turns the refusal into the same failure
    // as a target that did not open.
    if (ReclaimRefused(options->reclaim, options->target, output.err)) options->root.clear();
    return !options->root.isEmpty();
}

// Every --item names an item of the catalogue; otherwise the catalogue is listed.
bool CatalogueHasItems(const std::set<QString>& ids, Output& output) {
    const CatalogueRows& catalogue = BuiltInCatalogue();
    // The catalogue keeps the row for old application versions apart from the fixed ones, so both
    // are gathered here. Without it, that row's id would be refused as unknown.
    std::vector<const CatalogueRow*> rows;
    for (const CatalogueRow& row : catalogue.fixed) rows.push_back(&row);
    rows.push_back(&catalogue.oldAppVersions);
    // The loop does not stop at the first unknown id, so one run names all the wrong ones. Without
    // any --item the check passes.
    bool known = true;
    for (const QString& id : ids) {
        if (std::none_of(rows.begin(), rows.end(),
                         [&id](const CatalogueRow* row) { return row->id == id; })) {
            output.err << "tarnwick clean: no cleanup item '" << id << "'\n";
            known = false;
        }
    }
    if (!known) {
        output.err << "The items of the catalogue:\n";
        for (const CatalogueRow* row : rows)
            output.err << "  " << row->id << '\t' << row->name << '\n';
    }
    return known;
}

// Every --item names a row of this scan; otherwise the scan's rows are listed.
bool ScanHasRows(const std::set<QString>& ids, const TerminalView& view, const QString& root,
                 Output& output) {
    // An id can be in the catalogue and still have no row here, because the scan of this system
    // did not list it. That is why this check follows the one against the catalogue.
    const std::vector<TerminalRow> rows = view.rows();
    bool found = true;
    for (const QString& id : ids) {
        if (std::none_of(rows.begin(), rows.end(),
                         [&id](const TerminalRow& row) { return row.texts.id == id; })) {
            output.err << "tarnwick clean: the scan of " << root << " has no row '" << id << "'\n";
            found = false;
        }
    }
    if (!found) {
        // An empty scan gets its own sentence in place of a heading with nothing under it.
        output.err << (rows.empty() ? "The scan found nothing to clean.\n"
                                    : "The rows of the scan:\n");
        for (const TerminalRow& row : rows)
            output.err << "  " << row.texts.id << '\t' << row.texts.name << '\n';
    }
    return found;
}

// The CLI waits for no one: the post-scan pauses that keep a text readable in the dialog go.
CleanupTimings HeadlessTimings() {
    // Only these two pauses are set to zero; the other timings keep their defaults.
    CleanupTimings timings;
    timings.resetHide = 0;
    timings.resetTip = 0;
    return timings;
}

// IdentifySystem gives back both texts, but the session needs only the version, so the product
// name is dropped.
QString VersionOf(const QString& root) {
    QString productName, version;
    IdentifySystem(root, productName, version);
    return version;
}

// The last status text other than the tip text: the scan's time taken.
QString FinalStatus(const TerminalView& view) {
    return view.lastStatusOtherThan(CleanupSession::TipText());
}

// Two different numbers are in play: "index" in the JSON is the row's place in the catalogue,
// while the session looks up the bytes by the row's index in the scan. They must not be exchanged.
QJsonArray RowsJson(const TerminalView& view, const CleanupSession& session) {
    QJsonArray rows;
    for (const TerminalRow& row : view.rows())
        rows.append(QJsonObject{{"id", row.texts.id},
                                {"index", row.texts.catalogueIndex},
                                {"name", row.texts.name},
                                {"action", row.texts.action},
                                {"checked", row.checked},
                                {"size", row.texts.size},
                                {"bytes", double(session.rowBytes(row.index))},
                                {"path", row.texts.path},
                                {"hostPath", HostPathValue(row.texts.path)}});
    return rows;
}

// Prints the same rows as RowsJson without the catalogue index and the host path. Both the
// readable size and the exact bytes are given, so a script need not parse the unit.
void PrintRows(QTextStream& out, const TerminalView& view, const CleanupSession& session) {
    out << "id\t项目名称\t推荐操作\t选中\t占用空间\t字节\t目标路径\n";
    for (const TerminalRow& row : view.rows())
        out << row.texts.id << '\t' << row.texts.name << '\t' << row.texts.action << '\t'
            << (row.checked ? "x" : "-") << '\t' << row.texts.size << '\t'
            << session.rowBytes(row.index) << '\t' << row.texts.path << '\n';
}

// The offset lets RunClean leave out what was shown during the first scan; the default of 0 takes
// all messages.
QJsonArray MessagesJson(const std::vector<MessageRecord>& messages, size_t from = 0) {
    QJsonArray shown;
    for (size_t i = from; i < messages.size(); ++i)
        shown.append(QJsonObject{{"id", messages[i].id},
                                 {"caption", messages[i].caption},
                                 {"text", messages[i].text},
                                 {"answer", messages[i].answer}});
    return shown;
}

// The error log as the run wrote it; far larger than any run writes is not read.
constexpr uint64_t kMaxErrorLogBytes = uint64_t(256) << 20;

// Gives an empty text whenever the file cannot be read, so a run without a log looks like one with
// an empty log. Only a file above the limit is mentioned on the error stream.
QString ReadUtf16File(const QString& path, QTextStream& err) {
    QByteArray bytes;
    if (!platform::ReadWholeFile(path, &bytes, kMaxErrorLogBytes)) {
        // The reason has to be asked for right after the failed read, before another platform call
        // can replace it.
        if (platform::LastError() == platform::Error::FileTooLarge)
            err << "tarnwick: " << path << " is larger than " << FormatSize(kMaxErrorLogBytes)
                << ", not read\n";
        return {};
    }
    // These two bytes are the byte order mark of UTF-16 in little-endian order. Left in, they
    // would become an invisible U+FEFF at the start of the text.
    if (bytes.startsWith("\xFF\xFE")) bytes.remove(0, 2);
    return platform::DecodeUtf16Le(bytes);
}

}  // namespace

int RunScan(const Invocation& invocation, Output& output) {
    CleanupOptions options;
    if (!ParseCleanupOptions(invocation, QStringLiteral("tarnwick scan ROOT [--preview] [--json]"),
                             false, false, output, &options, true))
        return kExitUsage;
    // The host path line is for text output only; with --json it would stand in front of the
    // document and break it for a parser.
    if (!invocation.json) output.out << HostPathLine(options.root) << '\n';
    TerminalView view(output.out, output.err, false, invocation.json);
    // Preview mode goes together with the target having been opened for reading by the parser; the
    // two must be chosen by the same option.
    CleanupSession session(view, options.root, VersionOf(options.root), HeadlessTimings(),
                           options.preview ? SessionMode::Preview : SessionMode::Normal);
    session.start();
    session.waitUntilIdle();
    const int families = int(session.storeState().families.size());
    const std::vector<MessageRecord> messages = view.messages();
    if (invocation.json) {
        output.out << QJsonDocument(QJsonObject{{"root", options.root},
                                                {"hostPath", HostPathValue(options.root)},
                                                {"rows", RowsJson(view, session)},
                                                {"supersededFamilies", families},
                                                {"status", FinalStatus(view)},
                                                {"messages", MessagesJson(messages)}})
                          .toJson(QJsonDocument::Indented);
    } else {
        PrintRows(output.out, view, session);
        output.out << "被淘汰的组件: " << families << '\n' << FinalStatus(view) << '\n';
    }
    // Comes after the last use of the session, as the rows' bytes and the families above are still
    // read from it.
    session.requestClose();
    // The flag is fixed, so only the messages shown during the scan can change the exit code.
    return ExitCodeOf(messages, true);
}

int RunClean(const Invocation& invocation, Output& output) {
    CleanupOptions options;
    if (!ParseCleanupOptions(
            invocation,
            QStringLiteral("tarnwick clean ROOT [--item ID]... [--recommended] [--yes] "
                           "[--reclaim] [--json]"),
            true, false, output, &options))
        return kExitUsage;
    // Catches a mistyped id before the session exists, so nothing has been scanned or changed when
    // the command ends.
    if (!CatalogueHasItems(options.items, output)) return kExitUsage;
    if (!invocation.json) output.out << HostPathLine(options.root) << '\n';
    TerminalView view(output.out, output.err, options.yes, invocation.json);
    CleanupSession session(view, options.root, VersionOf(options.root), HeadlessTimings());
    session.start();
    session.waitUntilIdle();
    if (!ScanHasRows(options.items, view, options.root, output)) {
        session.requestClose();
        return kExitUsage;
    }
    // The selection has to be made between the scan and the start of cleaning: the rows exist only
    // after the first, and the view is asked whether a row is checked for the second.
    view.selectRows(options.items, options.recommended);
    const size_t shownBefore = view.messages().size();
    const bool started = session.startCleaning();
    session.waitUntilIdle();

    // The cleanup ends with its result box (the rescan, started before it, may show boxes of
    // its own after it); without one, nothing was cleaned.
    const std::vector<MessageRecord> messages = view.messages();
    const MessageRecord* result = nullptr;
    // Looks only at messages shown since the cleaning began and goes through to the end, so the
    // last result box counts. If cleaning did not start, the pointer stays null and "cleaned" is
    // false. It points into the local copy, which is constant and lives until the return.
    for (size_t i = shownBefore; started && i < messages.size(); ++i)
        if (messages[i].id == int(CleanupMessage::Result)) result = &messages[i];
    // The name is appended without a separator, so the root has to end in one: "D:\" gives
    // "D:\错误日志.txt".
    const QString errorLog =
        ReadUtf16File(options.root + QStringLiteral("错误日志.txt"), output.err);
    // Built while the session is still open, since the rows and families come from it. It is
    // printed only at the end, because the report on reclaiming is added later.
    QJsonObject json{{"root", options.root},
                     {"hostPath", HostPathValue(options.root)},
                     {"cleaned", result != nullptr},
                     {"messages", MessagesJson(messages, shownBefore)},
                     {"result", result ? result->text : QString()},
                     {"errorLog", errorLog},
                     {"rows", RowsJson(view, session)},
                     {"supersededFamilies", int(session.storeState().families.size())}};
    if (!invocation.json) {
        if (!errorLog.isEmpty()) output.out << "== 错误日志.txt\n" << errorLog << '\n';
        output.out << "== rows after the rescan\n";
        PrintRows(output.out, view, session);
    }
    session.requestClose();
    // Starts as true so that a run without --reclaim is not counted as failed below.
    bool reclaimed = true;
    if (options.reclaim) {
        // Runs after the session was asked to close, so that the cleaning and the rescan are
        // behind it when the image's space is reclaimed.
        const ReclaimReport report = ReclaimImageSpace(options.target);
        reclaimed = report.done;
        json["reclaim"] = ReclaimJson(report);
        if (!invocation.json) output.out << ReclaimLine(report) << '\n';
        if (!report.done) output.err << "tarnwick: " << report.error << '\n';
    }
    if (invocation.json) output.out << QJsonDocument(json).toJson(QJsonDocument::Indented);
    // Success needs both a result box and, if asked for, a finished reclaim. The messages of the
    // first scan count here too, although the JSON leaves them out.
    return ExitCodeOf(messages, result != nullptr && reclaimed);
}

// Runs the same scan as the other commands but uses only the component families it collected. The
// output is always text, without a JSON form.
int RunComponents(const Invocation& invocation, Output& output) {
    CleanupOptions options;
    if (!ParseCleanupOptions(invocation, QStringLiteral("tarnwick components ROOT [--search TEXT]"),
                             false, true, output, &options))
        return kExitUsage;
    output.out << HostPathLine(options.root) << '\n';
    TerminalView view(output.out, output.err, false, invocation.json);
    CleanupSession session(view, options.root, VersionOf(options.root), HeadlessTimings());
    session.start();
    session.waitUntilIdle();
    QList<TreeItem> roots;
    // Builds the tree from the families with the --search text and can show messages through the
    // view. If it returns false, no tree is printed and the exit code gets that same flag.
    const bool filled = FillTree(session.storeState().families, options.search, &roots, view);
    session.requestClose();
    if (filled) output.out << TreeAsText(roots);
    return ExitCodeOf(view.messages(), filled);
}

}  // namespace tw::cli
