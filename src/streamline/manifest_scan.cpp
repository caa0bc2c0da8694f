/*
 * Reads a component store's manifests into component families, drops the families that are not to
 * be offered, has the rest classified and builds the tree from the categories. ReadStoreManifests
 * reads the files on parallel workers in batches, so that the calling thread can report progress
 * and stop between them, and then merges what was read in listing order. ScanManifests puts the
 * scan log, the progress events and the front end's messages around this; once the log is open,
 * each way out closes it.
 */
#include "streamline/manifest_scan.h"

#include "platform/files.h"
#include "platform/open_folder.h"
#include "streamline/inf_version.h"
#include "streamline/streamline_messages.h"
#include "streamline/text_lines.h"
#include "toolkit/scan_log.h"
#include "toolkit/tasks.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace tw {

namespace {

// 35 steps of 700 files span 24,500 files. The progress range is one unit longer than the steps:
// the last unit is reported after the families have been filtered.
constexpr int kFilesPerStep = 700;
constexpr int kSteps = 35;
// Versions of a store merged by one worker.
constexpr size_t kVersionsPerPiece = 2048;

bool Cancelled(ProgressListener& listener, const ProgressEvent& event) {
    return listener.onProgress(event) == ProgressAnswer::Cancel;
}

// A build-revision of a five-digit build and a four-digit revision: a private build.
bool IsPrivateBuild(const QString& buildRevision) {
    // The length and the place of the dot are all that is tested: "19041.1234" matches,
    // "19041.123" with nine characters does not.
    return buildRevision.size() == 10 && buildRevision[5] == u'.';
}

}  // namespace

platform::NameListing ListManifestFiles(const QString& manifestsFolder) {
    platform::NameListing listing;
    platform::ListNames(manifestsFolder, u".manifest", &listing);
    // A link is listed as the file it names, which cannot be opened.
    std::erase_if(listing.entries,
                  [](const platform::NameListing::Entry& e) { return e.isFolder(); });
    // The merge in ReadStoreManifests works on neighbouring files, so its result depends on this
    // order.
    SortAsListed(&listing.entries);
    return listing;
}

namespace {

// The identity name of an abbreviated manifest that open() opens.
std::optional<QString> ReadIdentity(const std::function<bool(platform::File*)>& open) {
    platform::File file;
    IdentityNameReader reader;
    if (!open(&file) ||
        !ForEachTextLine(file, [&reader](const QString& line) { return reader.feed(line); }))
        return std::nullopt;
    const std::optional<QString>& identity = reader.result();
    // An empty identity already means "not abbreviated" to the callers of ManifestIdentity, so
    // name="" has to count as unnamed here.
    if (identity && identity->isEmpty()) return std::nullopt;
    return identity;
}

}  // namespace

std::optional<QString> ManifestIdentity(const QString& manifestsFolder, const QString& fileName) {
    // Decided by the file name alone, so a manifest whose name is not abbreviated is never opened.
    if (!fileName.contains(QLatin1String(".."))) return QString();
    return ReadIdentity([&](platform::File* file) {
        return file->open(manifestsFolder + u'\\' + fileName, platform::OpenMode::OpenExisting,
                          false);
    });
}

std::optional<QString> ManifestIdentity(const platform::OpenFolder& manifests,
                                        QStringView fileName) {
    if (!fileName.contains(u"..")) return QString();
    return ReadIdentity(
        [&](platform::File* file) { return manifests.openFile(fileName.toString(), file); });
}

