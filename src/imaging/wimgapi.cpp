/*
 * Offers a handle-based interface for WIM files on top of wimlib: opening or creating a file,
 * reading and changing image descriptions, capturing, applying and checking images. A file handle
 * and the image handles loaded from it share one FileState, whose mutex is held while its
 * WIMStruct is in use. A capture or apply passes an Operation to wimlib's progress function, which
 * turns library events into messages for the process-wide callbacks and turns their answers into
 * skips or an abort. Failures become Windows error codes kept per thread. Work starts with
 * WIMCreateFile, and a WIMStruct that was changed is replaced by opening the file again.
 */
#include "imaging/wimgapi.h"

#include "imaging/interruption.h"
#include "imaging/kind_conflicts.h"
#include "imaging/messages.h"
#include "imaging/ntfs_overlay.h"
#include "platform/drives.h"
#include "platform/errors.h"
#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <wimlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tw::imaging {

// Shared by the file handle and the image handles made from it, so the WIM stays open until the
// last of them is closed, in whatever order that happens.
struct FileState {
    std::mutex mutex;  // wimlib's WIMStruct is used by one thread at a time
    // Kept as the caller gave it, for messages and WIMGetAttributes; the library opens hostPath
    // instead.
    QString windowsPath;
    QString hostPath;
    // Null after a failed Reopen. Functions that use it therefore test it after taking the mutex
    // and answer ERROR_INVALID_HANDLE, while the handle itself can still be closed.
    WIMStruct* wim = nullptr;
    bool writable = false;
    QString temporaryPath;
    ~FileState() {
        if (wim) wimlib_free(wim);
    }
};

// What a WimHandle points to. The image number counts from 1, so 0 is free to mark a file handle,
// and Valid tells the two kinds apart by it.
struct WimObject {
    std::shared_ptr<FileState> file;
    int image = 0;  // 0 for a file handle
};

namespace {

// Set by Fail alone and not reset by a call that succeeds, so the value means something only right
// after a failure, and only on the thread where the call failed.
thread_local uint32_t lastError = ERROR_SUCCESS;

// Returns false so that a bool function can end with "return Fail(code)". Functions that return a
// handle write "return Fail(code), nullptr": the comma sets the error first and then yields the
// null handle.
bool Fail(uint32_t code) {
    lastError = code;
    return false;
}

// A static inside a function is built at its first use, under the language's own locking, so it
// does not depend on the order in which source files are initialised.
std::mutex& HandleMutex() {
    static std::mutex mutex;
    return mutex;
}
std::unordered_set<WimObject*>& Handles() {
    static std::unordered_set<WimObject*> handles;
    return handles;
}

// Registers the object, since Valid accepts only pointers found in the set. The handle takes its
// own share of the FileState.
WimHandle NewHandle(std::shared_ptr<FileState> file, int image) {
    auto* object = new WimObject{std::move(file), image};
    std::lock_guard lock(HandleMutex());
    Handles().insert(object);
    return object;
}

// Looks the pointer up before reading through it, so a closed or foreign handle is refused without
// touching its memory. wantImage chooses the kind: a file handle passed where an image is wanted
// fails like an unknown one. The lock ends with the check, so a handle must stay open until the
// calls using it have returned.
bool Valid(WimHandle handle, bool wantImage) {
    std::lock_guard lock(HandleMutex());
    if (!handle || !Handles().count(handle) || (handle->image != 0) != wantImage)
        return Fail(ERROR_INVALID_HANDLE);
    return true;
}

struct Callback {
    WimMessageCallback callback;
    void* userData;
};
std::mutex& CallbackMutex() {
    static std::mutex mutex;
    return mutex;
}
std::vector<Callback>& Callbacks() {
    static std::vector<Callback> callbacks;
    return callbacks;
}

// Called from WIMCreateFile, where a handle chain begins, so the other functions find the library
// ready. The once flag makes it harmless to call for each file and from several threads.
void InitialiseLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        wimlib_global_init(0);
        // The library's own error texts on standard error, for diagnosis.
        if (!qEnvironmentVariableIsEmpty("TARNWICK_WIMLIB_ERRORS")) wimlib_set_print_errors(true);
    });
}

// Opens the file's current contents again (after a write, or a failed one).
int Reopen(FileState* file) {
    // The old WIMStruct goes first and the pointer is cleared, so a failed open leaves null and
    // not a freed pointer. Changes made in memory but not written are lost here, as is a
    // registered progress function. The caller holds the mutex, except in WIMCreateFile, where
    // nobody else knows the file yet.
    if (file->wim) wimlib_free(file->wim);
    file->wim = nullptr;
    const QByteArray host = QFile::encodeName(file->hostPath);
    return wimlib_open_wim(host.constData(), file->writable ? WIMLIB_OPEN_FLAG_WRITE_ACCESS : 0,
                           &file->wim);
}

// Gives -1 for an unknown value, which cannot be mistaken for a library type; WIMCreateFile turns
// it into ERROR_INVALID_PARAMETER before anything is written.
int LibraryCompression(uint32_t compression) {
    switch (compression) {
        case WIM_COMPRESS_NONE:
            return WIMLIB_COMPRESSION_TYPE_NONE;
        case WIM_COMPRESS_XPRESS:
            return WIMLIB_COMPRESSION_TYPE_XPRESS;
        case WIM_COMPRESS_LZX:
            return WIMLIB_COMPRESSION_TYPE_LZX;
        default:
            return -1;
    }
}

// Writes a new file without images: to a temporary name first, so that no half-written
// file is ever seen under the name.
int CreateEmptyWim(const QString& hostPath, int compression) {
    WIMStruct* wim = nullptr;
    int rc = wimlib_create_new_wim(wimlib_compression_type(compression), &wim);
    if (rc) return rc;
    // The temporary file lies in the same folder, because rename works only within one file
    // system. The process number keeps two processes from sharing a name: "a.wim" in process 4321
    // is written as "a.wim.tw-new-4321".
    const QString temporary = hostPath + QStringLiteral(".tw-new-%1").arg(::getpid());
    const QByteArray tmp = QFile::encodeName(temporary);
    // Flushed to disk before the rename, so that after a crash the final name does not point to
    // data that was never written out.
    rc = wimlib_write(wim, tmp.constData(), WIMLIB_ALL_IMAGES, WIMLIB_WRITE_FLAG_FSYNC, 0);
    wimlib_free(wim);
    // The rename replaces an existing file in one step. With WIM_CREATE_ALWAYS the old WIM
    // therefore stays whole until the new one is complete.
    if (rc == 0 && ::rename(tmp.constData(), QFile::encodeName(hostPath).constData()) != 0)
        rc = WIMLIB_ERR_RENAME;
    if (rc) ::unlink(tmp.constData());
    return rc;
}

