/*
 * Walks the directory tree of a WIM image with wimlib and puts the NTFS metadata of its entries
 * onto files that already exist on the host. WriteNtfsData passes VisitEntry a Walk, which carries
 * the target, the reader for stream data and everything that has to wait until the tree has been
 * seen: hard link names, short names and times. The collected times go back to the caller, who
 * hands them to WriteNtfsTimes as the last step. WriteFolderData is the smaller counterpart for a
 * target that is a plain folder. A failed write becomes a warning message and the walk goes on,
 * unless the callback answers with an abort.
 */
#include "imaging/ntfs_overlay.h"

#include "imaging/messages.h"
#include "imaging/wimgapi.h"

#include <QFile>

#include <wimlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tw::imaging {

namespace {

// 256 MiB, or 268435456 bytes. A blob is held in memory as a whole, so read() refuses larger ones
// with EOPNOTSUPP.
constexpr uint64_t kLargestBlob = uint64_t(256) << 20;

// Reads one blob of a non-solid resource straight from the WIM file.
class BlobReader {
  public:
    // Failures here are not reported but show up in read(): without a descriptor every blob that
    // is not empty fails with EOPNOTSUPP, and with a chunk size of 0 every compressed one fails
    // with EINVAL.
    BlobReader(const QString& wimPath, WIMStruct* wim) {
        fd_ = ::open(QFile::encodeName(wimPath).constData(), O_RDONLY | O_CLOEXEC);
        struct wimlib_wim_info info;
        if (wimlib_get_wim_info(wim, &info) == 0) {
            chunkSize_ = info.chunk_size;
            type_ = info.compression_type;
        }
    }
    ~BlobReader() {
        if (fd_ >= 0) ::close(fd_);
        if (decompressor_) wimlib_free_decompressor(decompressor_);
    }
    // The object owns the descriptor and the decompressor; a copy would release both a second
    // time.
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;

    // False (errno set) when the data cannot be read here.
    bool read(const wimlib_resource_entry& r, QByteArray* out) {
        out->clear();
        // Comes before the other checks, so an empty stream succeeds even when the WIM file could
        // not be opened.
        if (r.uncompressed_size == 0) return true;
        if (r.is_missing || r.packed || r.is_spanned || r.uncompressed_size > kLargestBlob ||
            fd_ < 0)
            return errno = EOPNOTSUPP, false;
        out->resize(qsizetype(r.uncompressed_size));
        if (!r.is_compressed) return readAt(r.offset, out->data(), r.uncompressed_size);
        if (chunkSize_ == 0) return errno = EINVAL, false;
        // Created for the first compressed blob and then reused, as the chunk size and compression
        // type are the same for the whole reader.
        if (!decompressor_ && wimlib_create_decompressor(wimlib_compression_type(type_), chunkSize_,
                                                         &decompressor_) != 0)
            return errno = EOPNOTSUPP, false;
        // A compressed resource is a table of chunk offsets followed by the chunks. With
        // 32768-byte chunks, 100000 bytes make 132767 / 32768 = 4 chunks, and the table has 3
        // entries of 4 bytes, 12 bytes in all, because the first chunk's offset is not stored.
        const uint64_t chunks = (r.uncompressed_size + chunkSize_ - 1) / chunkSize_;
        const unsigned entrySize = r.uncompressed_size > 0xFFFFFFFFull ? 8 : 4;
        const uint64_t tableSize = (chunks - 1) * entrySize;
        if (tableSize > r.compressed_size) return errno = EINVAL, false;
        std::vector<uint8_t> table(tableSize);
        if (!readAt(r.offset, table.data(), tableSize)) return false;
        // The entry is copied into the low bytes of a zeroed 64-bit value, which gives the right
        // number on a little-endian host and needs no alignment of the table.
        auto entry = [&](uint64_t i) {
            uint64_t v = 0;
            std::memcpy(&v, table.data() + i * entrySize, entrySize);
            return v;
        };
        const uint64_t dataSize = r.compressed_size - tableSize;
        std::vector<uint8_t> raw;
        for (uint64_t i = 0; i < chunks; ++i) {
            // Offsets count from the end of the table. Chunk 0 starts at 0, chunk i at entry i -
            // 1, and the last chunk ends where the resource ends.
            const uint64_t start = i == 0 ? 0 : entry(i - 1);
            const uint64_t end = i + 1 < chunks ? entry(i) : dataSize;
            const uint64_t usize =
                std::min<uint64_t>(chunkSize_, r.uncompressed_size - i * chunkSize_);
            // The offsets come from the file. A descending pair would wrap csize round to a huge
            // number, and an end past dataSize would read bytes that belong to something else.
            if (end < start || end > dataSize) return errno = EINVAL, false;
            char* dest = out->data() + i * chunkSize_;
            const uint64_t csize = end - start;
            // A chunk whose stored size equals its full size was not compressed, so it goes
            // directly into the output; the decompressor must not see it.
            if (csize == usize) {
                if (!readAt(r.offset + tableSize + start, dest, usize)) return false;
                continue;
            }
            raw.resize(csize);
            if (!readAt(r.offset + tableSize + start, raw.data(), csize)) return false;
            if (wimlib_decompress(raw.data(), csize, dest, usize, decompressor_) != 0)
                return errno = EIO, false;
        }
        return true;
    }

