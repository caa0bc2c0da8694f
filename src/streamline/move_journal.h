// The move journal of streamlining, root + "精简备份文件\" + kMoveJournalName: one line per
// name a relocation moves into the backup folder, "+" + the inode of what moves + " " + its
// path below root, appended and flushed to disk before the move is made. It is what the undo
// puts back: an entry whose backup path holds that same file (or folder, or link) is ours;
// anything else in the backup folder is left where it is.
#pragma once

#include <QByteArrayView>
#include <QLatin1String>
#include <QString>

#include "platform/files.h"

#include <cstdint>
#include <vector>

namespace tw {

inline constexpr QLatin1String kMoveJournalName("$tarnwick-moves.journal");

struct JournalMove {
    uint64_t inode = 0;
    QString relative;  // below root
    bool operator==(const JournalMove&) const = default;
};

// root + "精简备份文件\$tarnwick-moves.journal"
QString MoveJournalPath(const QString& root);

class MoveJournal {
  public:
    explicit MoveJournal(const QString& root);
    MoveJournal(const MoveJournal&) = delete;
    MoveJournal& operator=(const MoveJournal&) = delete;

    // Appends the moves and flushes them to disk (creating the backup folder and the journal
    // the first time). False when that failed: then none of them may be made.
    bool record(const std::vector<JournalMove>& moves);

  private:
    bool open();

    const QString root_;
    platform::File file_;
};

// The moves a journal's text lists, in order: whole lines only (what follows the last line end
// is a line cut short by a kill), lines that are no move of a plain path below root left out.
std::vector<JournalMove> ParseMoveJournal(QByteArrayView text);

// The moves root's journal lists. True with none when there is no journal; false when it
// cannot be read (not a regular file, or far too large for one).
bool ReadMoveJournal(const QString& root, std::vector<JournalMove>* moves);

// Replaces root's journal by one that lists exactly moves (a new file flushed and renamed over
// it, so a kill leaves the old one or the new one), or deletes it when moves is empty.
bool RewriteMoveJournal(const QString& root, const std::vector<JournalMove>& moves);

}  // namespace tw
