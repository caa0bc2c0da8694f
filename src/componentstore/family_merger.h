// Merging the component versions a registry walk finds into families, on a thread of its own
// while the walk goes on. The walk fills batches and hands them over in its order; the
// families come out as if every version had been merged in that order on the walk's thread.
#pragma once

#include "componentstore/component_family.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tw {

// Versions of the walk: key names and identity data (up to its first comma) back to back,
// and where each ends.
struct VersionBatch {
    struct Entry {
        qsizetype nameEnd = 0;
        qsizetype identityEnd = 0;
        bool identityFound = false;
        int32_t flag = 0;
    };
    QString names;
    QByteArray identities;
    std::vector<Entry> entries;

    // Appends one version; without an identity the identity argument is ignored.
    void add(QStringView name, bool identityFound, QByteArrayView identity, int32_t flag);
};

// Versions a walk puts into one batch before it hands the batch over.
inline constexpr size_t kBatchVersions = 1024;

// Merges the batches into the family list, in their order, on a thread of its own (or in the
// caller's thread when no thread can be started). A full queue holds the caller back. Errors
// of the merging reach the caller at finish().
class FamilyMerger {
  public:
    explicit FamilyMerger(QList<ComponentFamily>& families);
    // Stops the merging without a word when the walk ends by an exception.
    ~FamilyMerger();
    FamilyMerger(const FamilyMerger&) = delete;
    FamilyMerger& operator=(const FamilyMerger&) = delete;

    // An empty batch to fill.
    std::unique_ptr<VersionBatch> batch();
    void add(std::unique_ptr<VersionBatch> batch);
    // Waits for the merging; rethrows what it failed with.
    void finish();

  private:
    void stop();
    void run();
    void recycle(std::unique_ptr<VersionBatch> batch);

    FamilyIndex families_;
    QString identity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<VersionBatch>> full_;
    std::vector<std::unique_ptr<VersionBatch>> spare_;
    bool finished_ = false;
    bool failed_ = false;
    std::exception_ptr error_;
    std::thread thread_;
};

}  // namespace tw
