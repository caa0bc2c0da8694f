/*
 * Loads a whole hive file into one buffer, validates its structure and then answers lookups
 * straight from those bytes. read() opens and copies the file, then check() walks the bins cell by
 * cell, setting a bit in used_ for each used cell. The lookups lean on that map: an offset taken
 * from a key, list or value must pass isCell() before it is followed. A value is reached in steps,
 * from valueList() to valueAt() to valueName() or valueData(), where the later calls rely on the
 * checks of the earlier ones. Names come back as CellName views into the buffer, so they last only
 * as long as the image.
 */
#include "platform/registry_image.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace tw::platform {

namespace {

constexpr size_t kBinsStart = 0x1000;    // after the base block; cell offsets count from here
constexpr size_t kMinimumFile = 0x2000;  // the smallest file hivex opens
// The base block's checksum sits here and covers the bytes before it.
constexpr size_t kChecksumAt = 0x1FC;
// Bytes at the start of each bin before its first cell.
constexpr size_t kBinHeader = 0x20;
constexpr size_t kPrefetchAhead = 2048;
// hivex reads no value data longer than this.
constexpr uint32_t kMaxValueLength = 8'000'000;
// Offsets in the file are 32 bits wide after the base block.
constexpr uint64_t kMaxFile = kBinsStart + 0xFFFFFFFFull;

// Fields of a key ("nk") cell.
constexpr size_t kNkFlags = 0x06, kNkSubkeyCount = 0x18, kNkSubkeyList = 0x20, kNkValueCount = 0x28,
                 kNkValueList = 0x2C, kNkSecurity = 0x30, kNkNameLength = 0x4C, kNkName = 0x50;
// When this bit is clear, the name is UTF-16 and its length field still counts bytes.
constexpr unsigned kNkLatin1Name = 0x0020;
// Fields of a value ("vk") cell.
constexpr size_t kVkNameLength = 0x06, kVkDataLength = 0x08, kVkData = 0x0C, kVkType = 0x10,
                 kVkFlags = 0x14, kVkName = 0x18;
constexpr unsigned kVkLatin1Name = 0x0001;

// Assembles the bytes one by one, so the address needs no alignment. They are read as unsigned
// char because a signed byte of 0x80 or more would smear ones over the higher bits. The bytes 20
// 10 00 00 give 0x1020.
uint32_t Le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | uint32_t(u[1]) << 8 | uint32_t(u[2]) << 16 | uint32_t(u[3]) << 24;
}

uint16_t Le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint16_t(u[0] | u[1] << 8);
}

// A cell offset as the file stores it (relative to the first bin).
size_t CellAt(const char* field) {
    // A stored 0x20 means file offset 0x1020, the first cell of the first bin. The sum is made in
    // size_t, as a stored value near the 32-bit limit would wrap in uint32_t.
    return kBinsStart + size_t(Le32(field));
}

// The two id letters follow the cell's four-byte size field, hence bytes 4 and 5. The caller must
// know that the cell has at least six bytes.
bool IdIs(const char* cell, const char id[2]) {
    return cell[4] == id[0] && cell[5] == id[1];
}

LSTATUS Corrupt() {
    return ERROR_REGISTRY_CORRUPT;
}

// Fills buffer[from, to) from the same offsets of the file. pread leaves the descriptor's position
// alone, so several threads can share one fd. An empty range succeeds without a read.
bool ReadRange(int fd, char* buffer, size_t from, size_t to) {
    constexpr size_t kPiece = 1 << 20;
    while (from < to) {
        const ssize_t n = ::pread(fd, buffer + from, std::min(kPiece, to - from), off_t(from));
        if (n < 0 && errno == EINTR) continue;
        // Zero means that the file ended before the size fstat gave; it counts as a failure, since
        // the rest of the buffer would hold no file data.
        if (n <= 0) return false;
        from += size_t(n);
    }
    return true;
}

