// Which version of each component is kept, and which families have superseded versions.
#pragma once

#include "componentstore/component_family.h"
#include "toolkit/progress.h"

#include <QList>
#include <QString>

namespace tw {

// Build-revision of ten characters whose revision begins with 2 ("7601.21234").
bool IsLdrVersion(const QString& buildRevision);
// Build-revision of ten characters with a five-digit build ("10240.1234"); a family holding
// one is never cleaned.
bool IsExcludedVersionForm(const QString& buildRevision);

// Sets activeCount (versions without a "Removed" mark) and keepIndex, and returns whether the
// family has more than one active version. Kept is the last GDR version in list order, or the
// last version when there is none; "Removed" marks do not move it.
bool CountActive(ComponentFamily& family);

// Removes from the list every family with nothing to clean: a single version, a version of
// the excluded form, or at most one active version. Sends about 35 Item events of the scan.
// False, with the list emptied, when an answer cancelled the filtering.
// The advanced settings' retention choice is not read: every family keeps its newest GDR
// version.
bool FilterFamilies(QList<ComponentFamily>& list, ProgressListener& progress);

}  // namespace tw
