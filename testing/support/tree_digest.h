// A digest of everything in a host folder, to show that nothing in it changed: every entry's
// relative path, kind, inode, link count, size, mode and contents (links by their targets),
// never following a link.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tw::testing {

struct TreeDigest {
    QStringList lines;  // one per entry, sorted by path
    QByteArray hash;    // SHA-256 of the lines
    bool operator==(const TreeDigest& other) const { return lines == other.lines; }
};

TreeDigest DigestTree(const QString& hostFolder);

// The lines of one digest missing from the other and the other way round, for a failure text.
QString DigestDifference(const TreeDigest& before, const TreeDigest& after);

}  // namespace tw::testing
