#include "streamline/manifest_scan.h"

#include "platform/files.h"
#include "streamline/inf_version.h"
#include "streamline/streamline_messages.h"
#include "streamline/text_lines.h"
#include "toolkit/scan_log.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tw {

namespace {

constexpr int kFilesPerStep = 700;
constexpr int kSteps = 35;

bool Cancelled(ProgressListener& listener, const ProgressEvent& event) {
    return listener.onProgress(event) == ProgressAnswer::Cancel;
}

// A build-revision of a five-digit build and a four-digit revision: a private build.
bool IsPrivateBuild(const QString& buildRevision) {
    return buildRevision.size() == 10 && buildRevision[5] == u'.';
}

}  // namespace

std::vector<platform::FindEntry> ListManifestFiles(const QString& manifestsFolder) {
    std::vector<platform::FindEntry> entries;
    platform::FindFiles(manifestsFolder + QStringLiteral("\\*.manifest"), &entries);
    // Each name upper-cased once.
    std::vector<std::pair<QString, size_t>> order;
    order.reserve(entries.size());
    // A link is listed as the file it names, which cannot be opened.
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].isFolder()) order.emplace_back(entries[i].name.toUpper(), i);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<platform::FindEntry> files;
    files.reserve(order.size());
    for (const auto& [upper, index] : order) files.push_back(std::move(entries[index]));
    return files;
}

std::optional<QString> ManifestIdentity(const QString& manifestsFolder, const QString& fileName) {
    if (!fileName.contains(QLatin1String(".."))) return QString();
    IdentityNameReader reader;
    if (!ForEachTextLine(manifestsFolder + u'\\' + fileName,
                         [&reader](const QString& line) { return reader.feed(line); }))
        return std::nullopt;
    const std::optional<QString>& identity = reader.result();
    if (identity && identity->isEmpty()) return std::nullopt;
    return identity;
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
    state.categories.clear();
    state.pool.clear();
    state.drivers.clear();
    state.chosen.clear();

    if (Cancelled(view, ProgressEvent::begin(ProgressStage::Streamline, kSteps + 1))) {
        CloseScanLog(log);
        return StreamlineScanResult::Cancelled;
    }
    const QString manifests = state.root + QStringLiteral("Windows\\WinSxS\\Manifests");
    int count = 0, steps = 0;
    for (const platform::FindEntry& entry : ListManifestFiles(manifests)) {
        if (++count == kFilesPerStep) {
            count = 0;
            if (steps < kSteps && Cancelled(view, ProgressEvent::item(ProgressStage::Streamline,
                                                                      ++steps, kSteps + 1))) {
                CloseScanLog(log);
                return StreamlineScanResult::Cancelled;
            }
        }
        const std::optional<QString> identity = ManifestIdentity(manifests, entry.name);
        if (!identity) {
            LogLine(log, entry.name + QStringLiteral("\r\n"));
            continue;
        }
        std::optional<ComponentFamily> family = ParseComponentName(entry.name, *identity);
        if (!family) continue;
        // Its folder and manifest names come from the host's listing: none may leave its folder.
        if (!IsSafePathComponent(family->FolderName(0))) {
            LogLine(log,
                    QStringLiteral("跳过不安全的组件名称：") + entry.name + QStringLiteral("\r\n"));
            continue;
        }
        InsertOrMerge(state.pool, *family);
    }
    for (qsizetype i = state.pool.size() - 1; i >= 0; --i) {
        const ComponentFamily& family = state.pool[i];
        const bool privateBuild =
            std::any_of(family.buildRevisions.begin(), family.buildRevisions.end(), IsPrivateBuild);
        if (privateBuild || family.IsHashedName()) RemoveFamilyAt(state.pool, i);
    }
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
