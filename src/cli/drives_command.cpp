/*
 * Lists what the letters A to Z stand for, together with the pending restart operations, and can
 * forget a remembered volume. The listing joins the process-wide drive map, which tells what is
 * mapped now, with the stored list of remembered drives, which separates a kept mapping from one
 * of this run. JSON and text are both made from the same rows and the same pending list.
 * Forgetting changes the stored list first and drops the volume's pending operations after that
 * update has succeeded.
 */
#include "cli/cli.h"
#include "platform/drives.h"
#include "platform/paths.h"
#include "platform/remembered_drives.h"
#include "platform/system.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tw::cli {

namespace {

// One letter of the listing. The state is compared as text later: the JSON field "mounted" is true
// for whatever differs from "not mounted", so that literal must stay the same in both places.
struct DriveRow {
    QString drive;  // "D:"
    QString dir;    // the host folder, or where an absent volume was last seen
    // Empty for the host root; the text output then leaves out the column.
    QString identity;
    QString state;  // running system, host root, mounted, not mounted, this run
};

// The tests for one letter run from special to general, and the first that fits decides the state.
std::vector<DriveRow> DriveRows(const platform::RememberedDrives& remembered) {
    const platform::DriveMap& map = platform::DriveMap::instance();
    std::vector<DriveRow> rows;
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        const QChar letter(c);
        const QString drive = QString(letter) + QLatin1Char(':');
        const QString dir = map.hostDir(letter);
        // No host folder means that nothing is mapped here. The letter still gets a row if the map
        // knows an absent volume for it, and is skipped otherwise.
        if (dir.isEmpty()) {
            if (const auto absent = map.absentVolume(letter))
                rows.push_back(
                    {drive, absent->path, absent->identity, QStringLiteral("not mounted")});
            continue;
        }
        if (letter == QLatin1Char('C')) {
            rows.push_back({drive, dir, map.identityOf(letter), QStringLiteral("running system")});
            continue;
        }
        // Z is the host root just while it maps to "/". With Z at /mnt/usb the code goes on to the
        // comparison below.
        if (letter == QLatin1Char('Z') && dir == QLatin1String("/")) {
            rows.push_back({drive, dir, QString(), QStringLiteral("host root")});
            continue;
        }
        const QString identity = map.identityOf(letter);
        const platform::RememberedDrive* kept = platform::FindByLetter(remembered, letter);
        // The identity decides, not the letter alone: another volume at a remembered letter is
        // shown as "this run".
        const bool own = kept && kept->identity == identity;
        rows.push_back(
            {drive, dir, identity, own ? QStringLiteral("mounted") : QStringLiteral("this run")});
    }
    return rows;
}

// An empty destination means delete, and a leading '!' means replace. From "a" to "!b" reads
// "replace b with a", where mid(1) drops the mark.
QString OperationText(const platform::PendingRestartOperation& operation) {
    if (operation.to.isEmpty()) return QStringLiteral("delete ") + operation.from;
    if (operation.to.startsWith(QLatin1Char('!')))
        return QStringLiteral("replace ") + operation.to.mid(1) + QStringLiteral(" with ") +
               operation.from;
    return QStringLiteral("move ") + operation.from + QStringLiteral(" to ") + operation.to;
}