// Works in passes over one slot per listed file: workers fill the slots by index, the versions
// among them are merged into families, and the files left out are collected. After a stop just the
// first "done" slots are filled, so the later passes go no further than that.
StoreManifests ReadStoreManifests(const QString& manifestsFolder,
                                  const std::function<bool(int step)>& step) {
    enum class Outcome : uint8_t { Failed, Unreadable, NotAVersion, UnsafeName, Version };
    struct Read {
        Outcome outcome = Outcome::Failed;  // until read: an iteration that threw stays so
        QString identity;
        ComponentNameFields fields;
    };
    const platform::NameListing listing = ListManifestFiles(manifestsFolder);
    const std::vector<platform::NameListing::Entry>& files = listing.entries;
    // The abbreviated manifests are opened relative to the folder, held open meanwhile.
    platform::OpenFolder folder;
    if (!files.empty()) folder.open(manifestsFolder);
    std::vector<Read> reads(files.size());
    // Runs on several workers at once. Each call writes its own slot alone, and the vector has its
    // full size beforehand, so the slots need no lock.
    const auto readOne = [&](size_t i) {
        const QStringView name = files[i].name;
        Read& read = reads[i];
        // Tested before the name is split, so an abbreviated manifest that cannot be read is
        // reported as skipped even if its name is no component name.
        std::optional<QString> identity = ManifestIdentity(folder, name);
        if (!identity) {
            read.outcome = Outcome::Unreadable;
            return;
        }
        const std::optional<ComponentNameFields> fields = SplitComponentName(name);
        if (!fields || fields->buildRevision == QLatin1String("0.0")) {
            read.outcome = Outcome::NotAVersion;
            return;
        }
        // The folder and manifest names are made of the name's fields: none may leave its
        // folder.
        if (!IsSafePathComponent(name)) {
            read.outcome = Outcome::UnsafeName;
            return;
        }
        read.identity = std::move(*identity);
        read.fields = *fields;
        read.outcome = Outcome::Version;
    };

    StoreManifests result;
    size_t done = 0;
    // With 1500 files the batches are 0 to 698, 699 to 1398 and 1399 to 1499, with step(1) and
    // step(2) between them. After step 35 the remaining files form one batch that cannot be
    // stopped.
    for (int steps = 0; done < files.size();) {
        // Up to the file of the next step, or to the end once every step is made.
        const size_t end = steps < kSteps
                               ? std::min(files.size(), size_t(kFilesPerStep) * (steps + 1) - 1)
                               : files.size();
        // The count of failures is not needed here: a failed read keeps the outcome Failed in its
        // slot and ends up in the skipped list.
        ParallelFor(int64_t(end - done), [&](int64_t k) { readOne(done + size_t(k)); });
        done = end;
        if (done < files.size() && steps < kSteps && !step(++steps)) {
            result.stopped = true;
            break;
        }
    }
    // The versions merge in pieces on parallel workers, each piece beginning with a name the
    // version before it does not have: InsertOrMerge never looks back past a name, so the
    // pieces' lists one after another are the list of merging every version in order.
    std::vector<size_t> starts = {0};
    // A piece's start moves forward past the versions that share the name of the last version
    // before it. If versions 2040 to 2050 have one name, the piece starts at 2051 and the next
    // start is tried at 4099.
    for (size_t at = kVersionsPerPiece; at < done; at += kVersionsPerPiece) {
        at = std::max(at, starts.back() + 1);
        size_t previous = at;  // the last version before at
        while (previous > starts.back() && reads[previous - 1].outcome != Outcome::Version)
            --previous;
        // No version since the last start, so there is no name to compare with; the piece grows by
        // another 2048 files.
        if (previous == starts.back()) continue;
        --previous;
        while (at < done &&
               (reads[at].outcome != Outcome::Version ||
                SameLowerCaseName(reads[at].fields.name, reads[previous].fields.name))) {
            if (reads[at].outcome == Outcome::Version) previous = at;
            ++at;
        }
        if (at >= done) break;
        starts.push_back(at);
    }
    // The closing bound: piece p runs from starts[p] up to, not including, starts[p + 1]. With no
    // files the bounds are 0 and 0, one empty piece.
    starts.push_back(done);
    std::vector<QList<ComponentFamily>> pieces(starts.size() - 1);
    const int64_t failed = ParallelFor(int64_t(pieces.size()), [&](int64_t p) {
        FamilyIndex families(pieces[size_t(p)]);
        for (size_t i = starts[size_t(p)]; i < starts[size_t(p) + 1]; ++i)
            if (reads[i].outcome == Outcome::Version)
                families.insertOrMerge(reads[i].fields, reads[i].identity, 0);
    });
    // Unlike a failed read, a failed merge has no single file to report and would leave families
    // out unnoticed, so the whole read is given up.
    if (failed > 0) throw std::bad_alloc();
    qsizetype total = 0;
    for (const QList<ComponentFamily>& piece : pieces) total += piece.size();
    result.families.reserve(total);
    for (QList<ComponentFamily>& piece : pieces)
        for (ComponentFamily& family : piece) result.families.append(std::move(family));
    for (size_t i = 0; i < done; ++i) {
        switch (reads[i].outcome) {
            case Outcome::Version:
            case Outcome::NotAVersion:
                break;
            case Outcome::UnsafeName:
                result.skipped.push_back({files[i].name.toString(), true});
                break;
            case Outcome::Failed:
            case Outcome::Unreadable:
                result.skipped.push_back({files[i].name.toString(), false});
                break;
        }
    }
    return result;
}

