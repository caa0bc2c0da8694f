// What the disk image tests share: runs of the real program, an image attached by hand with
// the independent tools (qemu-img, losetup, ntfsfix, ntfs-3g) to look into it, the shape of a
// tree with its hard links, and the checks that nothing stays attached.
#pragma once

#include "target/target_image.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace tw::clitest {

// Empty when every tool the tests need is there; else what is missing.
QString MissingImageTools();

struct CliRun {
    int exitCode = -1;
    QJsonObject json;
    QByteArray out;
    QString err;
};

// tarnwick with --json, its own state directory and no host volumes.
CliRun RunTarnwick(const QString& stateDir, const QStringList& globalOptions,
                   const QStringList& args);

// The Windows partition of an image built by the target builder, read-only through a loop
// device of its own: ntfsfix -n first, then mounted read-only with ntfs-3g.
class HandAttached {
  public:
    explicit HandAttached(const testing::TargetImage& image);
    ~HandAttached();
    HandAttached(const HandAttached&) = delete;
    HandAttached& operator=(const HandAttached&) = delete;

    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    QString mountPoint() const { return dir_.path() + QStringLiteral("/mnt"); }
    // Empty when ntfsfix -n found the volume clean, else what it said.
    QString ntfsfix() const { return ntfsfix_; }

  private:
    QTemporaryDir dir_;
    QString loop_;
    QString error_;
    QString ntfsfix_;
};

// Every entry below a root as a line: path, kind, size, and for a file with several names the
// first name of its group, so two trees compare equal exactly when their files are linked
// alike. NTFS's own folders at the root are left out.
QStringList TreeShape(const QString& root);

// The lines of a that b lacks ("- ") and of b that a lacks ("+ "), for a failure text.
std::string LinesDifference(const QStringList& a, const QStringList& b);

// The COMPONENTS hive's DerivedData\Components as reged exports it.
QStringList ComponentMarks(const QString& hiveFile);

// The paths of image 1 of a WIM file, as wimdir lists them.
QStringList WimPaths(const QString& wimFile);

// qemu-img check of the image; empty when clean or when the format has no check.
QString QemuImageCheck(const QString& file, const QString& format);

// No loop device reads a file below the state directory, nothing is mounted below it and no
// qemu-storage-daemon serves a file below it (gtest expectations).
void ExpectNothingAttached(const QString& stateDir);
// The same as a list of what is still attached.
QStringList AttachedBelow(const QString& stateDir);

}  // namespace tw::clitest
