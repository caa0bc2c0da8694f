// Moving chosen component families into the streamline backup folder "精简备份文件" at the
// target's root, every name of every file included: a name at root + p goes to
// root + "精简备份文件\" + p. Nothing is deleted; every move is one rename, recorded in the
// move journal (move_journal.h) before it is made, so a run stopped at any moment leaves each
// name either at its place or in the backup folder, and the journal says which it moved.
#pragma once

#include "streamline/classification.h"
#include "streamline/move_journal.h"
#include "streamline/move_targets.h"
#include "streamline/streamline_undo.h"
#include "toolkit/hard_link_index.h"
#include "toolkit/progress.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tw {

// "精简备份文件"
QString StreamlineBackupFolderName();

// The driver files and the families of a choice. checked(c, g, f) tells whether member f of
// group g of category c is checked. Driver families also bring their INF, PNF and SYS files
// and the pool families whose names begin with theirs (which leave the pool).
void CollectChoice(StreamlineState& state,
                   const std::function<bool(qsizetype, qsizetype, qsizetype)>& checked);

// True when every component of a relative path may be one component of a path (and none
// holds a control character).
bool IsSafeRelativePath(const QString& relative);

enum class RelocationOutcome {
    AllDone,          // chosen is empty
    FamiliesLeft,     // the pass stopped; chosen holds what is left
    DriverFileFailed  // a driver file could not be moved; no family was moved
};

// What a relocation met besides its outcome.
struct RelocationReport {
    QStringList skipped;  // the texts of the names skipped or refused, in order
    // The backup path of another file that already had a name a move needed: that move was
    // refused (nothing is replaced) and the pass stopped there. Empty when none.
    QString blocked;
    bool journalFailed = false;  // the move journal could not be written: the pass stopped
    int toolListings = 0;        // files whose names the index could not give (fsutil ran)
};

// The moves of one target. Names that would lead outside the root (a separator, "." or
// "..") and links listed outside the root are skipped; each skip is reported as a status
// text to progress and kept in skipped(). The names of a file come from one index of the
// volume built at the first file (ListHardLinks, with its ownership attempt, only for a file
// the index cannot answer for). Moves are planned ahead and made in batches, each recorded in
// the journal and flushed before any move of it is made; what the user sees (progress steps,
// skips, the order of the moves) comes in the order the moves are made.
class Relocation {
  public:
    Relocation(const QString& root, ProgressListener& progress);
    ~Relocation();

    // Moves root + relative (a file, a link or a whole folder) into the backup folder. A
    // missing source counts as moved. A name already in the backup folder is replaced only
    // when it is the same file. When every attempt fails the move is scheduled for the next
    // restart and the result is false.
    bool MoveToBackup(const QString& relative);
    // For every file below folder (a full path), moves each of its other names into the
    // backup folder; names in the component store or already in the backup stay.
    bool MoveLinksOut(const QString& folder);

    // The relocation pass (RelocateChosen).
    RelocationOutcome relocate(StreamlineState& state);

    const QStringList& skipped() const { return report_.skipped; }
    const RelocationReport& report() const { return report_; }

  private:
    enum class Step { Move, Status, Stop, Item, Done };
    struct Action {
        Step step;
        QString text;  // Move: the path below root; Status: the text
        uint64_t inode = 0;
        uint64_t done = 0, total = 0;
        qsizetype family = -1;
    };

    // Planning: actions queued in the order they are to happen.
    bool planMove(const QString& relative);  // false: refused (the pass stops there)
    bool planLinksOut(const QString& folder);
    void queue(Action action);
    void queueStatus(const QString& text) { queue({Step::Status, text}); }
    void queueStop() { queue({Step::Stop, {}}); }
    // Carrying out: the queued moves journaled, then every action in order. False once the
    // pass has stopped (a failed move, a refusal, a Cancel, the journal).
    bool flush();
    bool flushWhenFull();
    bool run(const Action& action);
    bool moveNow(const QString& relative);

    void skip(const QString& text);
    // The link's path below the root, or nothing when it lies outside.
    std::optional<QString> belowRoot(const QString& link) const;
    HardLinkIndex* index(const QString& folder);

    const QString root_;
    ProgressListener& progress_;
    MoveJournal journal_;
    MoveTargets targets_;
    std::unique_ptr<HardLinkIndex> index_;
    bool indexTried_ = false;
    std::vector<Action> queue_;
    size_t queuedMoves_ = 0;
    bool stopped_ = false;
    QList<ComponentFamily>* chosen_ = nullptr;
    RelocationReport report_;
};

// The relocation pass over state.driverFiles and state.chosen (from its last family to its
// first); a family leaves chosen once every version of it has moved. A Cancel answer stops
// the pass as a failure does.
RelocationOutcome RelocateChosen(StreamlineState& state, ProgressListener& progress,
                                 RelocationReport* report = nullptr);

}  // namespace tw
