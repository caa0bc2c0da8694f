// The scratch folder "temp147" at a target's root: emptying it, and relinking a folder to a
// reference folder through hard links staged beside the files they replace.
#pragma once

#include "platform/files.h"

#include <QLatin1String>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>

namespace tw {

// Bits of SweepScratch's result.
inline constexpr int kSweepRan = 1;
inline constexpr int kSweepLeftForRestart = 2;

// A link staged in a folder is named kStagedPrefix + tag. No component file carries this
// prefix: the relink and the sweep delete any name that does.
inline constexpr QLatin1String kStagedPrefix("$tarnwick-staged.");
bool IsStagedName(const QString& name);

// The relink journal, root + "temp147\" + kRelinkJournalName: one line per folder a store
// cleanup relinks, "+" + path below root before anything is staged in it and "-" + path once
// nothing staged is left there. It outlives a killed run: the sweep removes what is staged in
// the folders begun and not ended, and the next store cleanup knows which driver packages an
// earlier run relinked. A completed store cleanup deletes it.
inline constexpr QLatin1String kRelinkJournalName("$tarnwick-relink.journal");
// The largest journal that is read, far above what runs write (two short lines a folder).
inline constexpr uint64_t kMaxRelinkJournalBytes = uint64_t(256) << 20;

class RelinkJournal {
  public:
    RelinkJournal() = default;
    RelinkJournal(const RelinkJournal&) = delete;
    RelinkJournal& operator=(const RelinkJournal&) = delete;

    // Opens (or creates) the journal of root, which ends with "\", reading what earlier runs
    // recorded. False when it cannot be opened (no temp147) or read (larger than
    // kMaxRelinkJournalBytes: FileTooLarge).
    bool open(const QString& root);
    bool isOpen() const { return file_.isOpen(); }

    // Any thread; several folders are written at once. False when the lines could not be
    // written. Folders not below root are not recorded.
    bool begin(const QStringList& folders);
    bool end(const QStringList& folders);
    bool begin(const QString& folder) { return begin(QStringList(folder)); }
    bool end(const QString& folder) { return end(QStringList(folder)); }

    // True when an earlier run began relinking folder.
    bool relinkedBefore(const QString& folder) const;

    // Closes the journal and deletes it, unless a folder of this run was begun and not ended
    // (a staged name that could not be removed is left for the sweep).
    void finish();

  private:
    bool write(char mark, const QStringList& folders);

    QString root_;
    QString path_;
    platform::File file_;
    QSet<QString> earlier_;  // lower case, below root
    std::mutex mutex_;
    int open_ = 0;  // folders of this run begun and not ended
};

// Folders (below root, as recorded) that the journal of root shows begun and not ended, in
// the order they were begun. Lines that are no plain relative path are ignored.
QStringList UnfinishedRelinkFolders(const QString& root);

// Empties root + "temp147" (root ends with "\"): files are deleted, or replaced by a name of
// the empty anchor root + "rgf.bak" and deleted, or left for deletion at the next restart;
// subfolders are emptied and stay. The relink journal stays; staged names in the folders it
// shows unfinished are removed the same way first. Returns kSweepRan, with
// kSweepLeftForRestart when a file was left for the restart, or 0 when the anchor could not
// be created (nothing swept).
int SweepScratch(const QString& root);

// A reference folder tree read once for several RelinkFolder calls with the same reference:
// its listings and the identity of its files are kept. It must not change while it is used,
// and it is used by one thread at a time.
class RelinkReference {
  public:
    explicit RelinkReference(const QString& path);
    ~RelinkReference();
    RelinkReference(const RelinkReference&) = delete;
    RelinkReference& operator=(const RelinkReference&) = delete;

    const QString& path() const { return path_; }
    struct Node;
    Node& root() { return *root_; }

  private:
    QString path_;
    std::unique_ptr<Node> root_;
};

// Makes every file of reference's tree a hard link of the same relative path in target,
// replacing target's file of that name: each link is made in the folder of the file it
// replaces as kStagedPrefix + tag and renamed over it, so target's name always exists. Staged
// names already in a folder (of a killed run) are deleted first; staged names in reference
// are never linked. Files and folders that reference lacks stay as they are; subfolders that
// target lacks are skipped. True when every file was linked, or target is not a folder; false
// at the first file that could not be linked or moved into place, or when journal is given
// and target could not be recorded in it. target and reference have no trailing "\".
bool RelinkFolder(const QString& root, const QString& target, const QString& reference,
                  const QString& tag, RelinkJournal* journal = nullptr);
// The same with a reference tree read once for several calls. stagedLeft (when given) tells
// whether a staged name could not be taken away again after a failure; a caller that keeps
// the journal itself passes none.
bool RelinkFolder(const QString& root, const QString& target, RelinkReference& reference,
                  const QString& tag, RelinkJournal* journal = nullptr, bool* stagedLeft = nullptr);

}  // namespace tw
