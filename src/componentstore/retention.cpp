/*
 * Reduces the scanned families to those with more than one active version, choosing in each the
 * version to keep. Version forms are told apart purely by length and the character at index 5.
 */
#include "componentstore/retention.h"

#include <algorithm>

namespace tw {

namespace {

constexpr qsizetype kVersionFormLength = 10;
constexpr qsizetype kFormMarkIndex = 5;

bool HasExcludedVersion(const ComponentFamily& family) {
    return std::any_of(family.buildRevisions.begin(), family.buildRevisions.end(),
                       IsExcludedVersionForm);
}

}  // namespace

bool IsLdrVersion(const QString& buildRevision) {
    // "7601.21234" has ten characters with '2' at index 5, so it matches.
    return buildRevision.size() == kVersionFormLength &&
           buildRevision[kFormMarkIndex] == QLatin1Char('2');
}

bool IsExcludedVersionForm(const QString& buildRevision) {
    return buildRevision.size() == kVersionFormLength &&
           buildRevision[kFormMarkIndex] == QLatin1Char('.');
}

bool CountActive(ComponentFamily& family) {
    const qsizetype count = family.buildRevisions.size();
    family.keepIndex = -1;
    family.activeCount = static_cast<int32_t>(count);
    for (qsizetype i = 0; i < count; ++i) {
        if (!IsLdrVersion(family.buildRevisions[i])) family.keepIndex = i;
        if (family.versionFlags.value(i, 0) != 0) --family.activeCount;
    }
    // Reached when each version is LDR: the last one is kept, and an empty family stays at -1.
    if (family.keepIndex == -1) family.keepIndex = count - 1;
    return family.activeCount > 1;
}

bool FilterFamilies(QList<ComponentFamily>& list, ProgressListener& progress) {
    // 350 families give step 9 and 39 progress steps (indices 0 to 342); below 70 it is 1, which
    // also prevents division by zero.
    const qsizetype step = std::max<qsizetype>(list.size() / 35 - 1, 1);
    ItemProgress items(progress, ProgressStage::Scan,
                       list.isEmpty() ? 0 : uint64_t((list.size() - 1) / step + 1));
    for (qsizetype i = list.size() - 1; i >= 0; --i) {
        if (i % step == 0 && !items.step()) {
            list.clear();  // a half-filtered list is no result
            return false;
        }
        ComponentFamily& family = list[i];
        // CountActive runs last and fills keepIndex and activeCount for each family that stays.
        if (family.buildRevisions.size() == 1 || HasExcludedVersion(family) || !CountActive(family))
            RemoveFamilyAt(list, i);
    }
    return true;
}

}  // namespace tw
