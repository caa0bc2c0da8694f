// Writes a target's tree with plain POSIX calls: files with generated contents, hard links,
// folders made once each. Paths are relative, in Windows form.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <cstdint>
#include <functional>

namespace tw::testing {

class TreeWriter {
  public:
    // Everything written gets the modification time mtime (seconds since 1970).
    TreeWriter(const QString& hostRoot, int64_t mtime);

    bool makeDir(const QString& relative);
    bool writeFile(const QString& relative, const QByteArray& content);
    // size bytes generated from contentSeed; above 1 MiB only the first 4 KiB are written
    // and the rest is a hole.
    bool writeGenerated(const QString& relative, uint64_t size, uint64_t contentSeed);
    // Gives a file written by other means the tree's modification time.
    bool stamp(const QString& relative);
    // A socket: listed as a file, but no open call succeeds on it, not even root's.
    bool makeSocket(const QString& relative);
    // A further name of an existing file.
    bool link(const QString& existing, const QString& relative);

    QString error() const { return error_; }
    uint64_t filesWritten() const { return files_; }
    uint64_t linksMade() const { return links_; }

  private:
    QByteArray hostPath(const QString& relative) const;
    bool makeParent(const QString& relative);
    bool fail(const char* what, const QByteArray& path);
    bool writeBytes(const QString& relative, uint64_t size,
                    const std::function<void(char*, size_t, uint64_t)>& fill, uint64_t dense);

    QByteArray root_;
    int64_t mtime_;
    QSet<QString> dirs_;
    QString error_;
    uint64_t files_ = 0;
    uint64_t links_ = 0;
};

// Deterministic bytes: the stream of a seed, starting at a byte offset.
void FillGenerated(uint64_t seed, uint64_t offset, char* data, size_t size);

}  // namespace tw::testing