// Reads size bytes from the start of the file. Most of the time goes into the fresh pages of
// the buffer, so a large hive is read in slices by a few threads at once.
bool ReadWhole(int fd, char* buffer, size_t size) {
    constexpr size_t kSliceMinimum = 4 << 20;
    // hardware_concurrency() may return 0 when it cannot tell; at least one thread is needed for
    // the division below.
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min({size_t(4), cores, std::max(size_t(1), size / kSliceMinimum)});
    // Rounded up to whole 4 KiB pages, so that the slices together reach the end of the file; the
    // last may be shorter. With three threads, 12,583,912 bytes give 4,194,637 each, rounded to
    // 4,198,400, and the third slice runs from 8,396,800 to the end.
    const size_t slice = (size / threads + 0xFFF) & ~size_t(0xFFF);
    std::vector<std::thread> helpers;
    helpers.reserve(threads);  // only starting a thread can fail below
    // One char per thread, not vector<bool>: that packs flags into shared words, and threads
    // setting neighbouring flags would race.
    std::vector<char> done(threads, 0);
    for (size_t i = 1; i < threads; ++i) {
        const size_t from = std::min(size, i * slice), to = std::min(size, from + slice);
        try {
            helpers.emplace_back([=, &done] { done[i] = ReadRange(fd, buffer, from, to); });
        } catch (const std::system_error&) {
            done[i] = ReadRange(fd, buffer, from, to);  // no thread to spare: read it here
        }
    }
    // The calling thread reads the first slice itself, so a small file starts no thread at all.
    done[0] = ReadRange(fd, buffer, 0, std::min(size, slice));
    // The helpers write into done and the buffer and use fd, so they must have ended before the
    // results are read and before the caller closes the file.
    for (std::thread& helper : helpers) helper.join();
    return std::all_of(done.begin(), done.end(), [](char ok) { return ok != 0; });
}

}  // namespace

bool CellName::operator==(QStringView name) const {
    return latin1 ? name == QLatin1StringView(data, length)
                  : name == QStringView(reinterpret_cast<const char16_t*>(data), length);
}

// Compares in place, without building a QString for the stored name.
bool CellName::equalsIgnoringCase(QStringView name) const {
    return latin1 ? name.compare(QLatin1StringView(data, length), Qt::CaseInsensitive) == 0
                  : name.compare(QStringView(reinterpret_cast<const char16_t*>(data), length),
                                 Qt::CaseInsensitive) == 0;
}

// Sizes *out first and then writes its characters directly. UTF-16 is copied as it stands, while
// each Latin-1 byte becomes the code unit of the same number.
void CellName::assignTo(QString* out) const {
    out->resize(length);
    char16_t* d = reinterpret_cast<char16_t*>(out->data());
    if (!latin1) {
        std::memcpy(d, data, size_t(length) * 2);
        return;
    }
    qsizetype i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    // Interleaving with zero bytes widens 16 characters per round: 0x41 becomes 0x0041. A name of
    // 20 characters takes one round here and leaves four to the loop below.
    for (; i + 16 <= length; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i + 8), _mm_unpackhi_epi8(v, zero));
    }
#endif
    // Without the cast, a byte such as 0xE9 could be sign-extended to 0xFFE9 where char is signed.
    for (; i < length; ++i) d[i] = static_cast<unsigned char>(data[i]);
}

// Joins seconds and nanoseconds into one number: 2 s and 5 ns give 2,000,000,005. The change time
// is kept as well because setting a file's modification time back still moves it forward.
FileStamp StampOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

namespace {

QString Hex(uint64_t value) {
    return QStringLiteral("0x%1").arg(value, 0, 16);
}

QString SystemError(const char* what, int err) {
    return QStringLiteral("%1: %2").arg(QLatin1StringView(what),
                                        QString::fromLocal8Bit(strerror(err)));
}

// Sets *status, and *reason when it is wanted.
LSTATUS Refuse(LSTATUS status, QString* reason, const QString& why) {
    if (reason) *reason = why;
    return status;
}

}  // namespace

