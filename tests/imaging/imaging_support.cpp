/*
 * Records the imaging messages a test wants to check, and builds and reads back a Windows-like
 * tree on a mounted ntfs-3g volume. Recorder lets the test's hooks answer each message and keeps a
 * copy under a mutex. The tree builder writes plain files, then adds links and NTFS data through
 * extended attributes, from byte blocks put together here. The reader fetches such attributes back
 * as raw bytes, so that two files can be compared whole. Numbers go into the blocks as they lie in
 * memory, which matches the NTFS layout on a little-endian machine.
 */
#include "imaging/imaging_support.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tw::imaging::test {

Recorder::Recorder() {
    WIMRegisterMessageCallback(nullptr, &Recorder::Callback, this);
}
Recorder::~Recorder() {
    WIMUnregisterMessageCallback(nullptr, &Recorder::Callback);
}

// The user pointer given at registration brings the object back into this static function. The
// exclude hook is asked first, then the message is stored, then abort is asked: an excluded path
// is still listed by processed(), and abort finds the message it judges already in messages().
uint32_t Recorder::Callback(uint32_t id, uintptr_t wParam, intptr_t lParam, void* self) {
    auto* r = static_cast<Recorder*>(self);
    const WimMessage decoded = DecodeMessage(id, wParam, lParam);
    Message m{id, decoded.path,
              decoded.kind == WimMessage::Kind::Progress ? decoded.percent : decoded.errorCode};
    if (decoded.include && r->exclude && r->exclude(m.path)) *decoded.include = 0;
    {
        // The lock covers just the push. Both hooks run without it, since a hook that calls
        // messages() would otherwise lock the same non-recursive mutex twice.
        std::lock_guard lock(r->mutex_);
        r->messages_.push_back(m);
    }
    return r->abort && r->abort(m) ? WIM_MSG_ABORT_IMAGE : WIM_MSG_SUCCESS;
}

std::vector<Message> Recorder::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

QStringList Recorder::processed() const {
    QStringList paths;
    for (const Message& m : of(WIM_MSG_PROCESS)) paths << m.path;
    return paths;
}

// Filters the copy that messages() returns, so no lock is held in the loop and messages arriving
// meanwhile do not disturb it.
std::vector<Message> Recorder::of(uint32_t id) const {
    std::vector<Message> out;
    for (const Message& m : messages())
        if (m.id == id) out.push_back(m);
    return out;
}

int RunTool(const QString& program, const QStringList& args, QString* output) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, args);
    if (!process.waitForStarted(60000)) return -1;
    process.waitForFinished(600000);
    if (output) *output = QString::fromUtf8(process.readAll());
    // A program that crashed gives -1 too, like one that could not start; in the latter case
    // *output is left untouched.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

namespace {

// Reads the attribute of the path itself, not of a link's target. A missing attribute, a failed
// read and an empty value all come back as an empty array.
QByteArray GetXattr(const QByteArray& path, const char* name) {
    // ntfs-3g answers EIO, not ERANGE, to a buffer too small: ask for the size first.
    const ssize_t size = ::lgetxattr(path.constData(), name, nullptr, 0);
    if (size <= 0) return {};
    QByteArray value(size, '\0');
    const ssize_t n = ::lgetxattr(path.constData(), name, value.data(), size_t(value.size()));
    return n < 0 ? QByteArray() : value.left(n);
}

}  // namespace

// The times are fetched before the content because reading moves the access time. Cutting them to
// 24 bytes keeps three values of 8 bytes each.
NtfsData ReadNtfsData(const QString& hostPath, bool withContent) {
    const QByteArray path = QFile::encodeName(hostPath);
    NtfsData d;
    d.acl = GetXattr(path, "system.ntfs_acl");
    d.attrib = GetXattr(path, "system.ntfs_attrib");
    d.dosName = GetXattr(path, "system.ntfs_dos_name");
    d.reparse = GetXattr(path, "system.ntfs_reparse_data");
    // Creation, last write, last access (the fourth time, the record's change, moves).
    d.times = GetXattr(path, "system.ntfs_times").left(24);
    struct stat st;
    if (::lstat(path.constData(), &st) == 0) {
        // Folders report 0 links, so a folder's own count plays no part when two NtfsData are
        // compared. If lstat fails, links, isLink and content keep their defaults.
        d.links = S_ISDIR(st.st_mode) ? 0 : unsigned(st.st_nlink);
        d.isLink = S_ISLNK(st.st_mode);
        if (withContent && S_ISREG(st.st_mode)) {
            QFile file(hostPath);
            if (file.open(QIODevice::ReadOnly)) d.content = file.readAll();
        }
    }
    const ssize_t size = ::llistxattr(path.constData(), nullptr, 0);
    if (size > 0) {
        // The list is a run of names each ended by a zero byte. The split leaves an empty last
        // piece, which the "user." test drops; the map keys keep that prefix.
        QByteArray list(size, '\0');
        const ssize_t n = ::llistxattr(path.constData(), list.data(), size_t(list.size()));
        for (const QByteArray& name : list.left(n > 0 ? n : 0).split('\0'))
            if (name.startsWith("user.")) d.streams[name] = GetXattr(path, name.constData());
    }
    return d;
}

