#include "componentstore/relink.h"

#include "componentstore/component_family.h"
#include "platform/files.h"
#include "toolkit/command_runner.h"
#include "toolkit/forced_removal.h"

#include <QStringList>
#include <QtGlobal>

#include <vector>

namespace tw {

namespace fs = tw::platform;

namespace {

const QChar kBackslash = QLatin1Char('\\');

QString ScratchFolder(const QString& root) {
    return root + QStringLiteral("temp147");
}

QString JournalPath(const QString& root) {
    return ScratchFolder(root) + kBackslash + kRelinkJournalName;
}

// A journal line names a folder below root by plain components only.
bool IsPlainRelativePath(const QString& path) {
    if (path.isEmpty()) return false;
    for (const QString& part : path.split(kBackslash))
        if (!IsSafePathComponent(part)) return false;
    return true;
}

// Commands 2 and 5: ownership and full control of path and everything below it.
void TakeOverTree(const QString& path) {
    TakeOwnTree(path);
    GrantEveryoneTree(path);
}

// Deletes a staged name. Its data is another file's (the reference's): a read-only attribute
// that stops the deletion is lifted for it and, when that file's name is known, set back.
bool Gone() {
    return fs::LastError() == fs::Error::FileNotFound || fs::LastError() == fs::Error::PathNotFound;
}

bool DeleteStaged(const QString& staged, const QString& dataName = QString()) {
    if (fs::DeleteFile(staged) || Gone()) return true;
    const uint32_t attributes = fs::GetFileAttributes(staged);
    if (attributes == fs::kInvalidAttributes) return Gone();
    if (!(attributes & fs::kAttrReadOnly)) return false;
    fs::SetFileAttributes(staged, attributes & ~fs::kAttrReadOnly);
    const bool deleted = fs::DeleteFile(staged);
    if (!dataName.isEmpty()) fs::SetFileAttributes(dataName, attributes);
    return deleted;
}

// Deletes what a killed run left staged in folder. True when nothing staged is left.
bool DeleteStagedNames(const QString& folder) {
    QStringList names;
    fs::ForEachEntry(folder, kStagedPrefix + QLatin1Char('*'), [&](const fs::FindEntry& entry) {
        if (!entry.isFolder() && IsSafePathComponent(entry.name)) names.append(entry.name);
        return true;
    });
    bool clean = true;
    for (const QString& name : names) clean &= DeleteStaged(folder + kBackslash + name);
    return clean;
}

// The staged name may exist after a failed delete or a move over a name of the same file
// (a rename between two names of one file leaves both); it holds no data of its own.
bool LinkStaged(const QString& staged, const QString& existing) {
    if (fs::CreateHardLink(staged, existing)) return true;
    if (fs::LastError() != fs::Error::AlreadyExists) return false;
    return DeleteStaged(staged, existing) && fs::CreateHardLink(staged, existing);
}

// The link is made in the target's folder: what stops it is either the reference file or
// that folder.
bool LinkBeside(const QString& staged, const QString& existing, const QString& reference,
                const QString& target) {
    if (LinkStaged(staged, existing)) return true;
    fs::SetFileAttributes(reference, 0);
    if (LinkStaged(staged, existing)) return true;
    TakeOverTree(reference);
    if (LinkStaged(staged, existing)) return true;
    TakeOverTree(target);
    return LinkStaged(staged, existing);
}

bool MoveIntoPlace(const QString& staged, const QString& destination, const QString& target) {
    if (fs::MoveFile(staged, destination, fs::kMoveReplaceExisting)) return true;
    if (fs::MoveFile(staged, destination, fs::kMoveReplaceExisting)) return true;
    TakeOverTree(target);
    if (fs::MoveFile(staged, destination, fs::kMoveReplaceExisting)) return true;
    fs::SetFileAttributes(staged, 0);
    fs::SetFileAttributes(destination, 0);
    return fs::MoveFile(staged, destination, fs::kMoveReplaceExisting);
}

enum class Outcome { Linked, Failed, FailedStagedLeft };

// target is a folder.
Outcome RelinkTree(const QString& target, const QString& reference, const QString& tag) {
    std::vector<fs::FindEntry> entries;
    if (!fs::FindFiles(reference + QStringLiteral("\\*"), &entries)) return Outcome::Linked;
    if (!DeleteStagedNames(target)) return Outcome::FailedStagedLeft;
    const QString staged = target + kBackslash + kStagedPrefix + tag;
    for (const fs::FindEntry& entry : entries) {
        // A host name holding '\' is no Windows name: it would address another path.
        if (!IsSafePathComponent(entry.name)) {
            qWarning("relinking skips the unusable name %s", qUtf8Printable(entry.name));
            continue;
        }
        if (IsStagedName(entry.name)) continue;
        const QString t = target + kBackslash + entry.name;
        const QString r = reference + kBackslash + entry.name;
        if (entry.isFolder()) {
            if (!fs::IsDirectory(t)) continue;
            const Outcome inner = RelinkTree(t, r, tag);
            if (inner != Outcome::Linked) return inner;
            continue;
        }
        // Files, and links as links.
        if (!LinkBeside(staged, r, reference, target)) {
            return fs::PathExists(staged) && !DeleteStaged(staged, r) ? Outcome::FailedStagedLeft
                                                                      : Outcome::Failed;
        }
        if (!MoveIntoPlace(staged, t, target))
            return DeleteStaged(staged, r) ? Outcome::Failed : Outcome::FailedStagedLeft;
    }
    return Outcome::Linked;
}

// Deletes one file of the scratch folder; true when it is gone or its data lost the name.
bool DeleteScratchFile(const QString& file, const QString& anchor, const QString& second,
                       bool link) {
    if (link ? (fs::RemoveDirectory(file) || fs::DeleteFile(file)) : fs::DeleteFile(file))
        return true;
    if (fs::CreateHardLink(second, anchor) &&
        fs::MoveFile(second, file, fs::kMoveReplaceExisting)) {
        fs::DeleteFile(file);
        return true;
    }
    fs::DeleteFile(second);
    fs::MoveFile(file, QString(), fs::kMoveDelayUntilReboot);
    return false;
}

// Staged names anywhere below folder.
void SweepStagedTree(const QString& folder, const QString& anchor, const QString& second,
                     int* result) {
    std::vector<fs::FindEntry> entries;
    if (!fs::FindFiles(folder + QStringLiteral("\\*"), &entries)) return;
    for (const fs::FindEntry& entry : entries) {
        if (!IsSafePathComponent(entry.name)) continue;
        const QString path = folder + kBackslash + entry.name;
        if (entry.isFolder()) {
            SweepStagedTree(path, anchor, second, result);
        } else if (IsStagedName(entry.name) && !DeleteStaged(path) &&
                   !DeleteScratchFile(path, anchor, second, entry.kind == fs::EntryKind::Link)) {
            *result |= kSweepLeftForRestart;
        }
    }
}

}  // namespace

bool IsStagedName(const QString& name) {
    return name.startsWith(kStagedPrefix, Qt::CaseInsensitive);
}

bool RelinkJournal::open(const QString& root) {
    root_ = root;
    path_ = JournalPath(root);
    earlier_.clear();
    open_ = 0;
    if (!file_.open(path_, fs::OpenMode::OpenAlways, true)) return false;
    const QByteArray text = file_.readAll();
    for (const QByteArray& line : text.split('\n'))
        if (line.size() > 1 && line[0] == '+') {
            const QString folder = QString::fromUtf8(line.mid(1));
            if (IsPlainRelativePath(folder)) earlier_.insert(folder.toLower());
        }
    // A line cut short by a kill gets its own line end.
    if (!text.isEmpty() && !text.endsWith('\n') && !file_.write(QByteArray("\n"))) {
        file_.close();
        return false;
    }
    return true;
}

bool RelinkJournal::write(char mark, const QString& folder) {
    if (!file_.isOpen()) return false;
    if (!folder.startsWith(root_, Qt::CaseInsensitive)) return true;
    const QByteArray line = mark + folder.mid(root_.size()).toUtf8() + '\n';
    std::lock_guard lock(mutex_);
    if (!file_.write(line)) return false;
    open_ += mark == '+' ? 1 : -1;
    return true;
}

bool RelinkJournal::begin(const QString& folder) {
    return write('+', folder);
}

bool RelinkJournal::end(const QString& folder) {
    return write('-', folder);
}

bool RelinkJournal::relinkedBefore(const QString& folder) const {
    return folder.startsWith(root_, Qt::CaseInsensitive) &&
           earlier_.contains(folder.mid(root_.size()).toLower());
}

void RelinkJournal::finish() {
    if (!file_.isOpen()) return;
    file_.close();
    if (open_ == 0) fs::DeleteFile(path_);
}

QStringList UnfinishedRelinkFolders(const QString& root) {
    QByteArray text;
    if (!fs::ReadWholeFile(JournalPath(root), &text)) return {};
    QStringList begun;
    for (const QByteArray& line : text.split('\n')) {
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) continue;
        const QString folder = QString::fromUtf8(line.mid(1));
        if (!IsPlainRelativePath(folder)) continue;
        if (line[0] == '+') {
            begun.append(folder);
        } else {
            const qsizetype at = begun.lastIndexOf(folder);
            if (at >= 0) begun.removeAt(at);
        }
    }
    begun.removeDuplicates();
    return begun;
}