std::shared_ptr<const HiveFileImage> HiveFileImage::read(const QString& hostPath, LSTATUS* status,
                                                         QString* reason) {
    const QByteArray path = QFile::encodeName(hostPath);
    // A link where the hive is expected is not the hive: never read through it.
    struct stat st;
    if (::lstat(path.constData(), &st) != 0) {
        // Saved at once, since building the message may make calls that overwrite errno.
        const int err = errno;
        *status =
            Refuse((err == ENOENT || err == ENOTDIR) ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED,
                   reason, SystemError("stat", err));
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *status = Refuse(ERROR_ACCESS_DENIED, reason, QStringLiteral("not a regular file"));
        return nullptr;
    }
    if (::access(path.constData(), R_OK) != 0) {
        *status = Refuse(ERROR_ACCESS_DENIED, reason, SystemError("access", errno));
        return nullptr;
    }
    // O_NOFOLLOW makes the open fail if the last path component has become a link since lstat().
    // O_NONBLOCK keeps it from waiting should a pipe now stand there; it has no effect on reading
    // a regular file.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        *status = Refuse(err == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED, reason,
                         SystemError("open", err));
        return nullptr;
    }
    // The path may name another file by now, so type, size and stamp are taken from the descriptor
    // that is actually read.
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        *status = Refuse(ERROR_ACCESS_DENIED, reason, QStringLiteral("not a regular file"));
        return nullptr;
    }
    if (uint64_t(opened.st_size) > kMaxFile) {
        ::close(fd);
        *status = Refuse(
            ERROR_BADDB, reason,
            QStringLiteral("%1 bytes: larger than a hive can be").arg(uint64_t(opened.st_size)));
        return nullptr;
    }
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<HiveFileImage> image(new HiveFileImage);
    // Taken before the first byte is read, so the stamp describes the file as it was when reading
    // began, not after a write that came in meanwhile.
    image->stamp_ = StampOf(opened);
    try {
        image->bytes_.resize(qsizetype(opened.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        *status = Refuse(ERROR_NOT_ENOUGH_MEMORY, reason,
                         QStringLiteral("no memory for %1 bytes").arg(uint64_t(opened.st_size)));
        return nullptr;
    }
    const bool complete = ReadWhole(fd, image->bytes_.data(), size_t(image->bytes_.size()));
    ::close(fd);
    if (!complete) {
        // cut short meanwhile, or unreadable
        *status = Refuse(ERROR_BADDB, reason, QStringLiteral("the file could not be read whole"));
        return nullptr;
    }
    *status = image->check(reason);
    // An image that fails its check is dropped here; callers only get one whose used_ map and root
    // are complete.
    if (*status != ERROR_SUCCESS) return nullptr;
    return image;
}

// The order of the tests matters: the size tests come first and allow the reads at fixed offsets
// that follow, and root_ must be set before the walk that looks for it.
LSTATUS HiveFileImage::check(QString* reason) {
    const size_t size = size_t(bytes_.size());
    // What hivex does not check: a file shorter than the bins its base block announces has
    // lost its end.
    if (size < 0x30 || std::memcmp(at(0), "regf", 4) != 0)
        return Refuse(ERROR_BADDB, reason, QStringLiteral("no \"regf\" signature at 0x0"));
    const size_t bins = Le32(at(0x28));
    if (size < kBinsStart + bins)
        return Refuse(ERROR_BADDB, reason,
                      QStringLiteral("the base block announces bins up to %1, the file ends at %2")
                          .arg(Hex(kBinsStart + bins), Hex(size)));
    minorVersion_ = int(Le32(at(0x18)));

    // What hivex checks when it opens a hive.
    if (size < kMinimumFile)
        return Refuse(
            ERROR_BADDB, reason,
            QStringLiteral("the file ends at %1, before %2").arg(Hex(size), Hex(kMinimumFile)));
    if (Le32(at(0x14)) != 1)
        return Refuse(ERROR_BADDB, reason,
                      QStringLiteral("major version %1 at 0x14, not 1").arg(Le32(at(0x14))));
    uint32_t sum = 0;
    // XORs the 127 little-endian words in front of the checksum field (0x1FC / 4 = 127).
    for (size_t i = 0; i < kChecksumAt; i += 4) sum ^= Le32(at(i));
    if (sum != Le32(at(kChecksumAt)))
        return Refuse(ERROR_BADDB, reason,
                      QStringLiteral("base block checksum %1 at %2, the block sums to %3")
                          .arg(Hex(Le32(at(kChecksumAt))), Hex(kChecksumAt), Hex(sum)));
    root_ = CellAt(at(0x24));
    const size_t binsEnd = kBinsStart + bins;
    try {
        // One bit stands for four bytes, so each map byte covers 32 bytes of file. The extra byte
        // covers the remainder when size is not a multiple of 32.
        used_.assign(size / 32 + 1, 0);
    } catch (const std::bad_alloc&) {
        return Refuse(ERROR_NOT_ENOUGH_MEMORY, reason,
                      QStringLiteral("no memory for the cell map"));
    }
    bool rootSeen = false, rootBad = false;
    // Bytes after the announced bins are not walked unless the last bin reaches into them, so no
    // offset there counts as a cell. With no bins at all the loop is skipped and the hive is
    // refused for its missing root.
    for (size_t bin = kBinsStart; bin < size && bin < binsEnd;) {
        if (size - bin < kBinHeader || std::memcmp(at(bin), "hbin", 4) != 0)
            return Refuse(ERROR_BADDB, reason,
                          QStringLiteral("no \"hbin\" signature at %1").arg(Hex(bin)));
        const size_t binSize = Le32(at(bin + 8));
        // A bin must be larger than its header, a multiple of 4 KiB and inside the file. This also
        // rules out size 0, with which the walk would never advance.
        if (binSize <= kBinHeader || (binSize & 0xFFF) != 0 || binSize > size - bin)
            return Refuse(
                ERROR_BADDB, reason,
                QStringLiteral("bin at %1 has the bad size %2").arg(Hex(bin), Hex(binSize)));
        // A bin records its own place relative to the first bin: the one at 0x3000 must hold
        // 0x2000.
        if (CellAt(at(bin + 4)) != bin)
            return Refuse(ERROR_BADDB, reason,
                          QStringLiteral("bin at %1 gives its offset as %2")
                              .arg(Hex(bin), Hex(CellAt(at(bin + 4)))));
        const size_t end = bin + binSize;
        for (size_t cell = bin + kBinHeader; cell < end;) {
            // The walk goes from cell to cell: ask for the bytes ahead before they are needed.
            if (size - cell > kPrefetchAhead) __builtin_prefetch(at(cell) + kPrefetchAhead);
            // The sign tells used from free: 0xFFFFFFA0 is -96, a used cell of 96 bytes including
            // its size field. Negating in 64 bits keeps the lowest 32-bit value from overflowing.
            const auto raw = int32_t(Le32(at(cell)));
            const bool used = raw < 0;
            const int64_t length = used ? -int64_t(raw) : int64_t(raw);
            // Lengths are multiples of four above 4, so a cell has at least 8 bytes. The id and
            // the count at offset 6 can therefore be read from any cell, and the walk always moves
            // on.
            if (length <= 4 || (length & 3) != 0 || uint64_t(length) > end - cell)
                return Refuse(
                    ERROR_BADDB, reason,
                    QStringLiteral("cell at %1 has the bad length %2 (its bin ends at %3)")
                        .arg(Hex(cell))
                        .arg(length)
                        .arg(Hex(end)));
            // The root is only noted here and judged after the walk, so damage in a later bin or
            // cell is reported first.
            if (cell == root_) {
                rootSeen = true;
                rootBad = !used || !IdIs(at(cell), "nk");
            }
            // The cell at 0x102C sets bit 3 of byte 0x81: 0x102C >> 5 is 0x81, and (0x102C >> 2) &
            // 7 is 3.
            if (used) used_[cell >> 5] |= uint8_t(1u << ((cell >> 2) & 7));
            cell += size_t(length);
        }
        bin = end;
    }
    if (!rootSeen)
        return Refuse(ERROR_BADDB, reason,
                      QStringLiteral("the root key %1 is not the start of a cell").arg(Hex(root_)));
    if (rootBad)
        return Refuse(ERROR_BADDB, reason,
                      QStringLiteral("the root key %1 is not a used \"nk\" cell").arg(Hex(root_)));
    return ERROR_SUCCESS;
}

// Takes any number, including offsets straight from the file. Alignment and range are tested
// before the map is indexed. A stored 0xFFFFFFFF becomes 0x100000FFF and already fails on
// alignment.
bool HiveFileImage::isCell(size_t offset) const {
    return (offset & 3) == 0 && offset >= kBinsStart && offset < size_t(bytes_.size()) &&
           (used_[offset >> 5] & (1u << ((offset >> 2) & 7))) != 0;
}

bool HiveFileImage::isCell(size_t offset, const char id[2]) const {
    return isCell(offset) && IdIs(at(offset), id);
}

// Only for offsets that passed isCell(): the size of a used cell is negative, and a free cell's
// would turn into a huge number. The result includes the four-byte size field.
size_t HiveFileImage::cellLength(size_t offset) const {
    return size_t(-int64_t(int32_t(Le32(at(offset)))));
}

// A key or value cell holds at least its fixed fields: the readers below take them unchecked.
bool HiveFileImage::isKey(size_t key) const {
    return isCell(key, "nk") && cellLength(key) >= kNkName;
}

LSTATUS HiveFileImage::keyName(size_t key, CellName* name) const {
    if (!isKey(key)) return Corrupt();
    const char* p = at(key);
    const size_t length = Le16(p + kNkNameLength);
    // The name must end inside its own cell. The length is in bytes here; six bytes of UTF-16
    // become three characters below.
    if (kNkName + length > cellLength(key)) return Corrupt();
    const bool latin1 = (Le16(p + kNkFlags) & kNkLatin1Name) != 0;
    if (!latin1 && length % 2 != 0) return Corrupt();
    *name = {p + kNkName, qsizetype(latin1 ? length : length / 2), latin1};
    return ERROR_SUCCESS;
}

// Succeeds only when the lists hold exactly as many entries as the key declares. After an error
// *children may hold part of them.
LSTATUS HiveFileImage::subkeys(size_t key, std::vector<uint64_t>* children) const {
    if (!isKey(key)) return Corrupt();
    children->clear();
    const size_t count = Le32(at(key) + kNkSubkeyCount);
    if (count == 0) return ERROR_SUCCESS;
    const size_t list = CellAt(at(key) + kNkSubkeyList);
    // Every subkey takes at least a list entry of four bytes.
    if (!isCell(list) || count > size_t(bytes_.size()) / 4) return Corrupt();
    children->reserve(count);
    if (LSTATUS s = addList(list, true, count, children); s != ERROR_SUCCESS) return s;
    return children->size() == count ? ERROR_SUCCESS : Corrupt();
}

// Appends the entries of one list cell, which the caller has already checked with isCell().
// indexRoot permits an "ri" cell, whose entries are further lists.
LSTATUS HiveFileImage::addList(size_t list, bool indexRoot, size_t limit,
                               std::vector<uint64_t>* out) const {
    const char* p = at(list);
    const size_t length = cellLength(list);
    const size_t entries = Le16(p + 6);
    const bool leaf = IdIs(p, "lf") || IdIs(p, "lh");
    if (leaf || IdIs(p, "li")) {
        // "lf" and "lh" entries are eight bytes, of which the first four are the subkey's offset;
        // "li" entries are the offset alone. Three "lf" entries need a cell of at least 8 + 3 * 8
        // = 32 bytes.
        const size_t stride = leaf ? 8 : 4;
        if (8 + entries * stride > length) return Corrupt();
        // Each subkey is checked when it is used: listing a large key touches only its lists.
        for (size_t i = 0; i < entries; ++i) {
            // Stops at the key's declared count, so an index root that names the same list many
            // times cannot make the result grow without bound.
            if (out->size() >= limit) return Corrupt();
            out->push_back(CellAt(p + 8 + i * stride));
        }
        return ERROR_SUCCESS;
    }
    if (!indexRoot || !IdIs(p, "ri") || 8 + entries * 4 > length) return Corrupt();
    for (size_t i = 0; i < entries; ++i) {
        const size_t sub = CellAt(p + 8 + i * 4);
        if (!isCell(sub)) return Corrupt();
        // Passing false refuses an "ri" inside an "ri": the recursion is one level deep and cannot
        // run in a circle.
        if (LSTATUS s = addList(sub, false, limit, out); s != ERROR_SUCCESS) return s;
    }
    return ERROR_SUCCESS;
}

// *count is set before the list is checked, so it holds the declared number even on that error;
// describeKey() reports it.
LSTATUS HiveFileImage::valueList(size_t key, size_t* list, size_t* count) const {
    if (!isKey(key)) return Corrupt();
    *count = Le32(at(key) + kNkValueCount);
    *list = 0;
    if (*count == 0) return ERROR_SUCCESS;
    const size_t cell = CellAt(at(key) + kNkValueList);
    if (!isCell(cell) || 4 + *count * 4 > cellLength(cell)) return Corrupt();
    *list = cell;
    return ERROR_SUCCESS;
}

bool HiveFileImage::hasSecurity(size_t key) const {
    return isKey(key) && isCell(CellAt(at(key) + kNkSecurity), "sk");
}

// list and index must come from a successful valueList(), with index below its count; neither is
// checked again. *value is set even on failure, so that an error message can name the offset.
LSTATUS HiveFileImage::valueAt(size_t list, size_t index, size_t* value) const {
    *value = CellAt(at(list) + 4 + 4 * index);
    return isCell(*value, "vk") && cellLength(*value) >= kVkName ? ERROR_SUCCESS : Corrupt();
}

// value must have passed valueAt(), which makes sure that the fixed fields read here lie in the
// cell.
LSTATUS HiveFileImage::valueName(size_t value, CellName* name) const {
    const char* p = at(value);
    const size_t length = Le16(p + kVkNameLength);
    if (kVkName + length > cellLength(value)) return Corrupt();
    const bool latin1 = (Le16(p + kVkFlags) & kVkLatin1Name) != 0;
    if (!latin1 && length % 2 != 0) return Corrupt();
    *name = {p + kVkName, qsizetype(latin1 ? length : length / 2), latin1};
    return ERROR_SUCCESS;
}

// Works in two passes: it first finds where the data lies and how long it is, then checks capacity
// and copies. The type is set before any failure, so a caller told ERROR_MORE_DATA still has it.
LSTATUS HiveFileImage::valueData(size_t value, uint32_t* type, QByteArray* data,
                                 uint32_t capacity) const {
    const char* p = at(value);
    if (type) *type = Le32(p + kVkType);
    const uint32_t raw = Le32(p + kVkDataLength);
    const size_t declared = raw & 0x7FFFFFFFu;

    // Where the bytes are: up to four in the value cell itself, else one data cell, else the
    // segments of a big-data record.
    const char* single = nullptr;
    size_t length = 0;
    size_t blockList = 0, blocks = 0;
    // The top bit marks data kept in the offset field itself: 0x80000002 means two bytes, at 0x0C
    // and 0x0D of the value cell.
    if (raw & 0x80000000u) {
        if (declared > 4) return Corrupt();
        single = p + kVkData;
        length = declared;
    } else if (declared > kMaxValueLength) {
        return Corrupt();
    } else if (declared > 0) {
        const size_t cell = CellAt(p + kVkData);
        if (!isCell(cell)) return Corrupt();
        // The cell's size field takes four of its bytes. Data that does not fit in the rest has to
        // be a "db" record.
        if (declared <= cellLength(cell) - 4) {
            single = at(cell) + 4;
            length = declared;
        } else {
            if (!IdIs(at(cell), "db")) return Corrupt();
            blocks = Le16(at(cell) + 6);
            blockList = CellAt(at(cell) + 8);
            if (!isCell(blockList) || 4 + blocks * 4 > cellLength(blockList)) return Corrupt();
            for (size_t i = 0; i < blocks; ++i) {
                const size_t segment = CellAt(at(blockList) + 4 + 4 * i);
                if (!isCell(segment)) return Corrupt();
                // A segment gives its cell length less 8, and never more than is still wanted. For
                // 100 declared bytes in two cells of 72, the first gives 64 and the second 36.
                length += std::min(cellLength(segment) - 8, declared - length);
            }
        }
    }
    if (capacity != kRegUnlimited && length > capacity) {
        if (data) data->clear();
        return ERROR_MORE_DATA;
    }
    // Without a buffer the call still runs the checks above; describeKey() uses it that way.
    if (!data) return ERROR_SUCCESS;
    data->resize(qsizetype(length));
    if (single) {
        if (length > 0) std::memcpy(data->data(), single, length);
        return ERROR_SUCCESS;
    }
    size_t done = 0;
    // Must size the segments as the first pass did, since the buffer was made for that total.
    for (size_t i = 0; i < blocks && done < length; ++i) {
        const size_t segment = CellAt(at(blockList) + 4 + 4 * i);
        const size_t n = std::min(cellLength(segment) - 8, length - done);
        std::memcpy(data->data() + done, at(segment) + 4, n);
        done += n;
    }
    return ERROR_SUCCESS;
}

QString HiveFileImage::describeKey(size_t key) const {
    // The parameter at hides the member function at() inside this lambda, and the lambda's own
    // name hides the method, hence this->keyName.
    const auto keyName = [&](size_t at, const QString& what) -> QString {
        if (!isKey(at)) return QStringLiteral("%1 %2 is not a used \"nk\" cell").arg(what, Hex(at));
        CellName name;
        if (this->keyName(at, &name) != ERROR_SUCCESS)
            return QStringLiteral("the name of %1 %2 does not fit its cell").arg(what, Hex(at));
        return {};
    };
    if (QString fault = keyName(key, QStringLiteral("the key")); !fault.isEmpty()) return fault;

    std::vector<uint64_t> children;
    if (subkeys(key, &children) != ERROR_SUCCESS) {
        // The key cell passed isKey() in the lambda above, so its count and list fields can be
        // read although subkeys() failed.
        const size_t count = Le32(at(key) + kNkSubkeyCount);
        const size_t list = CellAt(at(key) + kNkSubkeyList);
        if (!isCell(list))
            return QStringLiteral("the subkey list %1 of the key %2 is not a used cell")
                .arg(Hex(list), Hex(key));
        return QStringLiteral("the subkey list %1 of the key %2 does not hold its %3 subkeys")
            .arg(Hex(list), Hex(key))
            .arg(count);
    }
    // subkeys() does not look at the cells it lists, so each one is tested here.
    for (uint64_t child : children)
        if (QString fault = keyName(size_t(child), QStringLiteral("the subkey")); !fault.isEmpty())
            return fault + QStringLiteral(" (listed by the key %1)").arg(Hex(key));

    size_t list = 0, count = 0;
    if (valueList(key, &list, &count) != ERROR_SUCCESS)
        return QStringLiteral("the value list %1 of the key %2 does not hold its %3 values")
            .arg(Hex(CellAt(at(key) + kNkValueList)), Hex(key))
            .arg(count);
    for (size_t i = 0; i < count; ++i) {
        size_t value = 0;
        if (valueAt(list, i, &value) != ERROR_SUCCESS)
            return QStringLiteral("value %1 of the key %2 is at %3, not a used \"vk\" cell")
                .arg(i)
                .arg(Hex(key), Hex(value));
        CellName name;
        if (valueName(value, &name) != ERROR_SUCCESS)
            return QStringLiteral("the name of the value %1 does not fit its cell").arg(Hex(value));
        if (valueData(value, nullptr, nullptr, kRegUnlimited) != ERROR_SUCCESS)
            return QStringLiteral("the data of the value %1 lies outside its cells")
                .arg(Hex(value));
    }
    // Tested last, as reading names, subkeys and values does not need the security cell.
    if (!hasSecurity(key)) return QStringLiteral("the key %1 has no security cell").arg(Hex(key));
    return {};
}

}  // namespace tw::platform
