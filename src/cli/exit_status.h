// What a run's message boxes say about its exit code: a box that reports an error (by its id,
// or by the error icon) makes it 1, a question answered no makes it kExitDeclined.
#pragma once

#include <QString>

#include <vector>

namespace tw::cli {

// One box a command showed, with how the terminal answered it.
struct MessageRecord {
    int id = 0;  // 0: the CLI's own question
    unsigned style = 0;
    QString caption;
    QString text;
    int answer = 0;
};

// A box that tells of a failure: the error icon, or an id of the system's failure boxes
// (most of them carry no icon).
bool ReportsError(int id, unsigned style);
// A question whose negative answer (no or cancel) ends the operation, answered so. The format
// question of a restore is a choice (--format), not a consent, and the warning boxes of an
// apply or capture are answered "Ignore".
bool Declined(const MessageRecord& record);

// 1 when a box reported an error; else kExitDeclined when a question was declined; else 0
// when the command did its work (done), 1 when it did not.
int ExitCodeOf(const std::vector<MessageRecord>& shown, bool done);

}  // namespace tw::cli
