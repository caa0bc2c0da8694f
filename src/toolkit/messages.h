// Message boxes by id. Every subsystem keeps one table of the boxes it shows (id -> text,
// caption, buttons, icon); the engine, the dialogs and the CLI show a box by its id, and a
// front end decides what happened by the id it was shown, never by its text.
#pragma once

#include <QString>
#include <QStringList>

#include <span>

namespace tw {

// Message box styles and answers, with the values Windows gives them.
enum MessageStyle : unsigned {
    kMbOk = 0x0,
    kMbOkCancel = 0x1,
    kMbYesNoCancel = 0x3,
    kMbYesNo = 0x4,
    kMbIconError = 0x10,
    kMbIconQuestion = 0x20,
    kMbIconExclamation = 0x30,
    kMbIconInformation = 0x40,
};
enum MessageAnswer : int { kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7 };

// Where each subsystem's ids start; an id is unique across the system.
enum MessageIdBase : int {
    kToolkitMessages = 100,
    kComponentStoreMessages = 200,
    kCleanupMessages = 300,
    kViewerMessages = 400,
    kAppMessages = 500,
    kBackupMessages = 700,
};

// One row of a subsystem's table. The text holds %1 .. %9 for its arguments; an empty caption
// means the application's name ("Tarnwick").
struct MessageEntry {
    int id;
    const char16_t* text;
    const char16_t* caption;
    unsigned style;  // buttons | icon
};

// A box ready to show: its id, and the entry's texts with the arguments filled in.
struct Message {
    int id = 0;
    QString text;
    QString caption;
    unsigned style = kMbOk;

    template <typename Id>
    bool is(Id which) const {
        return id == int(which);
    }
};

// Replaces %1 .. %9 by the arguments in one pass: what an argument holds (a path with "%2",
// say) is never read as a place holder. A place holder without an argument stays.
QString FormatMessageText(const char16_t* text, const QStringList& args);

// The entry of table with the id (the table lists its ids in order from the first), with the
// arguments filled in.
Message MessageFromTable(std::span<const MessageEntry> table, int id, const QStringList& args);

class MessageSink {
  public:
    virtual ~MessageSink() = default;
    // Blocks the calling thread until answered; returns the answer (kIdOk ...).
    virtual int showMessage(const Message& message) = 0;
};

}  // namespace tw
