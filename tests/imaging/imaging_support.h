// Shared pieces of the imaging tests: a recording message callback, a Windows-like tree on an
// NTFS volume, the NTFS data of a file as ntfs-3g shows it, and wimlib's own tools.
#pragma once

#include "imaging/wimgapi.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace tw::imaging::test {

struct Message {
    uint32_t id;
    QString path;    // path messages
    uint32_t value;  // percent, or error code
};

// Registered while it lives; records every message. exclude decides PROCESS answers; abort
// decides the return value.
class Recorder {
  public:
    Recorder();
    ~Recorder();
    std::function<bool(const QString& path)> exclude;
    std::function<bool(const Message&)> abort;
    std::vector<Message> messages() const;
    QStringList processed() const;
    std::vector<Message> of(uint32_t id) const;

  private:
    static uint32_t Callback(uint32_t id, uintptr_t wParam, intptr_t lParam, void* self);
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

// Runs a program; its exit code, -1 when it could not start. Output merged into *output.
int RunTool(const QString& program, const QStringList& args, QString* output = nullptr);

// The NTFS data of one host path on an ntfs-3g mount, each as raw bytes, and link count and
// contents. Empty strings for missing data.
struct NtfsData {
    QByteArray acl, attrib, dosName, reparse, times, content;
    std::map<QByteArray, QByteArray> streams;  // user.* names
    unsigned links = 0;
    bool isLink = false;
    bool operator==(const NtfsData&) const = default;
};
// Reading the content moves the access time (of every link): read all metadata first.
NtfsData ReadNtfsData(const QString& hostPath, bool withContent = true);
// Every path below a root (relative, '/'-separated), sorted.
QStringList TreePaths(const QString& root);

// A self-relative security descriptor: owner Administrators, group SYSTEM, one ACE
// allowing the access mask to Everyone.
QByteArray SecurityDescriptor(uint32_t accessMask);

// Builds the Windows-like tree on a mounted ntfs-3g volume: hard links, a named stream, a
// descriptor of its own, hidden/system attributes, a short name, a junction, and the
// pagefile with its ".bak" neighbour. False (with the step) when a step fails.
bool BuildNtfsTree(const QString& root, QString* failedStep);

bool SetXattr(const QString& path, const char* name, const QByteArray& value);

// ntfs-3g's system.ntfs_reparse_data of a junction to a Windows path ("C:\Users").
QByteArray JunctionReparseData(const QString& print);

}  // namespace tw::imaging::test