// A source or target: its host folder and the Windows prefix of the paths below it.
struct Location {
    QString host;
    QString prefix;  // "D:" or "D:\Data"
};

// Turns a Windows path into the pair used to translate names both ways. Trailing backslashes go
// first: "D:\" becomes "D:", whose two characters mark a drive root and are looked up in the drive
// map, while "D:\Data\" becomes "D:\Data" and is resolved as a path. The target must be an
// existing folder and not itself a symbolic link.
bool ResolveLocation(const QString& path, Location* location) {
    const QChar letter = platform::DriveLetterOf(path);
    if (letter.isNull()) return Fail(ERROR_INVALID_PARAMETER);
    QString prefix = path;
    while (prefix.endsWith(QLatin1Char('\\'))) prefix.chop(1);
    QString host;
    if (prefix.size() == 2) {
        host = platform::DriveMap::instance().hostDir(letter);
    } else {
        const platform::ResolvedPath resolved = platform::ResolvePath(prefix);
        if (!resolved) return Fail(ERROR_INVALID_PARAMETER);
        host = resolved.host;
    }
    if (host.isEmpty()) return Fail(ERROR_PATH_NOT_FOUND);
    const QFileInfo info(host);
    if (!info.isDir() || info.isSymLink()) return Fail(ERROR_PATH_NOT_FOUND);
    // Canonical, so that links further up the path do not matter when this folder is compared with
    // mount points, with the WIM file's path and with the names the library reports.
    location->host = info.canonicalFilePath();
    location->prefix = prefix;
    return true;
}

// One running capture or apply, as wimlib's progress function sees it.
struct Operation {
    QString prefix;       // Windows prefix
    QByteArray hostRoot;  // directory mode: the host folder the library names paths in
    bool ntfs = false;    // NTFS-volume mode: paths are relative to the volume root
    QByteArray wimHost;   // the WIM file being written, never captured into itself
    // Starts at -1 so that 0 percent counts as a change and is sent.
    int lastPercent = -1;
    // Once set it stays set: Progress stops at its next call, and FinalError reports an abort
    // whatever code the library returned.
    bool aborted = false;

    // In directory mode, with prefix "D:\Data" and hostRoot "/mnt/d/Data", the path
    // "/mnt/d/Data/a/b.txt" loses its root and becomes "D:\Data\a\b.txt". In volume mode
    // "/a/b.txt" with prefix "D:" becomes "D:\a\b.txt".
    QString WindowsPath(const char* libraryPath) const {
        QByteArray path(libraryPath);
        if (!ntfs && path.startsWith(hostRoot)) path = path.mid(hostRoot.size());
        QString relative = QString::fromUtf8(path);
        relative.replace(QLatin1Char('/'), QLatin1Char('\\'));
        // Needed when nothing is left after the root is cut off, or when the root was "/" and took
        // the leading slash with it. The folder itself comes out as "D:\Data\".
        if (!relative.startsWith(QLatin1Char('\\'))) relative.prepend(QLatin1Char('\\'));
        return prefix + relative;
    }
    // The root can appear as an empty rest or as "/". Progress uses this to leave the root out of
    // the per-file question, since excluding it would leave nothing to capture.
    bool IsRoot(const char* libraryPath) const {
        QByteArray path(libraryPath);
        if (!ntfs && path.startsWith(hostRoot)) path = path.mid(hostRoot.size());
        return path.isEmpty() || path == "/";
    }
    // Sends a message only when the whole percentage changes: 512 of 2048 bytes gives 25, and
    // further calls stay silent until 26. A total of zero counts as finished, which also avoids a
    // division by zero.
    int Percent(uint64_t done, uint64_t total) {
        const int percent = total ? int(done * 100 / total) : 100;
        if (percent == lastPercent) return WIMLIB_PROGRESS_STATUS_CONTINUE;
        lastPercent = percent;
        return Status(SendMessage(WIM_MSG_PROGRESS, uintptr_t(percent), 0));
    }
    // Turns a callback's answer into a library status. A later success does not take back an
    // earlier abort.
    int Status(uint32_t answer) {
        if (answer == WIM_MSG_ABORT_IMAGE) aborted = true;
        return aborted ? WIMLIB_PROGRESS_STATUS_ABORT : WIMLIB_PROGRESS_STATUS_CONTINUE;
    }
};

