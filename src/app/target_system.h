// Candidate target systems: finding them and describing each one.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace tw {

struct TargetSystem {
    QString root;  // ends with "\": "D:\" or a folder such as "E:\Mount\Win7\"
    bool mounted = false;
    QString volumeLabel;
    QString productName;
    QString version;
    QString architecture;  // "x64" or "x86"
    uint64_t totalBytes = 0;
    uint64_t usedBytes = 0;
};

// The roots of every logical drive in the platform's order ("C:\", "D:\", ...).
QStringList ListLogicalDrives();

// taskmgr.exe present, no "sources" folder (installation medium), a WinSxS folder; never the
// running system tree, a folder that holds it or lies in it, or the host's "/".
bool IsSystemRoot(const QString& root);

// The candidate roots of a refresh: the drives that hold a system, in drive order, then the
// added folders that still do. The drive tests run in parallel. addedPaths keeps the ones
// that passed.
QStringList FindTargetRoots(QStringList* addedPaths);

// Everything a row shows without identification: mounted, label, architecture, sizes.
TargetSystem DescribeTarget(const QString& root);

// The six column texts of a row once identified (or "正在检查……" while not).
QStringList TargetRowTexts(const TargetSystem& target, bool identified);

}  // namespace tw
