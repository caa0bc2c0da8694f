/*
 * Plans moves as a queue of actions and carries them out in batches: the plan methods only fill
 * queue_, and flush journals the queued moves and then runs every action in order. relocate takes
 * the driver files first, then the chosen families from last to first, planning for each version
 * the other names of its files, then its folder, then its manifest. Once an action fails, stopped_
 * makes later flushes drop what is queued; MoveToBackup and MoveLinksOut clear it when they start.
 * CollectChoice has to fill the state before relocate reads it.
 */
#include "streamline/relocation.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "toolkit/command_runner.h"
#include "toolkit/folder_size.h"
#include "toolkit/forced_removal.h"

#include <sys/stat.h>

namespace tw {

namespace {

// Moves planned ahead of one flush of the journal: a flush costs a disk write, a move a
// rename.
constexpr size_t kMovesPerBatch = 4096;

bool StartsWithInsensitive(const QString& text, const QString& prefix) {
    return text.startsWith(prefix, Qt::CaseInsensitive);
}

// The inode of what stands at path (a link itself), or nothing when nothing does.
std::optional<uint64_t> InodeAt(const QString& path) {
    platform::BeneathPath at;
    if (!platform::ResolveBeneath(path, &at) || !at.stat.exists()) return std::nullopt;
    return uint64_t(at.stat.st.st_ino);
}

// A folder, or a link (on Windows a junction is a folder): either moves as a whole.
bool IsFolderOrLink(const QString& path) {
    const uint32_t attributes = platform::GetFileAttributes(path);
    return attributes != platform::kInvalidAttributes &&
           (attributes & (platform::kAttrDirectory | platform::kAttrReparsePoint));
}

}  // namespace

QString StreamlineBackupFolderName() {
    return QStringLiteral("精简备份文件");
}

// An empty path is refused because root + "" is the root itself, which would then be moved into
// its own backup folder.
bool IsSafeRelativePath(const QString& relative) {
    if (relative.isEmpty()) return false;
    for (const QChar c : relative)
        if (c.unicode() < 0x20) return false;
    for (const QString& part : relative.split(u'\\'))
        if (!IsSafePathComponent(part)) return false;
    return true;
}

// ---- collecting the choice -----------------------------------------------------------------

void CollectChoice(StreamlineState& state,
                   const std::function<bool(qsizetype, qsizetype, qsizetype)>& checked) {
    // Both lists start over, but families an earlier call took out of state.pool are not put back.
    state.chosen.clear();
    state.driverFiles.clear();
    qsizetype first = 0;
    // The driver category is recognized by its title, and only in first place. Setting first to 1
    // keeps the general loop at the end from adding its families a second time.
    if (!state.categories.isEmpty() &&
        state.categories[0].title.startsWith(QStringLiteral("驱动"))) {
        first = 1;
        const StreamlineCategory& drivers = state.categories[0];
        for (qsizetype g = 0; g < drivers.groups.size(); ++g) {
            const QList<ComponentFamily>& members = drivers.groups[g].members;
            for (qsizetype f = 0; f < members.size(); ++f) {
                if (!checked(0, g, f)) continue;
                state.chosen.append(members[f]);
                // Drops a three-letter extension and keeps the dot: "netrtl.inf" gives "netrtl.",
                // and from it Windows\Inf\netrtl.inf, Windows\Inf\netrtl.pnf and
                // Windows\System32\Drivers\netrtl.sys.
                const QString stem = members[f].name.chopped(3);  // "netrtl."
                state.driverFiles << QStringLiteral("Windows\\Inf\\") + stem + QStringLiteral("inf")
                                  << QStringLiteral("Windows\\Inf\\") + stem + QStringLiteral("pnf")
                                  << QStringLiteral("Windows\\System32\\Drivers\\") + stem +
                                         QStringLiteral("sys");
            }
        }
        // So far chosen holds driver families only. Counting d down from the last of them means
        // the pool families appended here are not used as prefixes themselves, and counting p down
        // keeps the remaining indexes valid while entries are removed. A pool family that matches
        // two drivers is taken once, since it has left the pool by the second.
        for (qsizetype d = state.chosen.size() - 1; d >= 0; --d) {
            const QString driver = state.chosen[d].name;
            for (qsizetype p = state.pool.size() - 1; p >= 0; --p) {
                if (!state.pool[p].name.startsWith(driver)) continue;
                state.chosen.append(state.pool[p]);
                RemoveFamilyAt(state.pool, p);
            }
        }
    }
    // relocate works from the end of chosen, so what is added here moves before the driver
    // families and their pool relatives.
    for (qsizetype c = first; c < state.categories.size(); ++c) {
        const StreamlineCategory& category = state.categories[c];
        for (qsizetype g = 0; g < category.groups.size(); ++g)
            for (qsizetype f = 0; f < category.groups[g].members.size(); ++f)
                if (checked(c, g, f)) state.chosen.append(category.groups[g].members[f]);
    }
}

// ---- the moves -----------------------------------------------------------------------------

Relocation::Relocation(const QString& root, ProgressListener& progress)
    : root_(root), progress_(progress), journal_(root) {}

Relocation::~Relocation() = default;

void Relocation::skip(const QString& text) {
    report_.skipped << text;
    progress_.onProgress(ProgressEvent::status(text));
}

std::optional<QString> Relocation::belowRoot(const QString& link) const {
    // fsutil lists names from the volume's root: "\Windows\..." for a drive root D:\, and
    // "\Mount\Win7\Windows\..." for a target in a folder E:\Mount\Win7\.
    const QString prefix = root_.mid(2);
    if (!StartsWithInsensitive(link, prefix)) return std::nullopt;
    return link.mid(prefix.size());
}

// Built at most once, from the first folder asked for; after a failed build each call returns null
// and planLinksOut falls back to listings. Null can also mean that the flush failed, which the
// caller tells apart by stopped_.
HardLinkIndex* Relocation::index(const QString& folder) {
    if (!indexTried_) {
        indexTried_ = true;
        // The walk sees the volume as the moves planned so far have left it.
        if (!flush()) return nullptr;
        auto index = std::make_unique<HardLinkIndex>();
        if (index->build(folder)) index_ = std::move(index);
    }
    return index_.get();
}

void Relocation::queue(Action action) {
    if (action.step == Step::Move) ++queuedMoves_;
    queue_.push_back(std::move(action));
}

bool Relocation::planMove(const QString& relative) {
    if (!IsSafeRelativePath(relative)) {
        queueStatus(QStringLiteral("跳过不安全的路径：") + relative);
        // The stop is queued rather than set at once, so moves planned before the refused path are
        // still made at the next flush.
        queueStop();
        return false;
    }
    // Nothing there: nothing to move, which counts as moved.
    const std::optional<uint64_t> inode = InodeAt(root_ + relative);
    if (inode) queue({Step::Move, relative, *inode});
    return true;
}

// Goes through the folder depth first. False means the pass has to stop; a folder that cannot be
// listed counts as having no links to move.
bool Relocation::planLinksOut(const QString& folder) {
    // The folder with the names of its files from the index; else as FindFiles lists it.
    HardLinkIndex* names = index(folder);
    if (stopped_) return false;
    std::vector<HardLinkIndex::FolderEntry> entries;
    if (auto listed = names ? names->folderLinks(folder) : std::nullopt) {
        entries = std::move(*listed);
    } else {
        std::vector<platform::FindEntry> found;
        if (!platform::FindFiles(folder + QStringLiteral("\\*"), &found)) return true;
        // These entries carry no links, so each file among them goes through ListHardLinks below.
        for (const platform::FindEntry& entry : found)
            entries.push_back({entry.name, entry.isFolder(),
                               entry.kind == platform::EntryKind::File, 0, std::nullopt});
    }
    // Lower case, because both are compared with a lower-cased path. Names in the store stay here
    // since relocate moves the whole version folder afterwards.
    const QString store = QStringLiteral("windows\\winsxs\\");
    const QString backup = StreamlineBackupFolderName() + u'\\';
    const QString backupPrefix = root_.mid(2) + backup;
    for (HardLinkIndex::FolderEntry& entry : entries) {
        if (!IsSafePathComponent(entry.name)) {
            queueStatus(QStringLiteral("跳过不安全的名称：") + folder + u'\\' + entry.name);
            continue;
        }
        const QString path = folder + u'\\' + entry.name;
        if (entry.folder) {
            if (!planLinksOut(path)) return false;
            continue;
        }
        if (!entry.file) continue;  // a link is no file's name

        // The names that move: below root, outside the store and the backup folder.
        uint64_t inode = entry.inode;
        std::vector<HardLinkIndex::Link> links;
        std::vector<std::optional<QString>> moves;
        // Fills moves in step with links: moves[i] is the path below root when links[i] has to
        // move, and empty when it stays.
        auto plan = [&] {
            moves.assign(links.size(), std::nullopt);
            for (size_t i = 0; i < links.size(); ++i) {
                const std::optional<QString> relative = belowRoot(links[i].name);
                if (!relative) continue;
                const QString lower = relative->toLower();
                if (!lower.startsWith(store) && !lower.startsWith(backup)) moves[i] = relative;
            }
        };
        bool indexed = bool(entry.links);
        if (indexed) {
            links = std::move(*entry.links);
            plan();
            // Only names about to move are checked. One that fails the check discards the index's
            // answer for the whole file, and the tool lists it afresh.
            for (size_t i = 0; indexed && i < links.size(); ++i)
                indexed = !moves[i] || names->stillNames(links[i], inode);
        }
        if (!indexed) {
            // The tool sees the volume as the moves planned so far have left it.
            if (!flush()) return false;
            QStringList listed;
            ++report_.toolListings;
            if (!ListHardLinks(path, &listed)) {
                queueStop();
                return false;
            }
            links.clear();
            for (const QString& name : listed) links.push_back({name, {}});
            plan();
            inode = InodeAt(path).value_or(0);
        }
        bool changed = false;
        for (size_t i = 0; i < links.size(); ++i) {
            if (!belowRoot(links[i].name)) {
                queueStatus(QStringLiteral("跳过目标系统以外的链接：") + links[i].name);
                continue;
            }
            if (!moves[i]) continue;
            // A name skipped here costs only that name; the pass goes on, unlike a refusal in
            // planMove.
            if (!IsSafeRelativePath(*moves[i])) {
                queueStatus(QStringLiteral("跳过不安全的路径：") + *moves[i]);
                continue;
            }
            queue({Step::Move, *moves[i], inode});
            links[i] = {backupPrefix + *moves[i], {}};
            changed = true;
        }
        // Later files with this one's names (further names in other versions) see them moved.
        if (indexed && changed) names->update(inode, std::move(links));
        // Checked between files, so one file's names stay in one batch, which may therefore exceed
        // kMovesPerBatch.
        if (!flushWhenFull()) return false;
    }
    return true;
}

bool Relocation::flushWhenFull() {
    return queuedMoves_ < kMovesPerBatch ? !stopped_ : flush();
}

// The queue is emptied first, whatever the result, so after a stop the remaining actions are
// dropped and not retried.
bool Relocation::flush() {
    std::vector<Action> actions;
    actions.swap(queue_);
    queuedMoves_ = 0;
    if (stopped_) return false;
    // Every move that may be made is on disk in the journal before the first of them is made.
    std::vector<JournalMove> moves;
    for (const Action& action : actions) {
        // Moves behind a Stop are not made, so they are not journaled. One that follows a failing
        // move is, so the journal can list moves that did not happen.
        if (action.step == Step::Stop) break;
        if (action.step == Step::Move) moves.push_back({action.inode, action.text});
    }
    if (!journal_.record(moves)) {
        report_.journalFailed = true;
        skip(QStringLiteral("无法写入移动记录：") + MoveJournalPath(root_));
        stopped_ = true;
        return false;
    }
    for (const Action& action : actions) {
        if (!run(action)) {
            stopped_ = true;
            return false;
        }
    }
    return true;
}

bool Relocation::run(const Action& action) {
    switch (action.step) {
        case Step::Move:
            return moveNow(action.text);
        case Step::Status:
            skip(action.text);
            return true;
        case Step::Stop:
            return false;
        case Step::Item:
            // Item is queued ahead of its family's moves, so a Cancel here leaves that family and
            // those after it in place.
            return progress_.onProgress(
                       ProgressEvent::item(ProgressStage::Streamline, action.done, action.total)) !=
                   ProgressAnswer::Cancel;
        case Step::Done:
            // The index was taken at planning time. It still holds because families finish from
            // last to first: removing number 4 does not shift number 3. chosen_ is null when no
            // relocate is running.
            if (chosen_) RemoveFamilyAt(*chosen_, action.family);
            return true;
    }
    return false;
}

bool Relocation::moveNow(const QString& relative) {
    const QString source = root_ + relative;
    const QString destination = root_ + StreamlineBackupFolderName() + u'\\' + relative;
    // The usual case first, between the folders held open: a free name in the backup.
    const qsizetype to = destination.lastIndexOf(u'\\');
    const qsizetype from = source.lastIndexOf(u'\\');
    // Any failure here falls through to the path-based attempts below, which sort out the cause.
    if (const auto into = targets_.folder(destination.left(to), true)) {
        const auto out = targets_.folder(source.left(from), false);
        if (out ? into->moveIn(*out, source.mid(from + 1), destination.mid(to + 1))
                : into->moveIn(source, destination.mid(to + 1)))
            return true;
    }
    if (!EnsureParentFolders(destination)) return false;
    if (platform::MoveFile(source, destination, 0)) return true;
    const platform::Error error = platform::LastError();
    // The destination's parents were just ensured, so what is missing is the source, which counts
    // as moved.
    if (error == platform::Error::FileNotFound || error == platform::Error::PathNotFound)
        return true;
    // A name an earlier run put into the backup folder is replaced only by itself.
    if (platform::PathExists(destination)) {
        if (platform::SameFile(source, destination))
            return platform::MoveFile(source, destination, platform::kMoveReplaceExisting);
        report_.blocked = destination;
        skip(QStringLiteral("备份文件夹中已有另一个同名文件：") + destination);
        return false;
    }
    // Ownership, access and then attributes are changed only after plain moves have failed, so
    // files that move readily keep theirs.
    TakeOwnBeforeList(source);
    GrantEveryone(source);
    if (platform::MoveFile(source, destination, platform::kMoveReplaceExisting)) return true;
    platform::SetFileAttributes(source, 0);
    if (platform::MoveFile(source, destination, platform::kMoveReplaceExisting)) return true;
    platform::MoveFile(source, destination, platform::kMoveDelayUntilReboot);
    return false;
}

bool Relocation::MoveToBackup(const QString& relative) {
    stopped_ = false;
    // The result can be ignored: a refusal has queued a Stop, which makes flush return false.
    planMove(relative);
    return flush();
}

bool Relocation::MoveLinksOut(const QString& folder) {
    stopped_ = false;
    const bool planned = planLinksOut(folder);
    // flush comes first so that moves planned before a refusal are still made.
    return flush() && planned;
}

RelocationOutcome Relocation::relocate(StreamlineState& state) {
    chosen_ = &state.chosen;
    for (const QString& file : state.driverFiles)
        if (!planMove(file)) break;
    // Flushed on its own, so a failing driver file ends the pass while every family is still in
    // chosen.
    if (!flush()) return RelocationOutcome::DriverFileFailed;

    const QString store = QStringLiteral("Windows\\WinSxS\\");
    const uint64_t total = uint64_t(state.chosen.size());
    if (progress_.onProgress(ProgressEvent::begin(ProgressStage::Streamline, total)) ==
        ProgressAnswer::Cancel)
        return RelocationOutcome::FamiliesLeft;
    uint64_t done = 0;
    for (qsizetype i = state.chosen.size() - 1; i >= 0 && !stopped_; --i) {
        queue({Step::Item, {}, 0, ++done, total});
        // A copy: the families done before it leave chosen while it is planned.
        const ComponentFamily family = state.chosen[i];
        bool planned = true;
        // A version's folder goes after the other names of its files, because planLinksOut reads
        // the files at their old place. If the folder is missing, only the manifest is planned.
        for (qsizetype v = 0; planned && v < family.versionCount(); ++v) {
            const QString folder = store + family.FolderName(v);
            planned = planLinksOut(root_ + folder) &&
                      (!IsFolderOrLink(root_ + folder) || planMove(folder)) &&
                      planMove(store + QStringLiteral("Manifests\\") + family.ManifestName(v));
        }
        // Without its Done the family stays in chosen, even if some of its moves are made by the
        // flush below.
        if (!planned) break;
        queue({Step::Done, {}, 0, 0, 0, i});
        if (!flushWhenFull()) break;
    }
    flush();
    chosen_ = nullptr;
    // Only a Done that was carried out removes a family, so an empty list proves that the moves
    // were made and not just planned.
    return state.chosen.isEmpty() ? RelocationOutcome::AllDone : RelocationOutcome::FamiliesLeft;
}

RelocationOutcome RelocateChosen(StreamlineState& state, ProgressListener& progress,
                                 RelocationReport* report) {
    Relocation relocation(state.root, progress);
    const RelocationOutcome outcome = relocation.relocate(state);
    if (report) *report = relocation.report();
    return outcome;
}

}  // namespace tw
