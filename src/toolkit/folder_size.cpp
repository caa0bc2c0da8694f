#include "toolkit/folder_size.h"

#include "platform/files.h"
#include "toolkit/command_runner.h"
#include "toolkit/toolkit_messages.h"

namespace tw {

namespace fs = tw::platform;

namespace {

// The size of a folder known to be one: its entries come with their lengths, so no file is
// looked at again and folders need no check of their own.
uint64_t SizeOfFolder(const QString& folder, MessageSink* messages) {
    uint64_t total = 0;
    const bool opened =
        fs::ForEachEntry(folder, QStringLiteral("*"), [&](const fs::FindEntry& entry) {
            if (entry.kind == fs::EntryKind::Folder)
                total += SizeOfFolder(folder + QLatin1Char('\\') + entry.name, messages);
            else if (entry.kind == fs::EntryKind::File)
                total += entry.length;
            return true;
        });
    if (!opened) {
        if (messages) messages->showMessage(MessageOf(ToolkitMessage::FolderNotOpened));
        return 0;
    }
    return total;
}

bool ListingSucceeded(const QString& output) {
    return output.startsWith(QLatin1Char('\\'));
}

}  // namespace

uint64_t FolderSize(const QString& folder, MessageSink* messages) {
    if (!fs::IsDirectory(folder)) return 0;
    return SizeOfFolder(folder.endsWith(QLatin1Char('\\')) ? folder.chopped(1) : folder, messages);
}

QStringList SplitHardLinkListing(const QString& output) {
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < output.size(); ++i) {
        if (output[i] == QLatin1Char('\r')) {
            if (!line.isEmpty()) lines.append(line);
            line.clear();
            ++i;  // the LF after the CR
        } else {
            line.append(output[i]);
        }
    }
    return lines;
}

bool ListHardLinks(const QString& file, QStringList* links) {
    links->clear();
    QString output = ListHardLinksOutput(file);
    if (!ListingSucceeded(output)) {
        TakeOwnBeforeList(file);
        GrantEveryone(file);
        output = ListHardLinksOutput(file);
        if (!ListingSucceeded(output)) return false;
    }
    *links = SplitHardLinkListing(output);
    return true;
}

}  // namespace tw