// The root must come without a trailing slash, because its length plus one is cut from each path:
// below "/mnt/t" the path "/mnt/t/w/a" gives "w/a". Links are listed but not entered.
QStringList TreePaths(const QString& root) {
    QStringList paths;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        paths << path.mid(root.size() + 1);
    }
    paths.sort();
    return paths;
}

// The sizes follow from the parts: a 20-byte header, an owner of 16 bytes, a group of 12 and a
// DACL of 28 (8 for its header, 20 for the ACE). That puts the owner at 20, the group at 36 and
// the DACL at 48, 76 bytes in all.
QByteArray SecurityDescriptor(uint32_t accessMask) {
    auto u16 = [](QByteArray* b, uint16_t v) { b->append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [](QByteArray* b, uint32_t v) { b->append(reinterpret_cast<const char*>(&v), 4); };
    // A SID is a revision, the number of sub-authorities, a six-byte authority with its high byte
    // first, and then the sub-authorities. Five zeros and one byte are enough for authorities
    // below 256.
    auto sid = [&](QByteArray* b, uint8_t authority, std::vector<uint32_t> subs) {
        b->append(char(1));
        b->append(char(subs.size()));
        b->append(QByteArray(5, '\0'));
        b->append(char(authority));
        for (uint32_t s : subs) u32(b, s);
    };
    QByteArray owner, group, everyone;
    sid(&owner, 5, {32, 544});
    sid(&group, 5, {18});
    sid(&everyone, 1, {0});
    QByteArray ace;
    ace.append(char(0));  // ACCESS_ALLOWED_ACE_TYPE
    ace.append(char(3));  // object and container inherit
    u16(&ace, uint16_t(8 + everyone.size()));
    u32(&ace, accessMask);
    ace += everyone;
    QByteArray dacl;
    dacl.append(char(2));
    dacl.append(char(0));
    u16(&dacl, uint16_t(8 + ace.size()));
    u16(&dacl, 1);
    u16(&dacl, 0);
    dacl += ace;
    QByteArray sd;
    sd.append(char(1));
    sd.append(char(0));
    u16(&sd, 0x8004);  // self-relative, DACL present
    const uint32_t ownerOffset = 20;
    const uint32_t groupOffset = ownerOffset + uint32_t(owner.size());
    const uint32_t daclOffset = groupOffset + uint32_t(group.size());
    u32(&sd, ownerOffset);
    u32(&sd, groupOffset);
    u32(&sd, 0);
    u32(&sd, daclOffset);
    // The parts must be joined in the order in which the offsets above were added up.
    return sd + owner + group + dacl;
}

bool SetXattr(const QString& path, const char* name, const QByteArray& value) {
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(),
                       size_t(value.size()), 0) == 0;
}

// For "C:\Users" the target has 12 characters and the print name 8. The fields are then 0, 24, 26
// and 16: lengths leave out the two-byte terminators, but the print name's offset counts the one
// before it. With 8 bytes of fields and 44 of names the data is 52 bytes, and the whole result 60.
QByteArray JunctionReparseData(const QString& print) {
    const QString target = QStringLiteral("\\??\\") + print;
    QByteArray data;
    auto u16 = [&](uint16_t v) { data.append(reinterpret_cast<const char*>(&v), 2); };
    u16(0);
    u16(uint16_t(target.size() * 2));
    u16(uint16_t(target.size() * 2 + 2));
    u16(uint16_t(print.size() * 2));
    data.append(reinterpret_cast<const char*>(target.utf16()), target.size() * 2);
    data.append(QByteArray(2, '\0'));
    data.append(reinterpret_cast<const char*>(print.utf16()), print.size() * 2);
    data.append(QByteArray(2, '\0'));
    QByteArray reparse;
    const uint32_t tag = 0xA0000003;
    // The length counts what follows the eight-byte tag, length and reserved header, not the
    // header itself.
    const uint16_t length = uint16_t(data.size());
    reparse.append(reinterpret_cast<const char*>(&tag), 4);
    reparse.append(reinterpret_cast<const char*>(&length), 2);
    reparse.append(QByteArray(2, '\0'));
    reparse += data;
    return reparse;
}