  private:
    // pread may deliver less than asked for, so the loop continues until the whole range is there.
    // Reaching the end of the file sets EIO, since pread leaves errno alone in that case.
    bool readAt(uint64_t offset, void* data, uint64_t size) {
        auto* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = ::pread(fd_, p, size, off_t(offset));
            if (n <= 0) return n == 0 ? (errno = EIO, false) : false;
            p += n;
            size -= uint64_t(n);
            offset += uint64_t(n);
        }
        return true;
    }

    int fd_ = -1;
    uint32_t chunkSize_ = 0;
    int type_ = WIMLIB_COMPRESSION_TYPE_NONE;
    wimlib_decompressor* decompressor_ = nullptr;
};

// 100-ns units since 1601 (the seconds are 64-bit on this host).
uint64_t NtfsTime(const struct timespec& t) {
    // 11644473600 is the number of seconds from 1601 to 1970. One second and 500 ns after the Unix
    // epoch gives 11644473601 * 10000000 + 5 = 116444736010000005; what is left below 100 ns is
    // cut off.
    return uint64_t((int64_t(t.tv_sec) + 11644473600LL) * 10000000LL + t.tv_nsec / 100);
}

// How named streams can be reached on the mounted volume: as "user." extended attributes, as paths
// of the form file:stream, or not at all.
enum class Streams { Xattr, Windows, None };

// The state of one iteration, given to VisitEntry as its context pointer. WriteNtfsData
// initializes it by position, so a field added or moved here needs the same change there.
struct Walk {
    const OverlayTarget* target;
    BlobReader* blobs;
    Streams streams;
    bool kernel;  // ntfs3: security and attributes only
    // The hard link groups already met. Data that belongs to the file rather than to one of its
    // names is written for the first name only.
    std::unordered_set<uint64_t> inodesDone;
    std::vector<NtfsTimes::Entry> times;
    // Stays set once a callback has aborted, and is what VisitEntry turns into its return code.
    bool aborted = false;
    // Files with several names: every name, and the short names still to be written.
    std::unordered_map<uint64_t, std::vector<QByteArray>> linkNames;
    struct ShortName {
        QByteArray host, name;
        QString path;
        // The key into linkNames, under which all names of the same file are found.
        uint64_t group;
    };
    std::vector<ShortName> shortNames;

    // With the prefix "D:", "/Windows/System32" becomes "D:\Windows\System32". These paths are for
    // messages only; file access uses the host path.
    QString WindowsPath(const char* fullPath) const {
        QString relative = QString::fromUtf8(fullPath);
        relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
        if (!relative.startsWith(QLatin1Char('\\'))) relative.prepend(QLatin1Char('\\'));
        return target->windowsPrefix + relative;
    }

    // A datum that could not be written: a WARNING; false when the callback aborts.
    bool Warn(const QString& path, int err) {
        if (SendPathMessage(WIM_MSG_WARNING, path, ErrorFromErrno(err)) == WIM_MSG_ABORT_IMAGE)
            aborted = true;
        return !aborted;
    }
    // True means that the walk may go on, not that the value was written: a failure followed by a
    // warning also gives true. The l-variant of the call acts on a symbolic link itself instead of
    // its target.
    bool Set(const QByteArray& host, const char* name, const void* value, size_t size,
             const QString& path) {
        if (::lsetxattr(host.constData(), name, value, size, 0) == 0) return true;
        return Warn(path, errno);
    }
};

