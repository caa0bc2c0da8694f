// The streamline scan: every manifest of a target's component store read into families,
// classified, and the tree measured, logged to Test.log at the target's root.
#pragma once

#include "platform/files.h"
#include "platform/open_folder.h"
#include "streamline/classification.h"
#include "streamline/streamline_tree.h"
#include "toolkit/messages.h"
#include "toolkit/progress.h"

#include <functional>
#include <optional>
#include <vector>

namespace tw {

// How the scan reaches its front end. showNoticeLater must not wait for the user: the scan
// goes on at once.
class StreamlineScanView : public ProgressListener, public MessageSink {
  public:
    virtual void showNoticeLater(const Message& message) = 0;
};

struct StreamlineTimings {
    int progressPause = 500;  // ms the full bar stays before it empties
};

enum class StreamlineScanResult {
    Loaded,          // the tree has categories
    NothingToOffer,  // "没有发现可以精简的项目！" was shown
    NoLog,           // Test.log could not be created ("无法创建日志文件。" shown)
    Cancelled,
};

// The whole scan on the calling thread: state's lists are refilled and *tree built from its
// categories.
StreamlineScanResult ScanManifests(StreamlineState& state, StreamlineScanView& view,
                                   QList<StreamlineTreeCategory>* tree,
                                   const StreamlineTimings& timings = {});

// The manifest files (no folders; a link counts as a file) of a WinSxS\Manifests folder in
// the order Windows lists a folder: names compared upper-cased.
platform::NameListing ListManifestFiles(const QString& manifestsFolder);

// The identity name of an abbreviated manifest, for the scan: empty when the file name has no
// "..", nothing when an abbreviated one cannot be read or named. Read up to its first
// <assemblyIdentity line only.
std::optional<QString> ManifestIdentity(const QString& manifestsFolder, const QString& fileName);
// The same for a manifest of the folder held open (OpenFolder::openFile).
std::optional<QString> ManifestIdentity(const platform::OpenFolder& manifests,
                                        QStringView fileName);

// What the manifests of a store give, in the order of their listing.
struct StoreManifests {
    struct Skipped {
        QString name;
        bool unsafeName = false;  // else abbreviated and not read or named
    };
    QList<ComponentFamily> families;  // each manifest's family merged (InsertOrMerge)
    std::vector<Skipped> skipped;     // manifests left out, in listing order
    bool stopped = false;             // step asked to stop
};

// Every manifest of a WinSxS\Manifests folder in listing order: its identity name
// (ManifestIdentity), its family merged into the list; a name that is not a component name
// (or of version 0.0) left out without a word. The files are read by parallel workers. step(n)
// is called when the (700 × n)-th file is reached, before it is read (n up to 35); when it
// returns false, the reading stops there.
StoreManifests ReadStoreManifests(const QString& manifestsFolder,
                                  const std::function<bool(int step)>& step);

}  // namespace tw
