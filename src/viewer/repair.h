// Update repair: the component versions of an installation source that differ from the
// target's are set aside into a time-stamped folder under the source's "LDR_File_BackUp".
// Nothing is deleted.
#pragma once

#include "componentstore/component_family.h"
#include "toolkit/messages.h"
#include "toolkit/progress.h"

#include <QDateTime>
#include <QList>
#include <QString>

namespace tw {

// How the repair reaches its front end.
class RepairView : public ProgressListener, public MessageSink {};

// The source may be repaired from: source + "Windows" is a folder and the source text is not
// the target's (compared case-sensitively).
bool IsRepairSource(const QString& targetRoot, const QString& source);

// Every family of root's manifest files; abbreviated names get their identity name from the
// file, and a file that cannot be read or named is skipped (its path a status text to
// progress and in skipped). One progress step per 700 files, at most 35.
QList<ComponentFamily> ReadManifestFamilies(const QString& root, ProgressListener& progress,
                                            QStringList* skipped = nullptr);

// Same culture, arch, major.minor, identity name and name, and the same build-revisions in
// the same order.
bool SameFamilyVersions(const ComponentFamily& a, const ComponentFamily& b);

// The source families that the target also has with another set of versions.
QList<ComponentFamily> DifferingFamilies(QList<ComponentFamily> source,
                                         const QList<ComponentFamily>& target);

// source + "LDR_File_BackUp\2014年-1月-5日 9点 5分\" for that time.
QString RepairBackupFolder(const QString& source, const QDateTime& time);

struct RepairMove {
    QString family;
    QString version;   // build-revision
    QString folder;    // the version folder's name when it moved, else empty
    QString manifest;  // the manifest's name when it moved, else empty
};

// Creates the backup folders and moves every version folder and manifest of families (from
// the last family to the first) into them. A destination already there is replaced only by
// the same file; another one blocks the move, and a box names it (a blocked folder leaves its
// version's manifest in place, as a folder that cannot be moved does). False when a folder
// could not be created (its box shown).
bool MoveAsideFamilies(const QList<ComponentFamily>& families, const QString& source,
                       const QString& backupFolder, RepairView& view,
                       QList<RepairMove>* moved = nullptr, QStringList* skipped = nullptr);

struct RepairResult {
    QString backupFolder;
    QList<RepairMove> moved;
    QStringList skipped;  // manifests not read or named, moves another entry blocked
};

// The repair task: both lists read and compared, the differing source families moved aside,
// then "操作完成！" (also after a folder could not be created).
RepairResult RunRepair(const QString& targetRoot, const QString& source, RepairView& view,
                       const QDateTime& time = QDateTime::currentDateTime());

}  // namespace tw