// The failedStep pointer is written without a check and just on failure. A failed step ends the
// build and leaves what was made so far in place.
bool BuildNtfsTree(const QString& root, QString* failedStep) {
    auto fail = [&](const QString& step) {
        *failedStep = step;
        return false;
    };
    auto write = [&](const QString& rel, const QByteArray& content) {
        QDir().mkpath(QFileInfo(root + '/' + rel).absolutePath());
        QFile file(root + '/' + rel);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(content) == content.size();
    };
    if (!write("Windows/System32/kernel32.dll", QByteArray(70000, 'k')) ||
        !write("Windows/System32/drivers/etc/hosts", "127.0.0.1 localhost\r\n") ||
        !write("Windows/Temp/setup.tmp", QByteArray(5000, 't')) ||
        !write("pagefile.sys", QByteArray(200000, 'p')) || !write("pagefile.sys.bak", "keep me") ||
        !write("bootmgr", QByteArray(3000, 'b')) ||
        !write("Program Files/LongFileName.txt", "long name") ||
        !write("Users/Public/readme.txt", "zone"))
        return fail("files");
    QDir().mkpath(root + "/Windows/WinSxS/amd64_kernel32_31bf3856ad364e35_6.1.7601.17514_none");
    const QString link =
        root + "/Windows/WinSxS/amd64_kernel32_31bf3856ad364e35_6.1.7601.17514_none/kernel32.dll";
    // link() makes no folders, so the component folder has to exist by now; the second linked file
    // further down relies on it too.
    if (::link(QFile::encodeName(root + "/Windows/System32/kernel32.dll").constData(),
               QFile::encodeName(link).constData()) != 0)
        return fail("hard link");
    // A long name with a short one, also in the component store (set before the second
    // name: ntfs-3g takes short names of files with one name only).
    const QString longName = root + "/Windows/System32/api-ms-win-core-console-l1-1-0.dll";
    if (!write("Windows/System32/api-ms-win-core-console-l1-1-0.dll", QByteArray(4000, 'a')) ||
        !SetXattr(longName, "system.ntfs_dos_name", "API-MS~1.DLL") ||
        ::link(QFile::encodeName(longName).constData(),
               QFile::encodeName(root + "/Windows/WinSxS/amd64_kernel32_31bf3856ad364e35_6.1."
                                        "7601.17514_none/api-ms-win-core-console-l1-1-0.dll")
                   .constData()) != 0)
        return fail("short name of a linked file");
    if (!SetXattr(root + "/Users/Public/readme.txt", "user.Zone.Identifier",
                  "[ZoneTransfer]\r\nZoneId=3\r\n"))
        return fail("named stream");
    if (!SetXattr(root + "/Windows/System32/drivers/etc/hosts", "system.ntfs_acl",
                  SecurityDescriptor(0x001200A9)))
        return fail("security descriptor");
    // Hidden, system and archive together give 0x26, stored as the four bytes 26 00 00 00.
    const uint32_t hiddenSystem = 0x2 | 0x4 | 0x20;
    if (!SetXattr(root + "/bootmgr", "system.ntfs_attrib",
                  QByteArray(reinterpret_cast<const char*>(&hiddenSystem), 4)))
        return fail("attributes");
    if (!SetXattr(root + "/Program Files/LongFileName.txt", "system.ntfs_dos_name", "LONGFI~1.TXT"))
        return fail("short name");
    // A junction "Documents and Settings" -> C:\Users, as Windows 7 has it.
    QDir().mkpath(root + "/Documents and Settings");
    const QByteArray reparse = JunctionReparseData(QStringLiteral("C:\\Users"));
    if (!SetXattr(root + "/Documents and Settings", "system.ntfs_reparse_data", reparse))
        return fail("junction");
    return true;
}

}  // namespace tw::imaging::test