// The names of the named streams a file has now (xattr interface).
std::vector<QByteArray> CurrentStreams(const QByteArray& host) {
    std::vector<QByteArray> names;
    // The first call asks for the size, the second fetches the list. An error in either looks like
    // a file without streams, so the caller then has nothing to remove.
    const ssize_t size = ::llistxattr(host.constData(), nullptr, 0);
    if (size <= 0) return names;
    QByteArray list(size, '\0');
    const ssize_t n = ::llistxattr(host.constData(), list.data(), size_t(list.size()));
    if (n <= 0) return names;
    // The names are separated by NUL bytes. The empty piece after the last one fails the prefix
    // test and drops out.
    for (const QByteArray& name : list.left(n).split('\0'))
        if (name.startsWith("user.")) names.push_back(name);
    return names;
}

bool WriteReparsePoint(Walk* walk, const wimlib_dir_entry* d, const QByteArray& host,
                       const QString& path) {
    QByteArray data;
    // The data is read before anything on the volume is touched, so a blob that cannot be read
    // leaves the extracted entry as it was.
    if (!walk->blobs->read(d->streams[0].resource, &data)) return walk->Warn(path, errno);
    // What the extraction put there (a symbolic link, or nothing) gives way to an empty
    // file or folder that then becomes the reparse point.
    struct stat st;
    const bool folder = d->attributes & WIMLIB_FILE_ATTRIBUTE_DIRECTORY;
    if (::lstat(host.constData(), &st) == 0) {
        // An existing file or folder of the right kind is kept. rmdir removes only an empty
        // folder, so one with contents is left in place and reported.
        if (S_ISLNK(st.st_mode) || (S_ISDIR(st.st_mode) != folder))
            if ((S_ISDIR(st.st_mode) ? ::rmdir(host.constData()) : ::unlink(host.constData())) != 0)
                return walk->Warn(path, errno);
    }
    // Looks again, because the entry may have been missing from the start or just been removed;
    // both cases need a new one.
    if (::lstat(host.constData(), &st) != 0) {
        const int rc =
            folder ? ::mkdir(host.constData(), 0755) : ::mknod(host.constData(), S_IFREG | 0644, 0);
        if (rc != 0) return walk->Warn(path, errno);
    }
    // The attribute value starts with an 8-byte header: the tag in bytes 0 to 3, the data length
    // in bytes 4 and 5, and two zero bytes. Reparse data of 20 bytes thus gives a value of 28.
    QByteArray buffer(8, '\0');
    const uint32_t tag = d->reparse_tag;
    const uint16_t length = uint16_t(data.size());
    std::memcpy(buffer.data(), &tag, 4);
    std::memcpy(buffer.data() + 4, &length, 2);
    buffer += data;
    return walk->Set(host, "system.ntfs_reparse_data", buffer.constData(), size_t(buffer.size()),
                     path);
}

bool WriteNamedStreams(Walk* walk, const wimlib_dir_entry* d, const QByteArray& host,
                       const QString& path) {
    // Starts as the list of all streams the file has now. Each stream about to be written is
    // struck off, and what remains at the end is removed.
    std::vector<QByteArray> stale =
        walk->streams == Streams::Xattr ? CurrentStreams(host) : std::vector<QByteArray>{};
    // Index 0 is the unnamed stream, or the reparse data, so the named ones run from 1 up to and
    // including num_named_streams.
    for (uint32_t i = 1; i <= d->num_named_streams; ++i) {
        const wimlib_stream_entry& s = d->streams[i];
        if (!s.stream_name) continue;
        const QByteArray name(s.stream_name);
        const QString streamPath = path + QLatin1Char(':') + QString::fromUtf8(name);
        if (walk->streams == Streams::None || walk->kernel) {
            if (!walk->Warn(streamPath, EOPNOTSUPP)) return false;
            continue;
        }
        QByteArray data;
        if (!walk->blobs->read(s.resource, &data)) {
            if (!walk->Warn(streamPath, errno)) return false;
            continue;
        }
        if (walk->streams == Streams::Xattr) {
            const QByteArray attr = "user." + name;
            stale.erase(std::remove(stale.begin(), stale.end(), attr), stale.end());
            if (!walk->Set(host, attr.constData(), data.constData(), size_t(data.size()),
                           streamPath))
                return false;
            continue;
        }
        // With the windows interface ntfs-3g takes the part after the colon as a stream name.
        // O_TRUNC is needed so that a shorter stream leaves no tail of an older one.
        const QByteArray streamHost = host + ':' + name;
        const int fd =
            ::open(streamHost.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, data.constData(), size_t(data.size())) == data.size();
        const int err = errno;
        if (fd >= 0) ok = (::close(fd) == 0) && ok;
        if (!ok && !walk->Warn(streamPath, err)) return false;
    }
    // A replaced file keeps no named stream the image does not have.
    for (const QByteArray& name : stale)
        if (::lremovexattr(host.constData(), name.constData()) != 0 &&
            !walk->Warn(path + QLatin1Char(':') + QString::fromUtf8(name.mid(5)), errno))
            return false;
    return true;
}

