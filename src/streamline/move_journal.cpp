/*
 * Keeps a text file in the backup folder of a target that lists moved files, one "+inode path"
 * line for each. MoveJournal appends lines and flushes them, ReadMoveJournal reads them back, and
 * RewriteMoveJournal puts a new list in place of the old one or deletes the file when the list is
 * empty. Relative paths are checked both when written and when parsed.
 */
#include "streamline/move_journal.h"

#include "platform/paths.h"
#include "streamline/relocation.h"

#include <sys/stat.h>

namespace tw {

namespace fs = tw::platform;

namespace {

// A journal holds one short line per move; anything far larger is no journal of ours.
constexpr int64_t kMaxJournalBytes = int64_t(256) << 20;

// What stands at path: nothing (true, *exists false), a regular file (true), or anything else.
bool NothingOrRegularFile(const QString& path, bool* exists) {
    fs::BeneathPath at;
    if (!fs::ResolveBeneath(path, &at)) return false;
    *exists = at.stat.exists();
    return !*exists || S_ISREG(at.stat.st.st_mode);
}

// Asks the open descriptor, not the path, so the answer holds for the file actually opened even if
// the path has changed since it was checked.
bool IsRegularOpenFile(const fs::File& file) {
    struct stat st;
    return ::fstat(file.fd(), &st) == 0 && S_ISREG(st.st_mode);
}

QByteArray LinesOf(const std::vector<JournalMove>& moves, bool* ok) {
    QByteArray lines;
    *ok = true;
    for (const JournalMove& move : moves) {
        // One unsafe path fails the whole batch: both callers then write none of its lines.
        if (!IsSafeRelativePath(move.relative)) *ok = false;
        lines +=
            '+' + QByteArray::number(quint64(move.inode)) + ' ' + move.relative.toUtf8() + '\n';
    }
    return lines;
}

}  // namespace

QString MoveJournalPath(const QString& root) {
    return root + StreamlineBackupFolderName() + u'\\' + kMoveJournalName;
}

MoveJournal::MoveJournal(const QString& root) : root_(root) {}

bool MoveJournal::open() {
    const QString backup = root_ + StreamlineBackupFolderName();
    if (!fs::IsDirectory(backup) && !fs::CreateDirectory(backup)) return false;
    const QString path = MoveJournalPath(root_);
    bool exists = false;
    if (!NothingOrRegularFile(path, &exists)) return false;
    if (!file_.open(path, fs::OpenMode::OpenAlways, true)) return false;
    const int64_t size = file_.size();
    bool ok = IsRegularOpenFile(file_) && size >= 0;
    // A line cut short by a kill gets its own line end.
    if (ok && size > 0) {
        // Otherwise the next recorded move would run on from the fragment as one line. Reading the
        // last byte leaves the position at the end, where the line end is written.
        char last = 0;
        ok = file_.seek(size - 1) && file_.read(&last, 1) == 1 &&
             (last == '\n' || file_.write(QByteArray("\n")));
    }
    if (!ok) file_.close();
    return ok;
}

bool MoveJournal::record(const std::vector<JournalMove>& moves) {
    if (moves.empty()) return true;
    bool ok = false;
    const QByteArray lines = LinesOf(moves, &ok);
    if (!ok) return false;
    // The file is opened at the first batch that has moves and stays open for later ones.
    if (!file_.isOpen() && !open()) return false;
    return file_.seek(file_.size()) && file_.write(lines) && file_.flush();
}

std::vector<JournalMove> ParseMoveJournal(QByteArrayView text) {
    std::vector<JournalMove> moves;
    // Text after the last line end is not parsed, so an unfinished final line is ignored.
    for (qsizetype start = 0, end; (end = text.indexOf('\n', start)) >= 0; start = end + 1) {
        const QByteArrayView line = text.sliced(start, end - start);
        if (line.size() < 4 || line[0] != '+') continue;
        // Splits at the first space, so the path may hold spaces: "+42 a b.sys" gives inode 42 and
        // "a b.sys". A space before index 2 would leave no digit for the inode.
        const qsizetype space = line.indexOf(' ');
        if (space < 2) continue;
        bool number = false;
        const uint64_t inode = line.sliced(1, space - 1).toULongLong(&number);
        const QString relative = QString::fromUtf8(line.sliced(space + 1));
        if (!number || !IsSafeRelativePath(relative)) continue;
        moves.push_back({inode, relative});
    }
    return moves;
}

bool ReadMoveJournal(const QString& root, std::vector<JournalMove>* moves) {
    moves->clear();
    const QString path = MoveJournalPath(root);
    bool exists = false;
    if (!NothingOrRegularFile(path, &exists)) return false;
    // A missing journal is an empty list, not a failure.
    if (!exists) return true;
    fs::File file;
    if (!file.open(path, fs::OpenMode::OpenExisting, false) || !IsRegularOpenFile(file) ||
        file.size() > kMaxJournalBytes)
        return false;
    *moves = ParseMoveJournal(file.readAll());
    return true;
}

bool RewriteMoveJournal(const QString& root, const std::vector<JournalMove>& moves) {
    const QString path = MoveJournalPath(root);
    const QString fresh = path + QStringLiteral(".new");
    bool exists = false;
    // A file left by an interrupted rewrite would make CreateNew fail below.
    if (NothingOrRegularFile(fresh, &exists) && exists) fs::DeleteFile(fresh);
    if (moves.empty()) {
        if (!NothingOrRegularFile(path, &exists)) return false;
        return !exists || fs::DeleteFile(path);
    }
    bool ok = false;
    const QByteArray lines = LinesOf(moves, &ok);
    if (!ok) return false;
    {
        fs::File file;
        if (!file.open(fresh, fs::OpenMode::CreateNew, true)) return false;
        ok = file.write(lines) && file.flush();
    }
    // The old journal keeps its name until the complete, flushed list replaces it; on failure the
    // new file alone is deleted.
    if (ok && fs::MoveFile(fresh, path, fs::kMoveReplaceExisting)) return true;
    fs::DeleteFile(fresh);
    return false;
}

}  // namespace tw
