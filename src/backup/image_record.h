// What the backup dialog knows of one image: read from and written into the image's
// information text, and the three texts of its row.
#pragma once

#include <QString>

#include <array>
#include <cstdint>

namespace tw {

struct ImageRecord {
    QString displayName;         // DISPLAYNAME
    QString displayDescription;  // DISPLAYDESCRIPTION: the user's description, listed
    QString name;                // NAME: compared at restore
    QString description;         // DESCRIPTION
    QString flags;               // FLAGS: the edition identifier
    uint64_t size = 0;           // TOTALBYTES - HARDLINKBYTES
    int64_t creationTime = 0;    // seconds since 1970-01-01 00:00 UTC
    // 0 for an image of a 64-bit Windows (which a target without Windows\SysWOW64 cannot
    // run), otherwise non-zero; see ArchitectureFlagOf.
    int32_t architectureFlag = 1;
};

// Reads a record from an image's information text. Each element's text runs from its opening
// tag up to the next '<', searched from the start of the text; nothing is decoded. A missing
// number element counts as 0 (a missing CREATIONTIME as 1970-01-01), and a HARDLINKBYTES
// above TOTALBYTES gives size 0.
ImageRecord ParseImageInformation(const QString& text);

// The architecture flag of an information text: the library records a Windows image's
// processor in WINDOWS/ARCH (0 x86, 5 ARM, 6 IA-64, 9 x64, 12 ARM64). 0 for the 64-bit ones
// (6, 9, 12), 1 for any other value and for a text without ARCH.
int32_t ArchitectureFlagOf(const QString& text);

// The text with DESCRIPTION, NAME, FLAGS, DISPLAYDESCRIPTION and DISPLAYNAME (in this order)
// holding the record's texts: an element present gets its text replaced in place, a missing
// one is inserted before "</IMAGE>". Values go in as they are.
QString WriteImageInformation(const QString& text, const ImageRecord& record);

// The row of the image list: time in local time ("%Y/%m/%d %H:%M"), size, description.
std::array<QString, 3> ImageRowTexts(const ImageRecord& record);

// The Chinese name of an edition, or the edition itself when the table has none.
QString EditionName(const QString& edition);
// The product name without its last edition-length characters, then the edition's name:
// "Windows 7 Ultimate" and "Ultimate" give "Windows 7 旗舰版".
QString DisplayNameOf(const QString& productName, const QString& edition);

// The time text of the backup-information dialog: "%d年%d月%d日 %d:%d", local time, no padding.
QString BackupTimeText(int64_t secondsSince1970);

}  // namespace tw
