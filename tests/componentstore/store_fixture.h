// Small synthetic targets for the component-store tests: a COMPONENTS hive written as a real
// regf file, WinSxS version folders with their files, driver-store packages, and readers that
// look at the result from outside (inodes on the host, regfexport for the hive).
#pragma once

#include "componentstore/store_state.h"
#include "support/test_environment.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <optional>

#include <sys/types.h>

namespace tw::testing {

// A component key name: arch_name_31bf3856ad364e35_6.1.<buildRevision>_culture_<hash>, the
// hash made from hashSeed.
QString ComponentKey(const QString& name, const QString& buildRevision, int hashSeed,
                     const QString& arch = QStringLiteral("amd64"),
                     const QString& culture = QStringLiteral("none"));

// Relative path ("sub/a.dll") -> content.
using FileSet = QMap<QString, QByteArray>;

struct FixtureVersion {
    QString key;
    bool removed = false;
    QByteArray identity;  // raw "identity" data; empty: no such value
    FileSet files;        // written into WinSxS\<key>; empty: no folder
    // Values written before all others: (name, REG_BINARY data).
    QList<QPair<QString, QByteArray>> leadingValues;
};

struct DriverPackage {
    QString folder;  // below FileRepository
    FileSet files;
};

class StoreTarget {
  public:
    // The target lives at hostRoot, the host folder of root (a drive root such as "D:\").
    StoreTarget(const QString& hostRoot, const QString& root);

    QString hostRoot() const { return hostRoot_; }
    QString root() const { return root_; }
    QString hiveHostPath() const;
    QString winsxsHost(const QString& folder) const;   // host path of WinSxS\folder
    QString packageHost(const QString& folder) const;  // host path of a driver package

    std::optional<QString> marker;   // "Tarnwick" under ServicingStackVersions
    bool withServicingStack = true;  // the ServicingStackVersions key itself
    bool withComponents = true;      // DerivedData\Components
    QList<FixtureVersion> versions;
    QList<DriverPackage> packages;

    FixtureVersion& add(const QString& key, const FileSet& files = {}, bool removed = false);
    // Writes the hive, the version folders and the packages.
    bool write(QString* error);
    // Makes the file of a version folder another name of a driver package's file.
    bool linkIntoPackage(const QString& versionKey, const QString& file,
                         const QString& packageFolder);

  private:
    QString hostRoot_;
    QString root_;
};

// A state for the target, as a cleanup dialog holds it.
ComponentStoreState StateFor(const StoreTarget& target,
                             const QString& version = QStringLiteral("6.1"), bool online = false);

// Records what the engine reports; usable from any thread.
class RecordingReporter final : public StoreReporter {
  public:
    // Counts Item events in steps, records status texts.
    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

    QStringList statusTexts() const;
    // "caption|text" per message, in order.
    QStringList messages() const;

    std::atomic<int> steps{0};

  private:
    mutable QMutex mutex_;
    QStringList status_;
    QStringList messages_;
};

// Files below a host folder, as relative paths with '/', sorted.
QStringList FilesBelow(const QString& hostFolder);
ino_t InodeOf(const QString& hostPath);
QByteArray ReadHost(const QString& hostPath);

// The hive as regfexport (libregf) reads it: key name -> value names, for the subkeys of
// DerivedData\Components, and the raw export text.
struct ExportedHive {
    bool ok = false;
    QString text;
    QMap<QString, QStringList> components;
    QStringList removedKeys() const;  // sorted
};
ExportedHive ExportHive(const QString& hostPath);

}  // namespace tw::testing