// wimlib calls this during a capture or apply, with the Operation given at registration as
// context. The return value decides whether the library goes on; other answers are written back
// into info.
enum wimlib_progress_status Progress(enum wimlib_progress_msg msg, union wimlib_progress_info* info,
                                     void* context) {
    auto* op = static_cast<Operation*>(context);
    // Recorded in the operation and not just returned, so that the final error is
    // ERROR_REQUEST_ABORTED and no failure message is sent.
    if (InterruptRequested()) op->aborted = true;
    if (op->aborted) return WIMLIB_PROGRESS_STATUS_ABORT;
    int status = WIMLIB_PROGRESS_STATUS_CONTINUE;
    switch (msg) {
        case WIMLIB_PROGRESS_MSG_TEST_FILE_EXCLUSION: {
            const char* path = info->test_file_exclusion.path;
            if (!path || op->IsRoot(path)) break;
            // Both paths are canonical host paths, so a plain byte comparison finds the WIM file.
            // The check is left out in volume mode, because WIMCaptureImage refuses a WIM that
            // lies on the captured volume before it begins.
            if (!op->ntfs && op->wimHost == path) {
                info->test_file_exclusion.will_exclude = true;
                status = op->Status(
                    SendPathMessage(WIM_MSG_INFO, op->WindowsPath(path), ERROR_SHARING_VIOLATION));
                break;
            }
            // The file is kept unless a callback clears the flag, so without callbacks the whole
            // tree is captured.
            bool include = true;
            status = op->Status(SendProcessMessage(op->WindowsPath(path), &include));
            if (!include) info->test_file_exclusion.will_exclude = true;
            break;
        }
        case WIMLIB_PROGRESS_MSG_SCAN_DENTRY:
            // A file type an image cannot hold (socket, device without UNIX data) is left out.
            if (info->scan.status == 2 /* WIMLIB_SCAN_DENTRY_UNSUPPORTED */ && info->scan.cur_path)
                status = op->Status(SendPathMessage(
                    WIM_MSG_INFO, op->WindowsPath(info->scan.cur_path), ERROR_NOT_SUPPORTED));
            break;
        case WIMLIB_PROGRESS_MSG_HANDLE_ERROR: {
            // A file that cannot be read: reported and left out, unless the callback aborts.
            const char* path = info->handle_error.path;
            // An error without a path is reported against the captured location as a whole.
            const QString windowsPath = path ? op->WindowsPath(path) : op->prefix;
            status =
                op->Status(SendPathMessage(WIM_MSG_WARNING, windowsPath,
                                           ErrorFromWimlib(info->handle_error.error_code, errno)));
            // Without this flag the library would end the operation with the error. It is set only
            // when nobody aborted.
            info->handle_error.will_ignore = status == WIMLIB_PROGRESS_STATUS_CONTINUE;
            break;
        }
        case WIMLIB_PROGRESS_MSG_WRITE_STREAMS:
            status =
                op->Percent(info->write_streams.completed_bytes, info->write_streams.total_bytes);
            break;
        case WIMLIB_PROGRESS_MSG_EXTRACT_TREE_BEGIN: {
            // SendProcessMessage needs somewhere to put the answer, but it is not used here: this
            // message announces the target's root, and only an abort has an effect.
            bool include = true;
            status = op->Status(SendProcessMessage(op->prefix + QLatin1Char('\\'), &include));
            break;
        }
        case WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS:
            status = op->Percent(info->extract.completed_bytes, info->extract.total_bytes);
            break;
        default:
            break;
    }
    return wimlib_progress_status(status);
}

// Tells the callbacks why an operation failed (not for an abort they asked for).
void ReportFailure(const Operation& op, int rc, int err, const QString& path) {
    if (rc && rc != WIMLIB_ERR_ABORTED_BY_PROGRESS && !op.aborted)
        SendPathMessage(WIM_MSG_ERROR, path.isEmpty() ? op.prefix : path, ErrorFromWimlib(rc, err));
}

// An abort outranks the library's code, which may describe only a consequence of stopping.
uint32_t FinalError(const Operation& op, int rc, int err) {
    return op.aborted ? ERROR_REQUEST_ABORTED : ErrorFromWimlib(rc, err);
}

// A busy volume is tried again a while, with a RETRY message each time.
std::function<bool(int)> BusyRetry(Operation* op, const QString& mountPoint) {
    // The count is held by a shared pointer because std::function copies its target: copies go on
    // counting together. The operation is held by plain pointer and must outlive the returned
    // function.
    auto tries = std::make_shared<int>(0);
    return [op, mountPoint, tries](int err) {
        // Allows 100 waits of 100 ms, about ten seconds besides the time the callbacks and the
        // attempts take; the 101st call gives up. An abort also ends it, and then op->aborted
        // tells the caller which of the two it was.
        if (++*tries > 100) return false;
        if (op->Status(SendPathMessage(WIM_MSG_RETRY, mountPoint, ErrorFromErrno(err))) !=
            WIMLIB_PROGRESS_STATUS_CONTINUE)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return true;
    };
}

// Returns the text from the first exact "<TAG>" up to the next "<", or to the end of the text if
// there is none. Since the "<" is part of the search, NAME does not match inside "<DISPLAYNAME>".
// The present flag separates a missing tag from an empty one.
QString TagText(const QString& text, const QString& tag, bool* present) {
    const QString open = QLatin1Char('<') + tag + QLatin1Char('>');
    const qsizetype start = text.indexOf(open);
    *present = start >= 0;
    if (start < 0) return {};
    const qsizetype from = start + open.size();
    qsizetype end = text.indexOf(QLatin1Char('<'), from);
    if (end < 0) end = text.size();
    QString value = text.mid(from, end - from);
    // The ampersand is replaced last. Done first, "&amp;lt;" would become "&lt;" and then "<",
    // though it stands for the literal text "&lt;".
    value.replace(QLatin1String("&lt;"), QLatin1String("<"))
        .replace(QLatin1String("&gt;"), QLatin1String(">"))
        .replace(QLatin1String("&quot;"), QLatin1String("\""))
        .replace(QLatin1String("&apos;"), QLatin1String("'"))
        .replace(QLatin1String("&amp;"), QLatin1String("&"));
    return value;
}

// HIGHPART/LOWPART as "0x" and eight upper-case hex digits.
QString NormaliseTimeParts(QString element) {
    // The back-reference asks for the closing tag of the same name, and the "0x" is optional and
    // outside the captured digits.
    static const QRegularExpression part(
        QStringLiteral("<(HIGHPART|LOWPART)>\\s*(0[xX])?([0-9A-Fa-f]+)\\s*</\\1>"));
    QString out;
    qsizetype last = 0;
    auto it = part.globalMatch(element);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += element.mid(last, m.capturedStart() - last);
        // For example "0x1d2" is read as hexadecimal 1D2 and written back as "0x000001D2". Upper
        // case is applied to the digits alone, so the "x" stays small. The text between matches is
        // copied unchanged.
        const uint32_t value = m.captured(3).toUInt(nullptr, 16);
        out += QStringLiteral("<%1>0x%2</%1>")
                   .arg(m.captured(1),
                        QString::number(value, 16).rightJustified(8, QLatin1Char('0')).toUpper());
        last = m.capturedEnd();
    }
    out += element.mid(last);
    return out;
}

