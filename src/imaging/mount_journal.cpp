/*
 * Keeps a JSON document of the volumes this program has unmounted and the disk images it has
 * attached, each entry stamped with the pid and start time of its process. Changes follow one
 * path: take JournalLock, read an array into entries, alter them, and write the array back beside
 * the other one. Functions ending in Locked expect the caller to hold the lock; the rest take it
 * themselves, so they must not be nested. Ownership is judged by comparing the recorded pid and
 * start time with /proc. Recording and forgetting volumes also adjusts the count through which the
 * signal handling learns that something of this process is still down.
 */
#include "imaging/mount_journal.h"

#include "imaging/interruption.h"
#include "platform/registry_storage.h"
#include "platform/system.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tw::imaging {

namespace {

QString JournalFolder() {
    return platform::StateDirectory() + QStringLiteral("/imaging");
}

}  // namespace

// Pid and start time together name one process, since a pid alone can be reused. 0 stands for
// every failure (no such process, an unreadable or short line), so callers must treat it as no
// identity rather than as a time.
quint64 ProcessStartTime(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks and parentheses: fields count from the last ')'.
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return 0;
    // For "42 (a) b) S 1 ..." the last ')' is the one before " S"; skipping two characters drops
    // it and the blank, so fields[0] is "S", field 3. Field 22 is therefore index 22 - 3 = 19,
    // which needs at least 20 fields.
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // Field 22 of the line is the start time; fields[0] here is field 3.
    return fields.size() > 19 ? fields[19].toULongLong() : 0;
}

namespace {

quint64 StartTimeOf(qint64 pid) {
    return ProcessStartTime(pid);
}

qint64 OwnPid() {
    return qint64(::getpid());
}

// Read from /proc once and kept, as a process's start time does not change while it runs.
quint64 OwnStartTime() {
    static const quint64 start = StartTimeOf(OwnPid());
    return start;
}

bool IsOwn(const JournalEntry& entry) {
    return entry.pid == OwnPid() && entry.startTime == OwnStartTime();
}

// The start time is written as a string because a JSON number passes through a double, exact only
// up to 2^53: 9007199254740993 would come back as 9007199254740992 and the owner would no longer
// match. Pids are far below that limit and stay numbers. The keys must agree with those FromJson
// reads.
QJsonObject ToJson(const JournalEntry& e) {
    const NtfsMount& v = e.volume;
    return QJsonObject{
        {QStringLiteral("source"), v.source},
        {QStringLiteral("device"), v.device},
        {QStringLiteral("mountPoint"), v.mountPoint},
        {QStringLiteral("fileSystem"), v.fileSystem},
        {QStringLiteral("mountOptions"), v.mountOptions},
        {QStringLiteral("superOptions"), v.superOptions},
        {QStringLiteral("daemonOptions"), QJsonArray::fromStringList(v.daemonOptions)},
        {QStringLiteral("daemonProgram"), v.daemonProgram},
        {QStringLiteral("identity"), e.identity},
        {QStringLiteral("serial"), e.serial},
        {QStringLiteral("formatting"), e.formatting},
        {QStringLiteral("pid"), double(e.pid)},
        {QStringLiteral("start"), QString::number(e.startTime)}};
}

// Missing or mistyped values become empty strings, false or 0 instead of failing;
// ReadMountJournalLocked then rejects entries that lack what a remount needs.
JournalEntry FromJson(const QJsonObject& o) {
    JournalEntry e;
    NtfsMount& v = e.volume;
    v.source = o.value(u"source").toString();
    v.device = o.value(u"device").toString();
    v.mountPoint = o.value(u"mountPoint").toString();
    v.fileSystem = o.value(u"fileSystem").toString();
    v.mountOptions = o.value(u"mountOptions").toString();
    v.superOptions = o.value(u"superOptions").toString();
    for (const QJsonValue& option : o.value(u"daemonOptions").toArray())
        v.daemonOptions << option.toString();
    v.daemonProgram = o.value(u"daemonProgram").toString();
    e.identity = o.value(u"identity").toString();
    e.serial = o.value(u"serial").toString();
    e.formatting = o.value(u"formatting").toBool();
    // A pid that is no whole number in range owns nothing.
    e.pid = o.value(u"pid").toInteger(-1);
    e.startTime = o.value(u"start").toString().toULongLong();
    return e;
}

QJsonObject AttachToJson(const AttachEntry& e) {
    return QJsonObject{{QStringLiteral("folder"), e.folder},
                       {QStringLiteral("image"), e.image},
                       {QStringLiteral("format"), e.format},
                       {QStringLiteral("readOnly"), e.readOnly},
                       {QStringLiteral("pid"), double(e.pid)},
                       {QStringLiteral("start"), QString::number(e.startTime)},
                       {QStringLiteral("daemonPid"), double(e.daemonPid)},
                       {QStringLiteral("daemonStart"), QString::number(e.daemonStart)},
                       {QStringLiteral("mountPoints"), QJsonArray::fromStringList(e.mountPoints)}};
}

// The defaults matter when a key is absent: the image counts as read-only, the owner pid becomes
// -1 and so counts as gone, and a daemon pid of 0 means that none was recorded.
AttachEntry AttachFromJson(const QJsonObject& o) {
    AttachEntry e;
    e.folder = o.value(u"folder").toString();
    e.image = o.value(u"image").toString();
    e.format = o.value(u"format").toString();
    e.readOnly = o.value(u"readOnly").toBool(true);
    e.pid = o.value(u"pid").toInteger(-1);
    e.startTime = o.value(u"start").toString().toULongLong();
    e.daemonPid = o.value(u"daemonPid").toInteger(0);
    e.daemonStart = o.value(u"daemonStart").toString().toULongLong();
    for (const QJsonValue& point : o.value(u"mountPoints").toArray())
        e.mountPoints << point.toString();
    return e;
}

// The journal's whole document; each writer replaces its own array and keeps the other.
QJsonObject ReadDocumentLocked() {
    // Before the first write there is no file; the empty object then makes both arrays read as
    // empty.
    QFile file(MountJournalPath());
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.read(1 << 20)).object();
}

