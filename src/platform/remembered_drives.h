// The letters volumes got, kept in the state directory so that a volume gets its own letter
// back on every run and nobody else's.
#pragma once

#include <QChar>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tw::platform {

struct RememberedDrive {
    QChar letter;      // 'D' to 'Y'
    QString identity;  // VolumeIdentityOf when it got the letter
    QString path;      // the host folder it was last seen at
    bool operator==(const RememberedDrive&) const = default;
};

using RememberedDrives = std::vector<RememberedDrive>;

// <state>/drives.json; its lock is drives.lock beside it.
QString RememberedDrivesFile();

// The store as it is (no file: none remembered). Nothing on a damaged file, with the reason.
std::optional<RememberedDrives> LoadRememberedDrives(QString* error);

// Reads the store, lets change edit it and writes it back when it changed, all under one
// exclusive lock, so two processes starting at once never give one letter twice. A change
// that answers false writes nothing. False when the store cannot be read or written.
bool UpdateRememberedDrives(const std::function<bool(RememberedDrives&)>& change, QString* error);

// The first letter from D: that no remembered volume holds and taken does not refuse.
std::optional<QChar> FirstUnheldLetter(const RememberedDrives& drives,
                                       const std::function<bool(QChar)>& taken);

const RememberedDrive* FindByIdentity(const RememberedDrives& drives, const QString& identity);
const RememberedDrive* FindByLetter(const RememberedDrives& drives, QChar letter);

}  // namespace tw::platform
