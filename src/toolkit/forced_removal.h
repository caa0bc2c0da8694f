// Removal and relocation of protected files. Each operation tries the plain file operation
// first and escalates: clear the attributes, take ownership and grant Everyone full control
// with the console tools, move the file aside into the drive's "temp147" folder, and as the
// last resort have it deleted at the next restart.
//
// The tree operations never follow a symbolic link or junction: a link inside a tree is
// removed as a link, and a tree whose root is a link is left alone.
#pragma once

#include <QString>

namespace tw {

// How MoveAside names the file in the scratch folder.
enum class MoveAsideName {
    Own,     // the file's own name
    Random,  // a random hexadecimal name
};

// Clears every attribute of a file or folder, taking ownership of it (and then of its
// folder) when the first attempt is refused. True when the attributes were cleared.
bool ForceClearAttributes(const QString& path);

// Deletes a file held by folder. False only when its attributes could not be cleared; a file
// that resists deletion is moved aside (or left for deletion at the next restart) and counts
// as deleted.
bool ForceDeleteFile(const QString& file, const QString& folder);

// Deletes every file below folder and keeps the folders; the first level of subfolders is
// processed in parallel. False when a subfolder could not be processed. A path that is not a
// folder gives true.
bool EmptyFolderTree(const QString& folder);

// Deletes every file below folder, one entry at a time, and keeps the folders.
bool DeleteFilesInTree(const QString& folder);

// Deletes folder with everything below it. Stops at the first subfolder that cannot be
// removed. True when the folder is gone, or was never a folder. The tree is looked at first;
// what its plain removal settles goes in parallel, and every entry that needs more takes its
// steps in the order of a one-by-one walk, after everything before it and before anything
// after it.
bool RemoveFolderTree(const QString& folder);

// Moves a file or folder, replacing an existing destination; takes ownership of the source
// before the first attempt.
bool ForceMove(const QString& source, const QString& destination);

// Creates every missing folder above a file ("D:\x\y\z.dat" creates D:\x and D:\x\y).
bool EnsureParentFolders(const QString& filePath);

// The path without its last "\" and what follows; a path without "\" is returned unchanged.
QString ParentFolder(const QString& path);

// The last resort: moves file into the scratch folder "X:\temp147\" of its drive (five names
// tried, each longer by one random hexadecimal part) or, when every move fails, asks for its
// deletion at the next restart.
void MoveAside(const QString& file, MoveAsideName naming);

// "X:\temp147\" for a path on drive X.
QString ScratchFolderOf(const QString& path);

}  // namespace tw