int SweepScratch(const QString& root) {
    const QString anchor = root + QStringLiteral("rgf.bak");
    const QString second = root + QStringLiteral("rgf.bak2");
    {
        fs::File file;
        if (!file.open(anchor, fs::OpenMode::CreateAlways, true)) return 0;
        fs::DeleteFile(second);
    }
    int result = kSweepRan;
    for (const QString& folder : UnfinishedRelinkFolders(root))
        SweepStagedTree(root + folder, anchor, second, &result);
    const QString scratch = ScratchFolder(root);
    std::vector<fs::FindEntry> entries;
    fs::FindFiles(scratch + QStringLiteral("\\*"), &entries);
    for (const fs::FindEntry& entry : entries) {
        if (!IsSafePathComponent(entry.name)) continue;
        const QString path = scratch + kBackslash + entry.name;
        if (entry.isFolder()) {
            EmptyFolderTree(path);
            continue;
        }
        // The journal is the next store cleanup's.
        if (entry.name == kRelinkJournalName) continue;
        if (!DeleteScratchFile(path, anchor, second, entry.kind == fs::EntryKind::Link))
            result |= kSweepLeftForRestart;
    }
    fs::DeleteFile(anchor);
    return result;
}

bool RelinkFolder(const QString& /*root*/, const QString& target, const QString& reference,
                  const QString& tag, RelinkJournal* journal) {
    // No file-system redirection to switch off on this platform.
    if (!IsSafePathComponent(kStagedPrefix + tag)) return false;
    if (!fs::IsDirectory(target)) return true;
    if (journal && !journal->begin(target)) return false;
    const Outcome outcome = RelinkTree(target, reference, tag);
    if (journal && outcome != Outcome::FailedStagedLeft) journal->end(target);
    return outcome == Outcome::Linked;
}

}  // namespace tw
