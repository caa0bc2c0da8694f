/*
 * Moves family merging off the walk's thread through a bounded queue of batches. The walk takes an
 * empty batch, fills it and adds it; the worker pops batches in order, merges them and puts the
 * emptied ones back for reuse. One mutex guards the queue, the spares and the flags, and one
 * condition variable wakes both sides. The family list and the identity buffer need no lock, as a
 * single thread merges at a time. Only after finish() is the list complete.
 */
#include "componentstore/family_merger.h"

#include "componentstore/component_identity.h"

#include <system_error>
#include <utility>

namespace tw {

namespace {

constexpr size_t kBatchesWaiting = 4;

void MergeBatch(const VersionBatch& batch, FamilyIndex& families, QString* identity) {
    qsizetype nameAt = 0, identityAt = 0;
    for (const VersionBatch::Entry& e : batch.entries) {
        // Ends are running totals: names of 5 and 7 characters end at 5 and 12, so the second
        // slice starts at 5 with length 7.
        const QStringView name = QStringView(batch.names).sliced(nameAt, e.nameEnd - nameAt);
        if (e.identityFound)
            IdentityName(
                QByteArrayView(batch.identities).sliced(identityAt, e.identityEnd - identityAt),
                identity);
        else
            identity->clear();
        // Advanced before the split, so a rejected name does not shift the entries after it.
        nameAt = e.nameEnd;
        identityAt = e.identityEnd;
        if (const std::optional<ComponentNameFields> fields = SplitComponentName(name))
            families.insertOrMerge(*fields, *identity, e.flag);
    }
}

}  // namespace

void VersionBatch::add(QStringView name, bool identityFound, QByteArrayView identity,
                       int32_t flag) {
    // Appended as views: appending to an empty array would share instead of copying.
    names.append(name.constData(), name.size());
    if (identityFound) identities.append(identity);
    entries.push_back({names.size(), identities.size(), identityFound, flag});
}

FamilyMerger::FamilyMerger(QList<ComponentFamily>& families) : families_(families) {
    // On failure thread_ stays not joinable, which is how add() knows to merge by itself.
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
}

FamilyMerger::~FamilyMerger() {
    stop();
}

std::unique_ptr<VersionBatch> FamilyMerger::batch() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return std::make_unique<VersionBatch>();
    std::unique_ptr<VersionBatch> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
}

void FamilyMerger::add(std::unique_ptr<VersionBatch> batch) {
    if (!thread_.joinable()) {
        MergeBatch(*batch, families_, &identity_);
        recycle(std::move(batch));
        return;
    }
    std::unique_lock lock(mutex_);
    // Testing failed_ too keeps the walk from waiting forever on a worker that has ended.
    changed_.wait(lock, [&] { return full_.size() < kBatchesWaiting || failed_; });
    if (failed_) return;
    full_.push_back(std::move(batch));
    changed_.notify_all();
}

void FamilyMerger::finish() {
    stop();
    // No lock is needed, since stop() has joined the worker.
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void FamilyMerger::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void FamilyMerger::run() {
    try {
        for (;;) {
            std::unique_ptr<VersionBatch> next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !full_.empty() || finished_; });
                // Reached with an empty queue only once finished_ is set, so batches still waiting
                // are merged first.
                if (full_.empty()) return;
                next = std::move(full_.front());
                full_.pop_front();
            }
            // The slot is free before the merge starts, so the walk can queue another batch
            // meanwhile.
            changed_.notify_all();
            MergeBatch(*next, families_, &identity_);
            recycle(std::move(next));
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        error_ = std::current_exception();
        failed_ = true;
        changed_.notify_all();
    }
}

void FamilyMerger::recycle(std::unique_ptr<VersionBatch> batch) {
    batch->names.truncate(0);  // keeps the buffers for the next batch
    batch->identities.truncate(0);
    batch->entries.clear();
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(batch));
}

}  // namespace tw