// A read, change and write of the whole document, so the lock must be held from before the caller
// read its entries until this returns. Otherwise another process's change in between would be
// overwritten.
bool WriteDocumentLocked(const QString& key, const QJsonArray& array, QString* error) {
    QJsonObject document = ReadDocumentLocked();
    document[key] = array;
    return platform::WriteFileAtomically(MountJournalPath(), QJsonDocument(document).toJson(),
                                         error, true);
}

// Only folders of the journal's own attachment area are ever undone.
bool IsAttachFolder(const QString& folder) {
    // Exactly one name below the area is accepted: "<area>x1" passes, while "<area>" itself,
    // "<area>x1/y", "<area>.." and "<area>." do not.
    const QString area = JournalFolder() + QStringLiteral("/attached/");
    return folder.startsWith(area) && folder.size() > area.size() &&
           !folder.mid(area.size()).contains(QLatin1Char('/')) &&
           !folder.endsWith(QLatin1String("/..")) && !folder.endsWith(QLatin1String("/."));
}

}  // namespace

QString MountJournalPath() {
    return JournalFolder() + QStringLiteral("/mounts.json");
}

// An flock belongs to the open file description, and each JournalLock opens its own, so even a
// second one in the same thread would wait for the first forever. O_CLOEXEC keeps a program
// started meanwhile from inheriting the descriptor and holding the lock on after it is closed
// here.
JournalLock::JournalLock() {
    QDir().mkpath(JournalFolder());
    const QByteArray path = QFile::encodeName(JournalFolder() + QStringLiteral("/mounts.lock"));
    fd_ = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        // A signal can interrupt the wait, which is then simply resumed.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

JournalLock::~JournalLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

std::vector<JournalEntry> ReadMountJournalLocked() {
    std::vector<JournalEntry> entries;
    const QJsonArray array = ReadDocumentLocked().value(u"volumes").toArray();
    for (const QJsonValue& value : array) {
        JournalEntry entry = FromJson(value.toObject());
        // Without an absolute mount point and a device there is nothing to mount back. A skipped
        // entry also vanishes from the file the next time the volumes are written from this list.
        if (!entry.volume.mountPoint.startsWith(QLatin1Char('/')) || entry.volume.device.isEmpty())
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool WriteMountJournalLocked(const std::vector<JournalEntry>& entries, QString* error) {
    QJsonArray array;
    for (const JournalEntry& entry : entries) array.append(ToJson(entry));
    return WriteDocumentLocked(QStringLiteral("volumes"), array, error);
}

std::vector<AttachEntry> ReadAttachmentsLocked() {
    std::vector<AttachEntry> entries;
    for (const QJsonValue& value : ReadDocumentLocked().value(u"attached").toArray()) {
        AttachEntry entry = AttachFromJson(value.toObject());
        if (!IsAttachFolder(entry.folder)) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool WriteAttachmentsLocked(const std::vector<AttachEntry>& entries, QString* error) {
    QJsonArray array;
    for (const AttachEntry& entry : entries) array.append(AttachToJson(entry));
    return WriteDocumentLocked(QStringLiteral("attached"), array, error);
}

std::vector<AttachEntry> ReadAttachments() {
    JournalLock lock;
    return ReadAttachmentsLocked();
}

// The owner fields are overwritten with this process's own, whatever the caller filled in. A start
// time of 0 is refused because AttachOwnerIsGone could never match it to the living process, and a
// later start would undo an attachment still in use.
bool RecordAttachment(AttachEntry entry, QString* error) {
    entry.pid = OwnPid();
    entry.startTime = OwnStartTime();
    if (entry.startTime == 0 || !IsAttachFolder(entry.folder)) {
        if (error) *error = QStringLiteral("cannot record the attachment %1").arg(entry.folder);
        return false;
    }
    JournalLock lock;
    std::vector<AttachEntry> entries = ReadAttachmentsLocked();
    // One entry per folder: recording a further step of the same attachment replaces the earlier
    // state.
    std::erase_if(entries, [&](const AttachEntry& e) { return e.folder == entry.folder; });
    entries.push_back(entry);
    return WriteAttachmentsLocked(entries, error);
}

void ForgetAttachment(const QString& folder) {
    JournalLock lock;
    std::vector<AttachEntry> entries = ReadAttachmentsLocked();
    const size_t before = entries.size();
    std::erase_if(entries, [&](const AttachEntry& e) { return e.folder == folder; });
    // Unwritten, the entry stays: the next start finds nothing attached and drops it.
    if (entries.size() != before) WriteAttachmentsLocked(entries, nullptr);
}

bool IsOwnAttachment(const AttachEntry& entry) {
    return entry.pid == OwnPid() && entry.startTime == OwnStartTime();
}

// An entry with pid 4321 and start 900 is owned as long as /proc reports 900 for 4321. If it
// reports 1500, another process has the pid now; if it reports 0, none has. Both count as gone.
bool AttachOwnerIsGone(const AttachEntry& entry) {
    if (entry.pid <= 0) return true;
    const quint64 start = StartTimeOf(entry.pid);
    return start == 0 || start != entry.startTime;
}

std::vector<JournalEntry> ReadMountJournal() {
    JournalLock lock;
    return ReadMountJournalLocked();
}

// The lock is already released when the entries are filtered, so the result is a snapshot and the
// caller may go on to call ForgetUnmount for its entries.
std::vector<JournalEntry> OwnJournalEntries() {
    std::vector<JournalEntry> own;
    for (JournalEntry& entry : ReadMountJournal())
        if (IsOwn(entry)) own.push_back(std::move(entry));
    return own;
}

bool OwnerIsGone(const JournalEntry& entry) {
    if (entry.pid <= 0) return true;
    const quint64 start = StartTimeOf(entry.pid);
    return start == 0 || start != entry.startTime;
}

// Must run while the volume is still mounted, and the unmount may follow only on true. Identity
// and serial are read before the lock is taken, so others do not wait on the device. An empty
// identity is refused, while an empty serial is accepted.
bool RecordUnmount(const NtfsMount& volume, QString* error) {
    JournalEntry entry;
    entry.volume = volume;
    entry.identity = DeviceIdentity(volume.device);
    entry.serial = VolumeSerial(volume.device);
    entry.pid = OwnPid();
    entry.startTime = OwnStartTime();
    if (entry.identity.isEmpty() || entry.startTime == 0) {
        if (error) *error = QStringLiteral("cannot identify %1").arg(volume.device);
        return false;
    }
    JournalLock lock;
    std::vector<JournalEntry> entries = ReadMountJournalLocked();
    bool ownBefore = false;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->volume.mountPoint == volume.mountPoint) {
            // Remembers whether the replaced entry was already counted for this process. Recording
            // "/mnt/d" twice raises the count once, matching the single decrement in
            // ForgetUnmount; replacing another process's entry does raise it, as this process
            // never counted that one.
            ownBefore = ownBefore || IsOwn(*it);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    entries.push_back(entry);
    if (!WriteMountJournalLocked(entries, error)) return false;
    // Counted only once the entry is written, since on failure the volume stays mounted.
    if (!ownBefore) NoteVolumesDown(1);
    return true;
}

void ForgetUnmount(const QString& mountPoint) {
    JournalLock lock;
    std::vector<JournalEntry> entries = ReadMountJournalLocked();
    bool found = false, own = false;
    for (auto it = entries.begin(); it != entries.end();) {
        if (it->volume.mountPoint == mountPoint) {
            found = true;
            own = own || IsOwn(*it);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
    if (!found) return;
    // Unwritten, the entry stays: the next start finds the volume mounted and drops it.
    WriteMountJournalLocked(entries, nullptr);
    // An entry left by another process was never added to this process's count, so forgetting it
    // must not lower the count.
    if (own) NoteVolumesDown(-1);
}

// While the format runs the entry keeps the old serial and the flag tells readers not to rely on
// it. Clearing the flag reads the serial from the device again, so call it with false only after
// the format has ended. The loop can stop at the first match because RecordUnmount keeps one entry
// per mount point.
bool MarkFormatting(const QString& mountPoint, bool formatting, QString* error) {
    JournalLock lock;
    std::vector<JournalEntry> entries = ReadMountJournalLocked();
    for (JournalEntry& entry : entries) {
        if (entry.volume.mountPoint != mountPoint) continue;
        entry.formatting = formatting;
        if (!formatting) entry.serial = VolumeSerial(entry.volume.device);
        return WriteMountJournalLocked(entries, error);
    }
    if (error) *error = QStringLiteral("%1 is not in the mount journal").arg(mountPoint);
    return false;
}

}  // namespace tw::imaging