// Called by wimlib for each entry; a nonzero result ends the iteration. The reparse point comes
// first because it may replace the file, which would discard anything already attached to it.
int VisitEntry(const wimlib_dir_entry* d, void* context) {
    auto* walk = static_cast<Walk*>(context);
    const char* fullPath = d->full_path ? d->full_path : "";
    const bool root = d->depth == 0;
    const QString path =
        root ? walk->target->windowsPrefix + QLatin1Char('\\') : walk->WindowsPath(fullPath);
    // The root entry maps to the mount point itself, with no slash added. WriteNtfsTimes later
    // cuts hostRoot off these paths again.
    const QByteArray host =
        QFile::encodeName(walk->target->hostRoot) + (root ? QByteArray() : QByteArray(fullPath));
    bool include = true;
    if (SendProcessMessage(path, &include) == WIM_MSG_ABORT_IMAGE) walk->aborted = true;
    if (walk->aborted) return WIMLIB_ERR_ABORTED_BY_PROGRESS;

    // A group id of 0 marks no group, so such an entry counts as a first link every time, although
    // insert() succeeds for 0 only once.
    const bool firstLink =
        walk->inodesDone.insert(d->hard_link_group_id).second || d->hard_link_group_id == 0;
    // Recorded for every name, not just the first, because any one of them can be the one that
    // carries the short name.
    if (d->num_links > 1 && d->hard_link_group_id != 0)
        walk->linkNames[d->hard_link_group_id].push_back(host);
    bool go = true;
    if (firstLink && !walk->kernel && (d->attributes & WIMLIB_FILE_ATTRIBUTE_REPARSE_POINT))
        go = WriteReparsePoint(walk, d, host, path);
    if (go && firstLink) go = WriteNamedStreams(walk, d, host, path);
    if (go && firstLink && d->security_descriptor && d->security_descriptor_size)
        go = walk->Set(host, walk->kernel ? "system.ntfs_security" : "system.ntfs_acl",
                       d->security_descriptor, d->security_descriptor_size, path);
    // Not limited to the first link: a short name belongs to one particular name of the file, and
    // that can be a later one.
    if (go && !root && d->dos_name && *d->dos_name) {
        if (walk->kernel) {
            go = walk->Warn(path, EOPNOTSUPP);
        } else if (d->num_links > 1 && d->hard_link_group_id != 0) {
            // ntfs-3g takes a short name only while the file has one name: later.
            walk->shortNames.push_back({host, d->dos_name, path, d->hard_link_group_id});
        } else {
            // Already the file's short name: nothing to do (ntfs-3g refuses to set it again).
            char current[64] = {};
            const ssize_t n =
                ::lgetxattr(host.constData(), "system.ntfs_dos_name", current, sizeof current - 1);
            // The value comes back without a terminator, so the prefix and the length are both
            // compared. A current "ABC~1" matches the first 5 characters of "ABC~1.TXT", but 5 is
            // not 9, and the name is set.
            if (n < 0 || std::strncmp(current, d->dos_name, size_t(n)) != 0 ||
                std::strlen(d->dos_name) != size_t(n))
                go = walk->Set(host, "system.ntfs_dos_name", d->dos_name, std::strlen(d->dos_name),
                               path);
        }
    }
    if (go && firstLink) {
        const uint32_t attributes = d->attributes;
        go = walk->Set(host, "system.ntfs_attrib", &attributes, sizeof attributes, path);
    }
    // Only collected here, in the order of the walk, which has a folder before its contents.
    // WriteNtfsTimes depends on that order when it goes backwards.
    if (go && firstLink && !walk->kernel)
        walk->times.push_back({host,
                               {NtfsTime(d->creation_time), NtfsTime(d->last_write_time),
                                NtfsTime(d->last_access_time)}});
    return walk->aborted ? WIMLIB_ERR_ABORTED_BY_PROGRESS : 0;
}