// Cuts one image's element out of the WIM's XML text. The caller holds the file's mutex and has
// checked that the WIMStruct is there.
bool ImageElement(FileState* file, int image, QString* element) {
    void* buffer = nullptr;
    size_t size = 0;
    const int rc = wimlib_get_xml_data(file->wim, &buffer, &size);
    if (rc) return Fail(ErrorFromWimlib(rc, errno));
    // The size is in bytes and the text is UTF-16, hence half as many characters. The string makes
    // its own copy, so the library's buffer can be freed right after.
    QString xml = QString::fromUtf16(static_cast<const char16_t*>(buffer), qsizetype(size / 2));
    std::free(buffer);
    if (xml.startsWith(QChar(0xFEFF))) xml.remove(0, 1);
    const QString open = QStringLiteral("<IMAGE INDEX=\"%1\">").arg(image);
    const qsizetype start = xml.indexOf(open);
    // The search for the end begins at the image's own start, so an earlier image's closing tag is
    // not taken. The 8 added below is the length of "</IMAGE>", which belongs to the result.
    const qsizetype end = start < 0 ? -1 : xml.indexOf(QLatin1String("</IMAGE>"), start);
    if (end < 0) return Fail(ERROR_INVALID_DATA);
    *element = NormaliseTimeParts(xml.mid(start, end + 8 - start));
    return true;
}

}  // namespace

// Unpacks the two number parameters according to the message kind. Paths are copied and may be
// kept; include points to a variable of the sender and may be used only until the callback
// returns. An unknown message leaves the defaults in place.
WimMessage DecodeMessage(uint32_t messageId, uintptr_t wParam, intptr_t lParam) {
    WimMessage m;
    auto path = [&] { return QString::fromUtf16(reinterpret_cast<const char16_t*>(wParam)); };
    switch (messageId) {
        case WIM_MSG_PROGRESS:
            m.kind = WimMessage::Kind::Progress;
            m.percent = unsigned(wParam);
            break;
        case WIM_MSG_PROCESS:
            m.kind = WimMessage::Kind::Process;
            m.path = path();
            m.include = reinterpret_cast<int32_t*>(lParam);
            break;
        case WIM_MSG_ERROR:
        case WIM_MSG_RETRY:
        case WIM_MSG_INFO:
        case WIM_MSG_WARNING:
            m.kind = messageId == WIM_MSG_ERROR   ? WimMessage::Kind::Error
                     : messageId == WIM_MSG_RETRY ? WimMessage::Kind::Retry
                     : messageId == WIM_MSG_INFO  ? WimMessage::Kind::Info
                                                  : WimMessage::Kind::Warning;
            m.path = path();
            m.errorCode = uint32_t(lParam);
            break;
        default:
            break;
    }
    return m;
}

// Calls the callbacks on the thread that does the work. During a capture or apply that thread
// holds the file's mutex, which cannot be taken twice, so a callback must not call functions that
// lock the same file.
uint32_t SendMessage(uint32_t message, uintptr_t wParam, intptr_t lParam) {
    // A program asked to stop asks nobody any more: the operation aborts.
    if (InterruptRequested()) return WIM_MSG_ABORT_IMAGE;
    // Works on a copy, so the lock is not held while callbacks run and one of them may register or
    // unregister. A callback removed meanwhile by another thread can still get this one message.
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(CallbackMutex());
        callbacks = Callbacks();
    }
    // One abort is enough, but the remaining callbacks still hear the message. With no callbacks
    // the answer is success.
    uint32_t answer = WIM_MSG_SUCCESS;
    for (const Callback& c : callbacks)
        if (c.callback(message, wParam, lParam, c.userData) == WIM_MSG_ABORT_IMAGE)
            answer = WIM_MSG_ABORT_IMAGE;
    return answer;
}

// The receiver gets a pointer into the string's own memory, valid only during the call; a callback
// that needs the path later must copy it.
uint32_t SendPathMessage(uint32_t message, const QString& path, uint32_t code) {
    return SendMessage(message, reinterpret_cast<uintptr_t>(path.utf16()), intptr_t(code));
}

uint32_t SendProcessMessage(const QString& path, bool* include) {
    // The callbacks share this one flag, so the last one to write it decides. If the program was
    // asked to stop, no callback runs, the flag stays 1 and the abort is in the answer.
    int32_t keep = 1;
    const uint32_t answer = SendMessage(WIM_MSG_PROCESS, reinterpret_cast<uintptr_t>(path.utf16()),
                                        reinterpret_cast<intptr_t>(&keep));
    *include = keep != 0;
    return answer;
}

uint32_t ErrorFromErrno(int err) {
    // A failure that left no errno has no nearer code.
    return err == 0 ? ERROR_GEN_FAILURE : platform::WindowsErrorFromErrno(err);
}

