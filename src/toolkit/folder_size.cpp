#include "toolkit/folder_size.h"

#include "platform/files.h"
#include "platform/open_folder.h"
#include "toolkit/command_runner.h"
#include "toolkit/subtree_tasks.h"
#include "toolkit/toolkit_messages.h"

#include <vector>

namespace tw {

namespace fs = tw::platform;

namespace {

// What a subtree adds up to: its bytes and the folders in it that could not be opened.
struct Measured {
    uint64_t bytes = 0;
    int unopenable = 0;
};

// The size of a folder known to be one: its entries come with their lengths, so no file is
// looked at again and folders need no check of their own. Subfolders are measured on tasks of
// their own; the sum is the same in any order, and so is the count of folders not opened.
Measured MeasureFolder(fs::OpenFolder& folder) {
    std::vector<fs::OpenFolder::Entry> subfolders;
    Measured measured;
    if (!folder.listFolders(&subfolders, &measured.bytes)) return {0, 1};
    std::vector<Measured> parts(subfolders.size());
    ForEachSubtree(
        subfolders.size(),
        [&](size_t i) {
            fs::OpenFolder subfolder;
            subfolder.open(folder, subfolders[i]);
            parts[i] = MeasureFolder(subfolder);
        },
        [&](size_t i) {
            parts[i] = {0, 1};
        });
    for (const Measured& part : parts) {
        measured.bytes += part.bytes;
        measured.unopenable += part.unopenable;
    }
    return measured;
}

bool ListingSucceeded(const QString& output) {
    return output.startsWith(QLatin1Char('\\'));
}

}  // namespace

uint64_t FolderSize(const QString& folder, MessageSink* messages) {
    if (!fs::IsDirectory(folder)) return 0;
    fs::OpenFolder top;
    top.open(folder.endsWith(QLatin1Char('\\')) ? folder.chopped(1) : folder);
    const Measured measured = MeasureFolder(top);
    // One message per folder not opened, shown on the calling thread once the walk is done,
    // so that no task of the walk waits on a message box.
    if (messages) {
        for (int i = 0; i < measured.unopenable; ++i)
            messages->showMessage(MessageOf(ToolkitMessage::FolderNotOpened));
    }
    return measured.bytes;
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