// One "-o" value may hold several options separated by commas, and the last streams_interface
// wins: "rw,streams_interface=windows" followed by "streams_interface=none" gives None. Without
// such an option, or with another value, the result is Xattr.
Streams StreamsInterface(const NtfsMount& volume) {
    Streams streams = Streams::Xattr;
    for (const QString& group : volume.daemonOptions)
        for (const QString& option : group.split(QLatin1Char(','))) {
            if (option == QLatin1String("streams_interface=windows"))
                streams = Streams::Windows;
            else if (option == QLatin1String("streams_interface=none"))
                streams = Streams::None;
            else if (option.startsWith(QLatin1String("streams_interface=")))
                streams = Streams::Xattr;
        }
    return streams;
}

// The context of VisitFolderEntry. Descriptors are merely noted in a flag, so that WriteFolderData
// can report them once instead of for each file.
struct FolderWalk {
    const OverlayTarget* target;
    bool descriptors = false;
    bool aborted = false;
    bool Warn(const QString& path, uint32_t code) {
        if (SendPathMessage(WIM_MSG_WARNING, path, code) == WIM_MSG_ABORT_IMAGE) aborted = true;
        return !aborted;
    }
};

int VisitFolderEntry(const wimlib_dir_entry* d, void* context) {
    auto* walk = static_cast<FolderWalk*>(context);
    // Entries with UNIX data got their attributes back with it.
    if (d->depth == 0 || !d->full_path || d->unix_mode != 0) return 0;
    if (d->security_descriptor_size) walk->descriptors = true;
    QString path = QString::fromUtf8(d->full_path);
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    path.prepend(walk->target->windowsPrefix);
    const QByteArray host = QFile::encodeName(walk->target->hostRoot) + QByteArray(d->full_path);
    // The read-only bit and the other attributes are masked out and get neither a value nor a
    // warning.
    const uint32_t stored =
        d->attributes & (WIMLIB_FILE_ATTRIBUTE_HIDDEN | WIMLIB_FILE_ATTRIBUTE_SYSTEM |
                         WIMLIB_FILE_ATTRIBUTE_ARCHIVE);
    // Linux accepts "user." attributes only on regular files and directories, so a reparse point
    // extracted as a symbolic link could not take one.
    if (stored && !(d->attributes & WIMLIB_FILE_ATTRIBUTE_REPARSE_POINT)) {
        char text[16];
        // Hidden (0x2) with archive (0x20) gives "0x22", stored as 4 characters without the
        // terminator.
        const int n = std::snprintf(text, sizeof text, "0x%x", stored);
        if (::lsetxattr(host.constData(), "user.DOSATTRIB", text, size_t(n), 0) != 0 &&
            !walk->Warn(path, ErrorFromErrno(errno)))
            return WIMLIB_ERR_ABORTED_BY_PROGRESS;
    }
    for (uint32_t i = 1; i <= d->num_named_streams; ++i)
        if (d->streams[i].stream_name &&
            !walk->Warn(path + QLatin1Char(':') + QString::fromUtf8(d->streams[i].stream_name),
                        ERROR_NOT_SUPPORTED))
            return WIMLIB_ERR_ABORTED_BY_PROGRESS;
    if (d->dos_name && *d->dos_name && !walk->Warn(path, ERROR_NOT_SUPPORTED))
        return WIMLIB_ERR_ABORTED_BY_PROGRESS;
    return 0;
}

}  // namespace

// Only gathers copies of the paths; the deletions wait until wimlib has finished walking the tree
// they would change.
int CollectReparsePoint(const wimlib_dir_entry* d, void* context) {
    if (d->depth > 0 && d->full_path && (d->attributes & WIMLIB_FILE_ATTRIBUTE_REPARSE_POINT))
        static_cast<std::vector<QByteArray>*>(context)->push_back(QByteArray(d->full_path));
    return 0;
}

int DropReparsePoints(WIMStruct* wim, int image) {
    std::vector<QByteArray> paths;
    int rc = wimlib_iterate_dir_tree(wim, image, WIMLIB_WIM_ROOT_PATH,
                                     WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE, CollectReparsePoint,
                                     &paths);
    for (const QByteArray& path : paths) {
        // Also covers a failed iteration, after which nothing is deleted. Otherwise the first
        // deletion that fails ends the loop and its code is returned.
        if (rc) break;
        rc = wimlib_delete_path(wim, image, path.constData(), WIMLIB_DELETE_FLAG_RECURSIVE);
    }
    return rc;
}