// err is the errno saved directly after the failing library call, before another call could change
// it. Codes that name a cause are translated alone; for those that only name a failed step, errno
// gives the nearer reason, and a general code is used where there is none.
uint32_t ErrorFromWimlib(int code, int err) {
    switch (code) {
        case WIMLIB_ERR_SUCCESS:
            return ERROR_SUCCESS;
        case WIMLIB_ERR_ABORTED_BY_PROGRESS:
            return ERROR_REQUEST_ABORTED;
        case WIMLIB_ERR_NOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case WIMLIB_ERR_WIM_IS_READONLY:
        case WIMLIB_ERR_WIM_IS_ENCRYPTED:
            return ERROR_ACCESS_DENIED;
        case WIMLIB_ERR_ALREADY_LOCKED:
            return ERROR_SHARING_VIOLATION;
        case WIMLIB_ERR_INVALID_IMAGE:
        case WIMLIB_ERR_INVALID_PARAM:
            return ERROR_INVALID_PARAMETER;
        case WIMLIB_ERR_NOT_A_WIM_FILE:
        case WIMLIB_ERR_INVALID_HEADER:
        case WIMLIB_ERR_XML:
        case WIMLIB_ERR_INVALID_METADATA_RESOURCE:
        case WIMLIB_ERR_DECOMPRESSION:
        case WIMLIB_ERR_INVALID_RESOURCE_HASH:
        case WIMLIB_ERR_INVALID_LOOKUP_TABLE_ENTRY:
        case WIMLIB_ERR_UNEXPECTED_END_OF_FILE:
        case WIMLIB_ERR_INTEGRITY:
        case WIMLIB_ERR_RESOURCE_NOT_FOUND:
        case WIMLIB_ERR_METADATA_NOT_FOUND:
            return ERROR_INVALID_DATA;
        case WIMLIB_ERR_READ:
            return err ? ErrorFromErrno(err) : ERROR_READ_FAULT;
        case WIMLIB_ERR_WRITE:
            // Only a full disk is told apart: ENOSPC gives ERROR_DISK_FULL, while EIO, for
            // example, gives ERROR_WRITE_FAULT.
            return err == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
        case WIMLIB_ERR_OPEN:
        case WIMLIB_ERR_OPENDIR:
        case WIMLIB_ERR_STAT:
        case WIMLIB_ERR_READLINK:
        case WIMLIB_ERR_MKDIR:
        case WIMLIB_ERR_LINK:
        case WIMLIB_ERR_NTFS_3G:
        case WIMLIB_ERR_SET_ATTRIBUTES:
        case WIMLIB_ERR_SET_SECURITY:
        case WIMLIB_ERR_SET_TIMESTAMPS:
        case WIMLIB_ERR_RENAME:
            return err ? ErrorFromErrno(err) : ERROR_GEN_FAILURE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

// Decides from the disposition whether to create, writes an empty WIM if so, and then opens the
// file the same way in both cases. No handle exists until the open has succeeded, so a failure
// leaves nothing to close.
WimHandle WIMCreateFile(const QString& path, uint32_t desiredAccess, uint32_t disposition,
                        uint32_t /*flags*/, uint32_t compression, uint32_t* creationResult) {
    InitialiseLibrary();
    const platform::ResolvedPath resolved = platform::ResolvePath(path);
    if (!resolved) return Fail(ERROR_INVALID_PARAMETER), nullptr;
    const bool write = desiredAccess & GENERIC_WRITE;
    // Access must include reading or writing; asking for neither is refused and not taken as
    // read-only.
    if (!(desiredAccess & (GENERIC_READ | GENERIC_WRITE)))
        return Fail(ERROR_INVALID_PARAMETER), nullptr;
    auto file = std::make_shared<FileState>();
    file->windowsPath = path;
    file->hostPath = resolved.host;
    file->writable = write;
    const QByteArray host = QFile::encodeName(resolved.host);
    const bool exists = QFileInfo::exists(resolved.host);
    bool create = false;
    switch (disposition) {
        case WIM_CREATE_NEW:
            if (exists) return Fail(ERROR_FILE_EXISTS), nullptr;
            create = true;
            break;
        case WIM_CREATE_ALWAYS:
            // An existing file is replaced as well, and the creation result then still says
            // WIM_CREATED_NEW.
            create = true;
            break;
        case WIM_OPEN_EXISTING:
            if (!exists) return Fail(ERROR_FILE_NOT_FOUND), nullptr;
            break;
        case WIM_OPEN_ALWAYS:
            create = !exists;
            break;
        default:
            return Fail(ERROR_INVALID_PARAMETER), nullptr;
    }
    if (create) {
        // A new file needs write access, so WIM_OPEN_ALWAYS with read access alone fails when the
        // file is missing.
        if (!write) return Fail(ERROR_ACCESS_DENIED), nullptr;
        const int type = LibraryCompression(compression);
        if (type < 0) return Fail(ERROR_INVALID_PARAMETER), nullptr;
        if (const int rc = CreateEmptyWim(resolved.host, type)) {
            const int err = errno;
            return Fail(ErrorFromWimlib(rc, err)), nullptr;
        }
    } else if (write && ::access(host.constData(), W_OK) != 0) {
        // Tested before the library opens the file, so the caller gets the system's own reason,
        // such as a read-only file system.
        return Fail(ErrorFromErrno(errno)), nullptr;
    }
    if (const int rc = Reopen(file.get())) {
        const int err = errno;
        return Fail(ErrorFromWimlib(rc, err)), nullptr;
    }
    if (creationResult) *creationResult = create ? WIM_CREATED_NEW : WIM_OPENED_EXISTING;
    return NewHandle(std::move(file), 0);
}

bool WIMSetTemporaryPath(WimHandle wim, const QString& path) {
    if (!Valid(wim, false)) return false;
    const QString host = platform::HostPath(path);
    if (host.isEmpty() || !QFileInfo(host).isDir()) return Fail(ERROR_PATH_NOT_FOUND);
    std::lock_guard lock(wim->file->mutex);
    wim->file->temporaryPath = host;
    return true;
}

bool WIMGetAttributes(WimHandle wim, WIM_INFO* info, uint32_t size) {
    if (!Valid(wim, false)) return false;
    // The caller states how large its structure is; a smaller one is refused, because the memset
    // below clears the full size.
    if (!info || size < sizeof(WIM_INFO)) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(wim->file->mutex);
    if (!wim->file->wim) return Fail(ERROR_INVALID_HANDLE);
    struct wimlib_wim_info w;
    if (const int rc = wimlib_get_wim_info(wim->file->wim, &w))
        return Fail(ErrorFromWimlib(rc, errno));
    std::memset(info, 0, sizeof(WIM_INFO));
    // The copy carries no terminating zero: cutting at 259 characters leaves the last place to the
    // zero that memset put there.
    const QString path = wim->file->windowsPath.left(259);
    std::memcpy(info->WimPath, path.utf16(), size_t(path.size()) * 2);
    std::memcpy(info->Guid, w.guid, sizeof info->Guid);
    info->ImageCount = w.image_count;
    info->CompressionType = w.compression_type == WIMLIB_COMPRESSION_TYPE_LZX ? WIM_COMPRESS_LZX
                            : w.compression_type == WIMLIB_COMPRESSION_TYPE_XPRESS
                                ? WIM_COMPRESS_XPRESS
                            : w.compression_type == WIMLIB_COMPRESSION_TYPE_NONE ? WIM_COMPRESS_NONE
                                                                                 : 3;
    info->PartNumber = w.part_number;
    info->TotalParts = w.total_parts;
    info->BootIndex = w.boot_index;
    info->WimAttributes = 0;
    return true;
}

// Returns 0 for a failure as well as for a file without images.
uint32_t WIMGetImageCount(WimHandle wim) {
    WIM_INFO info;
    return WIMGetAttributes(wim, &info, sizeof info) ? info.ImageCount : 0;
}

// Checks the number against the current count and stores it; no image data is read yet. The new
// handle shares the FileState, so it goes on working after the file handle is closed.
WimHandle WIMLoadImage(WimHandle wim, uint32_t imageIndex) {
    if (!Valid(wim, false)) return nullptr;
    std::lock_guard lock(wim->file->mutex);
    if (!wim->file->wim) return Fail(ERROR_INVALID_HANDLE), nullptr;
    struct wimlib_wim_info w;
    wimlib_get_wim_info(wim->file->wim, &w);
    if (imageIndex < 1 || imageIndex > w.image_count) return Fail(ERROR_INVALID_PARAMETER), nullptr;
    return NewHandle(wim->file, int(imageIndex));
}

bool WIMGetImageInformationText(WimHandle image, QString* text) {
    if (!Valid(image, true)) return false;
    std::lock_guard lock(image->file->mutex);
    if (!image->file->wim) return Fail(ERROR_INVALID_HANDLE);
    return ImageElement(image->file.get(), image->image, text);
}

// Hands out the element as a buffer the caller must release with WIMFreeMemory. The byte count
// leaves out the terminating zero: 10 characters give 20 bytes, with 22 allocated.
bool WIMGetImageInformation(WimHandle image, void** info, uint32_t* byteSize) {
    if (!info || !byteSize) return Fail(ERROR_INVALID_PARAMETER);
    QString text;
    if (!WIMGetImageInformationText(image, &text)) return false;
    const size_t bytes = size_t(text.size()) * 2;
    auto* buffer = static_cast<char16_t*>(std::malloc(bytes + 2));
    if (!buffer) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(buffer, text.utf16(), bytes);
    buffer[text.size()] = 0;
    *info = buffer;
    *byteSize = uint32_t(bytes);
    return true;
}

// Matches the malloc in WIMGetImageInformation; a null pointer is allowed.
void WIMFreeMemory(void* info) {
    std::free(info);
}

// Takes over just the properties listed below from the given XML and ignores its other elements. A
// property whose tag is missing is removed from the image, so a caller changing one value must
// pass the others along.
bool WIMSetImageInformation(WimHandle image, const void* info, uint32_t byteSize) {
    if (!Valid(image, true)) return false;
    if (!info || byteSize % 2) return Fail(ERROR_INVALID_PARAMETER);
    // The length comes from the byte count, so the text needs no terminating zero; an odd count
    // was refused above as it would split a character.
    QString text = QString::fromUtf16(static_cast<const char16_t*>(info), byteSize / 2);
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    FileState* file = image->file.get();
    std::lock_guard lock(file->mutex);
    if (!file->wim) return Fail(ERROR_INVALID_HANDLE);
    if (!file->writable) return Fail(ERROR_ACCESS_DENIED);
    static const char* const properties[] = {"NAME", "DESCRIPTION", "FLAGS", "DISPLAYNAME",
                                             "DISPLAYDESCRIPTION"};
    int rc = 0;
    for (const char* property : properties) {
        bool present = false;
        const QByteArray value = TagText(text, QLatin1String(property), &present).toUtf8();
        // The indexed path: wimlib refuses a plain NAME that another image already has.
        const QByteArray path = QByteArray(property) + "[1]";
        rc = wimlib_set_image_property(file->wim, image->image, path.constData(),
                                       present ? value.constData() : nullptr);
        if (rc) break;
    }
    if (rc == 0) rc = wimlib_overwrite(file->wim, WIMLIB_WRITE_FLAG_FSYNC, 0);
    // Saved now because Reopen makes system calls that may change errno.
    const int err = errno;
    // Also done after a failure: some properties may already be set in memory, and reading the
    // file again drops them so that they cannot slip into a later write.
    const int reopened = Reopen(file);
    if (rc) return Fail(ErrorFromWimlib(rc, err));
    if (reopened) return Fail(ErrorFromWimlib(reopened, errno));
    return true;
}

uint32_t WIMRegisterMessageCallback(WimHandle wim, WimMessageCallback callback, void* userData) {
    // Callbacks belong to the whole process, so a handle is refused and not silently ignored.
    if (wim || !callback) return Fail(ERROR_INVALID_PARAMETER), INVALID_CALLBACK_VALUE;
    std::lock_guard lock(CallbackMutex());
    auto& callbacks = Callbacks();
    for (size_t i = 0; i < callbacks.size(); ++i)
        if (callbacks[i].callback == callback) {
            // Registering the same function again replaces its data, so it is not called twice for
            // one message.
            callbacks[i].userData = userData;
            return uint32_t(i);
        }
    // The returned number is the place in the list at this moment. It shifts when an earlier entry
    // is removed, so callbacks are unregistered by function and not by number.
    callbacks.push_back({callback, userData});
    return uint32_t(callbacks.size() - 1);
}

bool WIMUnregisterMessageCallback(WimHandle wim, WimMessageCallback callback) {
    if (wim) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard lock(CallbackMutex());
    auto& callbacks = Callbacks();
    // Without a function the whole list is emptied, which succeeds even if it was empty already.
    if (!callback) {
        callbacks.clear();
        return true;
    }
    for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
        if (it->callback == callback) {
            callbacks.erase(it);
            return true;
        }
    return Fail(ERROR_INVALID_PARAMETER);
}

// Adds the location as a new last image. A folder is read through the file system; the root of a
// mounted NTFS volume is unmounted, read from its device and mounted back. The steps are add,
// write, reopen, mount back and only then report, so the volume is back before the result is
// given.
WimHandle WIMCaptureImage(WimHandle wim, const QString& path, uint32_t /*captureFlags*/) {
    if (!Valid(wim, false)) return nullptr;
    Location source;
    if (!ResolveLocation(path, &source)) return nullptr;
    FileState* file = wim->file.get();
    std::lock_guard lock(file->mutex);
    if (!file->wim) return Fail(ERROR_INVALID_HANDLE), nullptr;
    if (!file->writable) return Fail(ERROR_ACCESS_DENIED), nullptr;
    const ImagingWork work;
    if (InterruptRequested()) return Fail(ERROR_REQUEST_ABORTED), nullptr;

    Operation op;
    op.prefix = source.prefix;
    op.hostRoot = QFile::encodeName(source.host);
    // Found only when the source is the mount point itself. A folder further down an NTFS volume
    // is captured in directory mode.
    const std::optional<NtfsMount> volume = FindNtfsMount(source.host);
    op.ntfs = volume.has_value();
    // Canonical like hostRoot, so the two can be compared. The slash in the test below keeps a
    // root "/mnt/d" from matching a WIM file in "/mnt/data".
    op.wimHost = QFile::encodeName(QFileInfo(file->hostPath).canonicalFilePath());
    // A volume cannot be read unmounted while the WIM file on it is being written.
    if (op.ntfs && op.wimHost.startsWith(op.hostRoot + '/')) {
        SendPathMessage(WIM_MSG_ERROR, file->windowsPath, ERROR_SHARING_VIOLATION);
        return Fail(ERROR_SHARING_VIOLATION), nullptr;
    }
    // The first two flags switch on events that Progress handles: the question before each file,
    // and the notice about unsupported file types. NORPFIX keeps absolute link targets as they are
    // and does not rewrite them relative to the captured root.
    int flags = WIMLIB_ADD_FLAG_TEST_FILE_EXCLUSION | WIMLIB_ADD_FLAG_EXCLUDE_VERBOSE |
                WIMLIB_ADD_FLAG_NORPFIX;
    QByteArray librarySource = op.hostRoot;
    if (op.ntfs) {
        QString error;
        if (!UnmountNtfsVolume(*volume, BusyRetry(&op, source.prefix + QLatin1Char('\\')),
                               &error)) {
            // BusyRetry sets op.aborted when a callback or an interruption ended the waiting;
            // otherwise the volume stayed busy or could not be taken down.
            const uint32_t code = op.aborted ? ERROR_REQUEST_ABORTED : ERROR_BUSY;
            if (!op.aborted) SendPathMessage(WIM_MSG_ERROR, source.prefix + '\\', code);
            // Unmounted after all (its daemon did not end in time): put it back.
            if (!FindNtfsMount(source.host)) MountNtfsVolume(*volume, &error);
            return Fail(code), nullptr;
        }
        flags |= WIMLIB_ADD_FLAG_NTFS;
        librarySource = QFile::encodeName(volume->device);
    } else {
        // Unix owner, group and mode are recorded only for a folder; WIMApplyImage asks for them
        // back under the same condition.
        flags |= WIMLIB_ADD_FLAG_UNIX_DATA;
    }
    // The operation lives on this stack. Reopen below frees this WIMStruct and the registration
    // with it, so no pointer to the operation outlives the call.
    wimlib_register_progress_function(file->wim, Progress, &op);
    int rc = wimlib_add_image(file->wim, librarySource.constData(), nullptr, nullptr, flags);
    // The scan above mainly collects names and metadata; file contents are read while the WIM is
    // written. The volume therefore has to stay unmounted until this call has returned.
    if (rc == 0) rc = wimlib_overwrite(file->wim, WIMLIB_WRITE_FLAG_FSYNC, 0);
    const int err = errno;
    // Whatever happened, the file is read again as it now is on disk: with the new image,
    // or with exactly the images it had.
    const int reopened = Reopen(file);
    // The mount comes after Reopen, which has freed the WIMStruct that was reading the device. A
    // failed mount is told to the callbacks; the return value goes by the capture.
    bool remounted = true;
    if (op.ntfs) {
        QString error;
        remounted = MountNtfsVolume(*volume, &error);
        if (!remounted)
            SendPathMessage(WIM_MSG_ERROR, source.prefix + QLatin1Char('\\'), ERROR_IO_DEVICE);
    }
    if (rc) {
        ReportFailure(op, rc, err, source.prefix + QLatin1Char('\\'));
        return Fail(FinalError(op, rc, err)), nullptr;
    }
    if (reopened) return Fail(ErrorFromWimlib(reopened, errno)), nullptr;
    struct wimlib_wim_info w;
    wimlib_get_wim_info(file->wim, &w);
    // New images are appended, so the count is the new image's number: with two images before, the
    // handle is for image 3.
    return NewHandle(wim->file, int(w.image_count));
}

// Unlike a capture, this extracts through the mounted file system. On an NTFS volume what the
// extraction leaves out is then added in order: data and reparse points, a fresh mount for
// ntfs-3g, and the times last. In a plain folder a single step follows the extraction.
bool WIMApplyImage(WimHandle image, const QString& path, uint32_t /*applyFlags*/,
                   QString* movedAside) {
    if (movedAside) movedAside->clear();
    if (!Valid(image, true)) return false;
    Location target;
    if (!ResolveLocation(path, &target)) return false;
    FileState* file = image->file.get();
    std::lock_guard lock(file->mutex);
    if (!file->wim) return Fail(ERROR_INVALID_HANDLE);
    const ImagingWork work;
    if (InterruptRequested()) return Fail(ERROR_REQUEST_ABORTED);
    Operation op;
    op.prefix = target.prefix;
    op.hostRoot = QFile::encodeName(target.host);
    const std::optional<NtfsMount> volume = FindNtfsMount(target.host);
    wimlib_register_progress_function(file->wim, Progress, &op);
    int flags = WIMLIB_EXTRACT_FLAG_NORPFIX;
    if (!volume) flags |= WIMLIB_EXTRACT_FLAG_UNIX_DATA;
    std::optional<OverlayTarget> overlay;
    if (volume) overlay = OverlayTarget{target.host, target.prefix, file->hostPath, *volume};
    // Every conflict is found before the first change, and moved aside.
    QString aside;
    const uint32_t conflicts = SetKindConflictsAside(
        file->wim, image->image, {target.host, target.prefix, file->hostPath}, &aside);
    // Handed over before the result is looked at, so the caller learns of it even if moving aside
    // failed partway.
    if (movedAside) *movedAside = aside;
    if (conflicts != ERROR_SUCCESS) {
        // Needed before leaving, because the WIMStruct lives on in the FileState while the
        // operation ends with this function.
        wimlib_register_progress_function(file->wim, nullptr, nullptr);
        return Fail(conflicts);
    }
    int rc = 0;
    // Over an NTFS volume the reparse points are written from the image afterwards; the
    // extraction works on a copy of the image without them.
    if (overlay) rc = DropReparsePoints(file->wim, image->image);
    if (rc == 0) rc = wimlib_extract_image(file->wim, image->image, op.hostRoot.constData(), flags);
    int err = errno;
    // Done after a failed extraction too: DropReparsePoints changed the WIMStruct in memory, and
    // the steps below as well as later calls need the image as the file holds it. An extraction
    // error takes precedence over one from opening again.
    if (overlay) {
        wimlib_register_progress_function(file->wim, nullptr, nullptr);
        const int reopened = Reopen(file);
        if (rc == 0) rc = reopened;
    }
    if (rc == 0 && overlay) {
        NtfsTimes times;
        rc = WriteNtfsData(file->wim, image->image, *overlay, &times);
        err = errno;
        // Mounted again: ntfs-3g has then carried out everything the kernel still had for
        // it, so that no late access time overwrites the image's, and what became a reparse
        // point is seen as one at once. A volume in use keeps its mount.
        QString error;
        // An unmount can report failure although the volume is gone from the mount table, for
        // instance when the daemon did not end in time. It then has to be mounted back just the
        // same.
        const bool down = volume->isFuse() &&
                          (UnmountNtfsVolume(*volume, {}, &error) || !FindNtfsMount(target.host));
        if (down && !MountNtfsVolume(*volume, &error)) {
            SendPathMessage(WIM_MSG_ERROR, target.prefix + QLatin1Char('\\'), ERROR_IO_DEVICE);
            // A volume that did not come back makes the apply fail, but does not hide an earlier
            // error.
            if (rc == 0) rc = WIMLIB_ERR_NTFS_3G, err = EIO;
        }
        // Last, because writing file contents and attributes changes times itself.
        if (rc == 0) {
            rc = WriteNtfsTimes(times, *overlay);
            err = errno;
        }
        if (rc == WIMLIB_ERR_ABORTED_BY_PROGRESS) op.aborted = true;
    }
    if (rc == 0 && !overlay) {
        // The empty last member means that no NTFS volume is involved.
        rc = WriteFolderData(file->wim, image->image,
                             OverlayTarget{target.host, target.prefix, file->hostPath, {}});
        err = errno;
        if (rc == WIMLIB_ERR_ABORTED_BY_PROGRESS) op.aborted = true;
    }
    wimlib_register_progress_function(file->wim, nullptr, nullptr);
    if (rc) {
        ReportFailure(op, rc, err, target.prefix + QLatin1Char('\\'));
        return Fail(FinalError(op, rc, err));
    }
    return true;
}

// Expects a volume the caller has already unmounted and takes over the duty of mounting it back.
// In the early returns the comma runs the mount first and sets the error afterwards, so the caller
// sees the reason for the refusal.
bool WIMApplyImageToVolume(WimHandle image, const NtfsMount& volume, uint32_t /*applyFlags*/) {
    const ImagingWork work;
    QString error;
    // The volume goes back on every path, also for a handle that is no good.
    if (!Valid(image, true)) return MountNtfsVolume(volume, &error), false;
    FileState* file = image->file.get();
    std::lock_guard lock(file->mutex);
    if (!file->wim) return MountNtfsVolume(volume, &error), Fail(ERROR_INVALID_HANDLE);
    // Asked to stop before it began: the volume is mounted back as it is.
    if (InterruptRequested()) return MountNtfsVolume(volume, &error), Fail(ERROR_REQUEST_ABORTED);
    // hostRoot stays empty, because in volume mode the library names paths from the volume's root.
    Operation op;
    op.ntfs = true;
    const std::optional<QString> windows =
        platform::DriveMap::instance().windowsPathFor(volume.mountPoint);
    // A mount point with no drive letter is named by its host path in the messages.
    op.prefix = windows ? *windows : volume.mountPoint;
    while (op.prefix.endsWith(QLatin1Char('\\'))) op.prefix.chop(1);
    wimlib_register_progress_function(file->wim, Progress, &op);
    const QByteArray device = QFile::encodeName(volume.device);
    const int rc = wimlib_extract_image(file->wim, image->image, device.constData(),
                                        WIMLIB_EXTRACT_FLAG_NTFS | WIMLIB_EXTRACT_FLAG_NORPFIX);
    const int err = errno;
    wimlib_register_progress_function(file->wim, nullptr, nullptr);
    // Mounted back before any error is reported, so callbacks that hear of a failure find the
    // volume in place. If both steps fail, the extraction's error is the one returned.
    const bool mounted = MountNtfsVolume(volume, &error);
    if (rc) {
        ReportFailure(op, rc, err, op.prefix + QLatin1Char('\\'));
        return Fail(FinalError(op, rc, err));
    }
    if (!mounted) {
        SendPathMessage(WIM_MSG_ERROR, op.prefix + QLatin1Char('\\'), ERROR_IO_DEVICE);
        return Fail(ERROR_IO_DEVICE);
    }
    return true;
}

// Checks structure, not contents: the directory tree must be readable and the data each file
// refers to must be present. File data itself is read only as far as the integrity table covers
// it.
bool WIMCheckImage(WimHandle image) {
    if (!Valid(image, true)) return false;
    QByteArray host;
    {
        // The lock is held just to copy the path; the long check then runs without blocking other
        // users of the file.
        std::lock_guard lock(image->file->mutex);
        host = QFile::encodeName(image->file->hostPath);
    }
    // A WIMStruct of its own: the file as it is on disk, its integrity table checked.
    WIMStruct* wim = nullptr;
    // A file without an integrity table passes this part, as the flag has an effect only where a
    // table exists.
    int rc = wimlib_open_wim(host.constData(), WIMLIB_OPEN_FLAG_CHECK_INTEGRITY, &wim);
    if (rc == 0)
        rc = wimlib_iterate_dir_tree(
            wim, image->image, "",
            WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE | WIMLIB_ITERATE_DIR_TREE_FLAG_RESOURCES_NEEDED,
            [](const struct wimlib_dir_entry*, void*) { return 0; }, nullptr);
    const int err = errno;
    if (wim) wimlib_free(wim);
    if (rc) return Fail(ErrorFromWimlib(rc, err));
    return true;
}

// Removing the handle from the set under the lock makes a second close fail with
// ERROR_INVALID_HANDLE and not delete the object twice.
bool WIMCloseHandle(WimHandle handle) {
    {
        std::lock_guard lock(HandleMutex());
        if (!handle || !Handles().erase(handle)) return Fail(ERROR_INVALID_HANDLE);
    }
    // Moved out before the delete, so the shared state survives long enough to be looked at.
    std::shared_ptr<FileState> file = std::move(handle->file);
    delete handle;
    // A count of 1 means that no other handle uses the file, so the WIM is closed here. Clearing
    // the pointer keeps the destructor from freeing it again.
    if (file.use_count() == 1) {
        std::lock_guard lock(file->mutex);
        if (file->wim) wimlib_free(file->wim);
        file->wim = nullptr;
    }
    return true;
}

uint32_t WIMGetLastError() {
    return lastError;
}

}  // namespace tw::imaging
