// Folder sizes and the hard links of a file.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

namespace tw {

class MessageSink;

// Bytes of every file below folder, each name counted with its full length (a file with
// several names in the tree counts once per name). Links are not followed and count 0. A
// path that is not a folder counts 0. A folder that cannot be opened shows "文件夹无法打开！"
// through messages (when given) and counts 0; the rest of the tree is still counted.
// Subfolders are walked in parallel; the messages are shown on the calling thread, one for
// each folder not opened, once the walk is done.
uint64_t FolderSize(const QString& folder, MessageSink* messages = nullptr);

// Every name of a file as fsutil lists it: paths relative to the root of the file's volume,
// each beginning with "\", in the tool's order. Takes ownership of the file and tries once
// more when the first listing fails. False (and an empty list) when the listing fails.
bool ListHardLinks(const QString& file, QStringList* links);

// The lines of fsutil's hard-link listing: text up to each CR, the character after it
// skipped; text after the last CR and empty lines left out.
QStringList SplitHardLinkListing(const QString& output);

}  // namespace tw