StreamlineScanResult ScanManifests(StreamlineState& state, StreamlineScanView& view,
                                   QList<StreamlineTreeCategory>* tree,
                                   const StreamlineTimings& timings) {
    tree->clear();
    ScanLog log;
    if (!OpenScanLog(log, state.root)) {
        view.showMessage(MessageOf(StreamlineMessage::ScanLogNotCreated));
        return StreamlineScanResult::NoLog;
    }
    LogLine(log, QStringLiteral("开始检查manifest(高级制定)。\r\n"));
    LogLine(log, QStringLiteral("\r\n"));
    // Cleared after the log is open: a scan that ends with NoLog leaves these four lists as they
    // were, though the tree is already empty.
    state.categories.clear();
    state.pool.clear();
    state.drivers.clear();
    state.chosen.clear();

    if (Cancelled(view, ProgressEvent::begin(ProgressStage::Streamline, kSteps + 1))) {
        CloseScanLog(log);
        return StreamlineScanResult::Cancelled;
    }
    StoreManifests read = ReadStoreManifests(
        state.root + QStringLiteral("Windows\\WinSxS\\Manifests"), [&view](int step) {
            return !Cancelled(
                view, ProgressEvent::item(ProgressStage::Streamline, uint64_t(step), kSteps + 1));
        });
    QString skipped;
    for (const StoreManifests::Skipped& s : read.skipped)
        skipped += (s.unsafeName ? QStringLiteral("跳过不安全的组件名称：") + s.name : s.name) +
                   QStringLiteral("\r\n");
    if (!skipped.isEmpty()) LogLine(log, skipped);
    // Taken before the stop is looked at, so a scan cancelled during reading leaves the families
    // read so far in the pool and their skipped files in the log.
    state.pool = std::move(read.families);
    if (read.stopped) {
        CloseScanLog(log);
        return StreamlineScanResult::Cancelled;
    }
    // Walks from the back so that a removal does not shift the families still to be visited. One
    // private build among its revisions drops the whole family.
    for (qsizetype i = state.pool.size() - 1; i >= 0; --i) {
        const ComponentFamily& family = state.pool[i];
        const bool privateBuild =
            std::any_of(family.buildRevisions.begin(), family.buildRevisions.end(), IsPrivateBuild);
        if (privateBuild || family.IsHashedName()) RemoveFamilyAt(state.pool, i);
    }
    // Fills the bar and is the last point where the scan can be cancelled; the answer to the reset
    // below is not looked at.
    if (Cancelled(view, ProgressEvent::item(ProgressStage::Streamline, kSteps + 1, kSteps + 1))) {
        CloseScanLog(log);
        return StreamlineScanResult::Cancelled;
    }
    if (timings.progressPause > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timings.progressPause));
    view.onProgress(ProgressEvent::reset());

    ClassifyComponents(state, log, [&view] {
        view.showNoticeLater(MessageOf(StreamlineMessage::UnreadableFilesSkipped));
    });
    LogLine(log, QStringLiteral("字体文件完成，开始装载任务\r\n"));
    StreamlineScanResult result = StreamlineScanResult::Loaded;
    if (state.categories.isEmpty()) {
        view.showMessage(MessageOf(StreamlineMessage::NothingToOffer));
        result = StreamlineScanResult::NothingToOffer;
    } else {
        *tree = BuildStreamlineTree(state.root, state.categories);
    }
    LogLine(log, QStringLiteral("装载任务完成\r\n"));
    CloseScanLog(log);
    return result;
}

}  // namespace tw