// Forgets a remembered volume that is not mounted, and what waits for it.
int Forget(const QString& argument, Output& output) {
    const QChar letter = platform::DriveLetterOf(argument);
    // Takes "D:" and "D:\". "D:\Windows" fails on its length and "D:x" on its third character, so
    // a path is not mistaken for a whole drive.
    if (letter.isNull() || argument.size() > 3 ||
        (argument.size() == 3 && argument.at(2) != QLatin1Char('\\'))) {
        output.err << "tarnwick drives: --forget needs a drive letter (X:), not " << argument
                   << '\n';
        return kExitUsage;
    }
    const QChar upper = letter.toUpper();
    const platform::DriveMap& map = platform::DriveMap::instance();
    QString identity, error, refusal;
    // Two outcomes are kept apart: a failed update leaves its reason in error and ends in
    // kExitFailure, while a request turned down inside the callback leaves it in refusal and ends
    // in kExitUsage.
    const bool stored = platform::UpdateRememberedDrives(
        [&](platform::RememberedDrives& drives) {
            const platform::RememberedDrive* kept = platform::FindByLetter(drives, upper);
            if (!kept) {
                refusal = QStringLiteral("no volume is remembered at ") + upper + u':';
                return false;
            }
            // Compares identities, so a remembered volume can be forgotten while a different one
            // is mounted at its letter.
            if (map.identityOf(upper) == kept->identity) {
                refusal = QStringLiteral(
                              "%1: is mounted (%2); only a volume that is not "
                              "mounted is forgotten")
                              .arg(upper)
                              .arg(kept->path);
                return false;
            }
            // Copied before the erase, because the entry behind kept is about to go and the
            // identity is still needed after the callback.
            identity = kept->identity;
            std::erase_if(drives,
                          [&](const platform::RememberedDrive& d) { return d.letter == upper; });
            return true;
        },
        &error);
    if (!stored) {
        output.err << "tarnwick drives: " << error << '\n';
        return kExitFailure;
    }
    if (!refusal.isEmpty()) {
        output.err << "tarnwick drives: " << refusal << '\n';
        return kExitUsage;
    }
    // Pending operations are found by the volume's identity, not its letter. This comes after the
    // stored list was updated, so a failed or refused request drops none.
    const int dropped = platform::DropPendingRestartOperations(identity);
    output.out << upper << ": forgotten (" << identity << ")";
    if (dropped > 0) output.out << ", " << dropped << " restart operation(s) dropped";
    output.out << '\n';
    return kExitDone;
}

}  // namespace

int RunDrives(const Invocation& invocation, Output& output) {
    const QStringList& args = invocation.arguments;
    // With --json, --forget does not match here and ends in the usage message below.
    if (args.size() == 2 && args[0] == QLatin1String("--forget") && !invocation.json)
        return Forget(args[1], output);
    if (!args.isEmpty()) {
        output.err << "usage: tarnwick drives [--json] | tarnwick drives --forget X:\n";
        return kExitUsage;
    }
    QString error;
    const auto remembered = platform::LoadRememberedDrives(&error);
    if (!remembered) {
        output.err << "tarnwick drives: " << error << '\n';
        return kExitFailure;
    }
    const std::vector<DriveRow> rows = DriveRows(*remembered);
    const platform::DriveMap& map = platform::DriveMap::instance();
    const auto pending = platform::PendingRestartOperationsWithVolumes();
    // An operation is due when the letter of its source now holds the volume it was recorded for.
    // The first test keeps an operation with an unknown volume from matching a letter whose
    // identity is empty too.
    auto due = [&](const platform::PendingRestartOperation& operation) {
        return !operation.volume.isEmpty() &&
               map.identityOf(platform::DriveLetterOf(operation.from)) == operation.volume;
    };
    if (invocation.json) {
        QJsonArray drives, operations;
        for (const DriveRow& row : rows)
            drives.append(QJsonObject{{"drive", row.drive},
                                      {"dir", row.dir},
                                      {"identity", row.identity},
                                      {"mounted", row.state != QLatin1String("not mounted")},
                                      {"state", row.state}});
        for (const auto& operation : pending)
            operations.append(QJsonObject{{"from", operation.from},
                                          {"to", operation.to},
                                          {"volume", operation.volume},
                                          {"due", due(operation)}});
        output.out << QJsonDocument(QJsonObject{{"drives", drives}, {"pending", operations}})
                          .toJson(QJsonDocument::Indented);
        return kExitDone;
    }
    for (const DriveRow& row : rows) {
        output.out << row.drive << ' ' << row.dir << '\t';
        if (!row.identity.isEmpty()) output.out << row.identity << '\t';
        output.out << row.state << '\n';
    }
    if (!pending.isEmpty()) {
        output.out << "\npending restart operations:\n";
        for (const auto& operation : pending)
            output.out << OperationText(operation) << '\t'
                       << (operation.volume.isEmpty() ? QStringLiteral("volume unknown")
                                                      : operation.volume)
                       << '\t'
                       << (due(operation) ? QStringLiteral("due")
                                          : QStringLiteral("waits for its volume"))
                       << '\n';
    }
    return kExitDone;
}

}  // namespace tw::cli
