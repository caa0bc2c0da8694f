#include "componentstore/relink.h"

#include "componentstore/component_family.h"
#include "platform/files.h"
#include "platform/link_folder.h"
#include "toolkit/command_runner.h"
#include "toolkit/forced_removal.h"

#include <QHash>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <optional>
#include <vector>

namespace tw {

namespace fs = tw::platform;

struct RelinkReference::Node {
    bool tried = false;
    bool open = false;
    fs::LinkFolder folder;
    QHash<QString, std::shared_ptr<Node>> subfolders;
    QHash<QString, std::optional<fs::LinkFolder::Identity>> identities;

    bool openAt(const QString& path) {
        if (!tried) open = folder.open(path);
        tried = true;
        return open;
    }
    // The subfolder name of an open node; null when it cannot be opened.
    Node* subfolder(const QString& name) {
        std::shared_ptr<Node>& sub = subfolders[name];
        if (!sub) {
            sub = std::make_shared<Node>();
            sub->tried = true;
            sub->open = sub->folder.open(folder, name);
        }
        return sub->open ? sub.get() : nullptr;
    }
    std::optional<fs::LinkFolder::Identity> identity(const QString& name) {
        auto it = identities.find(name);
        if (it == identities.end()) it = identities.insert(name, folder.identity(name));
        return *it;
    }
};

RelinkReference::RelinkReference(const QString& path)
    : path_(path), root_(std::make_unique<Node>()) {}

RelinkReference::~RelinkReference() = default;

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

bool Gone() {
    return fs::LastError() == fs::Error::FileNotFound || fs::LastError() == fs::Error::PathNotFound;
}

// Deletes a staged name. Its data is another file's (the reference's): a read-only attribute
// that stops the deletion is lifted for it and, when that file's name is known, set back.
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
bool DeleteStagedNames(fs::LinkFolder& folder) {
    QStringList names;
    for (const fs::LinkFolder::Entry& entry : folder.entries())
        if (!entry.isFolder() && IsStagedName(entry.name) && IsSafePathComponent(entry.name))
            names.append(entry.name);
    bool clean = true;
    for (const QString& name : names) {
        if (DeleteStaged(folder.pathOf(name))) {
            folder.forget(name);
        } else {
            clean = false;
        }
    }
    return clean;
}

// The staged name may exist after a failed delete or a move over a name of the same file
// (a rename between two names of one file leaves both); it holds no data of its own.
bool LinkStaged(fs::LinkFolder& folder, const QString& staged, const fs::LinkFolder& reference,
                const QString& name) {
    if (folder.createHardLink(staged, reference, name)) return true;
    if (fs::LastError() != fs::Error::AlreadyExists) return false;
    if (!DeleteStaged(folder.pathOf(staged), reference.pathOf(name))) return false;
    folder.forget(staged);
    return folder.createHardLink(staged, reference, name);
}

// The link is made in the target's folder: what stops it is either the reference file or
// that folder.
bool LinkBeside(fs::LinkFolder& folder, const QString& staged, const fs::LinkFolder& reference,
                const QString& name) {
    if (LinkStaged(folder, staged, reference, name)) return true;
    fs::SetFileAttributes(reference.path(), 0);
    if (LinkStaged(folder, staged, reference, name)) return true;
    TakeOverTree(reference.path());
    if (LinkStaged(folder, staged, reference, name)) return true;
    TakeOverTree(folder.path());
    return LinkStaged(folder, staged, reference, name);
}

// staged is a link of the file whose identity is given (when it could be read).
bool MoveIntoPlace(fs::LinkFolder& folder, const QString& staged, const QString& name,
                   std::optional<fs::LinkFolder::Identity> identity) {
    if (folder.replace(staged, name, identity)) return true;
    if (folder.replace(staged, name, identity)) return true;
    TakeOverTree(folder.path());
    if (folder.replace(staged, name, identity)) return true;
    fs::SetFileAttributes(folder.pathOf(staged), 0);
    fs::SetFileAttributes(folder.pathOf(name), 0);
    return folder.replace(staged, name, identity);
}

enum class Outcome { Linked, Failed, FailedStagedLeft };

// A subfolder of target that reference also has; false when target has none of that name.
bool OpenSubfolder(fs::LinkFolder& sub, const fs::LinkFolder& target, const QString& name) {
    if (sub.open(target, name)) return true;
    if (!fs::IsDirectory(target.pathOf(name))) return false;
    TakeOverTree(target.pathOf(name));  // a folder that cannot be read
    return sub.open(target, name);
}

Outcome RelinkTree(fs::LinkFolder& target, RelinkReference::Node& reference, const QString& tag) {
    if (!DeleteStagedNames(target)) return Outcome::FailedStagedLeft;
    const QString staged = kStagedPrefix + tag;
    for (const fs::LinkFolder::Entry& entry : reference.folder.entries()) {
        // A host name holding '\' is no Windows name: it would address another path.
        if (!IsSafePathComponent(entry.name)) {
            qWarning("relinking skips the unusable name %s", qUtf8Printable(entry.name));
            continue;
        }
        if (IsStagedName(entry.name)) continue;
        if (entry.isFolder()) {
            RelinkReference::Node* referenceSub = reference.subfolder(entry.name);
            if (!referenceSub) continue;
            fs::LinkFolder targetSub;
            if (!OpenSubfolder(targetSub, target, entry.name)) {
                if (fs::IsDirectory(target.pathOf(entry.name))) return Outcome::Failed;
                continue;
            }
            const Outcome inner = RelinkTree(targetSub, *referenceSub, tag);
            if (inner != Outcome::Linked) return inner;
            continue;
        }
        // Files, and links as links.
        const fs::LinkFolder& from = reference.folder;
        if (!LinkBeside(target, staged, from, entry.name)) {
            return fs::PathExists(target.pathOf(staged)) &&
                           !DeleteStaged(target.pathOf(staged), from.pathOf(entry.name))
                       ? Outcome::FailedStagedLeft
                       : Outcome::Failed;
        }
        if (!MoveIntoPlace(target, staged, entry.name, reference.identity(entry.name)))
            return DeleteStaged(target.pathOf(staged), from.pathOf(entry.name))
                       ? Outcome::Failed
                       : Outcome::FailedStagedLeft;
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
    QByteArray text;
    if (!file_.readAll(&text, kMaxRelinkJournalBytes)) {
        file_.close();
        return false;
    }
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

bool RelinkJournal::write(char mark, const QStringList& folders) {
    if (!file_.isOpen()) return false;
    QByteArray lines;
    int count = 0;
    for (const QString& folder : folders) {
        if (!folder.startsWith(root_, Qt::CaseInsensitive)) continue;
        lines += mark + folder.mid(root_.size()).toUtf8() + '\n';
        ++count;
    }
    if (count == 0) return true;
    std::lock_guard lock(mutex_);
    if (!file_.write(lines)) return false;
    open_ += mark == '+' ? count : -count;
    return true;
}

bool RelinkJournal::begin(const QStringList& folders) {
    return write('+', folders);
}

bool RelinkJournal::end(const QStringList& folders) {
    return write('-', folders);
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
    if (!fs::ReadWholeFile(JournalPath(root), &text, kMaxRelinkJournalBytes)) return {};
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

bool RelinkFolder(const QString& root, const QString& target, const QString& reference,
                  const QString& tag, RelinkJournal* journal) {
    RelinkReference tree(reference);
    return RelinkFolder(root, target, tree, tag, journal);
}

bool RelinkFolder(const QString& /*root*/, const QString& target, RelinkReference& reference,
                  const QString& tag, RelinkJournal* journal, bool* stagedLeft) {
    if (stagedLeft) *stagedLeft = false;
    // No file-system redirection to switch off on this platform.
    if (!IsSafePathComponent(kStagedPrefix + tag)) return false;
    fs::LinkFolder targetFolder;
    if (!targetFolder.open(target)) {
        // A folder that cannot be read is taken over; anything else is no folder.
        if (!fs::IsDirectory(target)) return true;
        TakeOverTree(target);
        if (!targetFolder.open(target)) return false;
    }
    if (!reference.root().openAt(reference.path())) return true;
    if (journal && !journal->begin(target)) return false;
    const Outcome outcome = RelinkTree(targetFolder, reference.root(), tag);
    if (stagedLeft) *stagedLeft = outcome == Outcome::FailedStagedLeft;
    if (journal && outcome != Outcome::FailedStagedLeft) journal->end(target);
    return outcome == Outcome::Linked;
}

}  // namespace tw