int WriteFolderData(WIMStruct* wim, int image, const OverlayTarget& target) {
    FolderWalk walk{&target};
    const int rc =
        wimlib_iterate_dir_tree(wim, image, WIMLIB_WIM_ROOT_PATH,
                                WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE, VisitFolderEntry, &walk);
    if (rc) return rc;
    // A folder holds no security descriptors: one warning for the whole tree.
    if (walk.descriptors &&
        SendPathMessage(WIM_MSG_WARNING, target.windowsPrefix + QLatin1Char('\\'),
                        ERROR_NOT_SUPPORTED) == WIM_MSG_ABORT_IMAGE)
        return WIMLIB_ERR_ABORTED_BY_PROGRESS;
    return 0;
}

// *times is filled only when the call succeeds; after an error or an abort it still holds what the
// caller put there.
int WriteNtfsData(WIMStruct* wim, int image, const OverlayTarget& target, NtfsTimes* times) {
    BlobReader blobs(target.wimHostPath, wim);
    Walk walk{
        &target, &blobs, StreamsInterface(target.volume), !target.volume.isFuse(), {}, {}, false,
        {},      {}};
    const int rc =
        wimlib_iterate_dir_tree(wim, image, WIMLIB_WIM_ROOT_PATH,
                                WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE, VisitEntry, &walk);
    if (rc) return rc;
    // A short name of a file with several names: the other names go while it is set, and
    // come back as links of the same file.
    for (const Walk::ShortName& s : walk.shortNames) {
        std::vector<QByteArray> others;
        // Only names that were really removed are remembered, so that no link is attempted for a
        // name that is still there.
        for (const QByteArray& name : walk.linkNames[s.group])
            if (name != s.host && ::unlink(name.constData()) == 0) others.push_back(name);
        bool ok = ::lsetxattr(s.host.constData(), "system.ntfs_dos_name", s.name.constData(),
                              size_t(s.name.size()), 0) == 0;
        // Kept now, because the link() calls below may change errno before the failure is
        // reported.
        int err = errno;
        // Runs whether or not the short name could be set; skipping it after a failure would lose
        // the file's other names.
        for (const QByteArray& name : others)
            if (::link(s.host.constData(), name.constData()) != 0) {
                const int linkErr = errno;
                // With the mount point "/mnt/d", "/mnt/d/a/b.txt" is cut to "/a/b.txt" and
                // reported as "D:\a\b.txt".
                QString relative =
                    QString::fromUtf8(name.mid(QFile::encodeName(target.hostRoot).size()));
                relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
                if (SendPathMessage(WIM_MSG_WARNING, target.windowsPrefix + relative,
                                    ErrorFromErrno(linkErr)) == WIM_MSG_ABORT_IMAGE)
                    return WIMLIB_ERR_ABORTED_BY_PROGRESS;
            }
        if (!ok &&
            SendPathMessage(WIM_MSG_WARNING, s.path, ErrorFromErrno(err)) == WIM_MSG_ABORT_IMAGE)
            return WIMLIB_ERR_ABORTED_BY_PROGRESS;
    }
    times->entries = std::move(walk.times);
    return 0;
}

int WriteNtfsTimes(const NtfsTimes& times, const OverlayTarget& target) {
    // Children before their folders, so that nothing written later moves them.
    for (auto it = times.entries.rbegin(); it != times.entries.rend(); ++it) {
        // The value is the array of three 64-bit times, 24 bytes, written with one call.
        if (::lsetxattr(it->path.constData(), "system.ntfs_times", it->times, sizeof it->times,
                        0) == 0)
            continue;
        QString relative =
            QString::fromUtf8(it->path.mid(QFile::encodeName(target.hostRoot).size()));
        relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
        // The root's path equals hostRoot, so nothing is left after the cut and the backslash is
        // added to give "D:\".
        if (!relative.startsWith(QLatin1Char('\\'))) relative.prepend(QLatin1Char('\\'));
        if (SendPathMessage(WIM_MSG_WARNING, target.windowsPrefix + relative,
                            ErrorFromErrno(errno)) == WIM_MSG_ABORT_IMAGE)
            return WIMLIB_ERR_ABORTED_BY_PROGRESS;
    }
    return 0;
}

}  // namespace tw::imaging
