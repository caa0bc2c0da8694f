/*
 * Answers the cleanup's callbacks without a window. One mutex guards the rows, messages, status
 * history and progress counters; the public methods lock it, except the empty stateChanged, while
 * setStatusText and drawProgress expect it to be held already. The progress bar redraws one line
 * in place, so status texts and messages erase that line before they print. Getters hand out
 * copies, which stay valid after the lock is released.
 */
#include "cli/terminal_view.h"

#include "imaging/interruption.h"

#include <unistd.h>
#include <cstdio>

namespace tw::cli {

namespace {

// What a yes answers for each button set.
int Affirmative(unsigned style) {
    // The low four bits of the style select the button set; the other bits do not affect the
    // answer.
    return (style & 0xF) == kMbYesNo || (style & 0xF) == kMbYesNoCancel ? kIdYes : kIdOk;
}
// A box with three choices is answered with cancel, not with no, so declining a yes/no/cancel
// question gives up the whole step.
int Negative(unsigned style) {
    switch (style & 0xF) {
        case kMbYesNo:
            return kIdNo;
        case kMbOk:
            return kIdOk;
        default:
            return kIdCancel;
    }
}

}  // namespace

// The streams are kept by reference and must outlive the view. Whether standard error is a
// terminal is asked once, here; if it is not, neither the bar nor the status texts are written.
TerminalView::TerminalView(QTextStream& out, QTextStream& err, bool assumeYes, bool json)
    : out_(out), err_(err), assumeYes_(assumeYes), json_(json), progressOnTerminal_(::isatty(2)) {}

void TerminalView::selectRows(const std::set<QString>& ids, bool recommended) {
    std::lock_guard lock(mutex_);
    // An empty set leaves an earlier selection in place, whereas recommended is replaced on each
    // call.
    if (!ids.empty()) selection_ = ids;
    recommended_ = recommended;
}

std::vector<TerminalRow> TerminalView::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

std::vector<MessageRecord> TerminalView::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

QString TerminalView::lastStatusOtherThan(const QString& text) const {
    std::lock_guard lock(mutex_);
    for (auto it = statusHistory_.crbegin(); it != statusHistory_.crend(); ++it)
        if (*it != text) return *it;
    return {};
}

void TerminalView::stateChanged(const CleanupViewState&) {}

// The index starts at 0 in each call, so rowsWithdrawn has to come between two lists; otherwise
// isRowChecked would find the older row first.
void TerminalView::rowsPublished(const std::vector<CleanupRow>& rows) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < rows.size(); ++i)
        rows_.push_back({int(i), rows[i], rows[i].recommended()});
}

void TerminalView::rowsWithdrawn() {
    std::lock_guard lock(mutex_);
    rows_.clear();
}

// Chosen ids take precedence over the recommended flag, and that over the row's own state. An
// index that is not in the list counts as unchecked.
bool TerminalView::isRowChecked(int index) {
    std::lock_guard lock(mutex_);
    for (const TerminalRow& row : rows_) {
        if (row.index != index) continue;
        if (selection_) return selection_->count(row.texts.id) > 0;
        if (recommended_) return row.texts.recommended();
        return row.checked;
    }
    return false;
}

void TerminalView::setStatusText(const QString& text) {
    // Recorded even when nothing is drawn, because lastStatusOtherThan searches this history.
    statusHistory_.append(text);
    if (progressOnTerminal_ && !text.isEmpty()) {
        err_ << "\r\033[K" << QString(text).replace(QStringLiteral("\r\n"), QStringLiteral(" "))
             << '\n';
        err_.flush();
        drawProgress();
    }
}

ProgressAnswer TerminalView::onProgress(const ProgressEvent& event) {
    std::lock_guard lock(mutex_);
    switch (event.kind) {
        case ProgressKind::Begin:
            // Only 16 bits are kept: a total of 70000 gives a maximum of 4464, and 65536 gives 0,
            // which draws no bar and turns the wrap below off.
            maximum_ = uint32_t(event.total & 0xFFFF);
            position_ = 0;
            stepped_ = 0;
            drawProgress();
            break;
        case ProgressKind::Item:
            // event.done is a running count, so the loop catches up on steps that had no event of
            // their own. With a maximum of 3, a jump from 0 to 5 moves the position through 1, 2,
            // 3, 0 and 1.
            for (; stepped_ < event.done; ++stepped_) {
                ++position_;
                if (maximum_ > 0 && uint32_t(position_) > maximum_) position_ = 0;  // as the bar
            }
            drawProgress();
            break;
        case ProgressKind::Bytes:
            maximum_ = 100;
            position_ = event.total == 0 ? 0 : int(event.done * 100 / event.total);
            drawProgress();
            break;
        case ProgressKind::Reset:
            position_ = 0;
            stepped_ = 0;
            drawProgress();
            break;
        case ProgressKind::Status:
            setStatusText(event.text);
            break;
    }
    // Asked to stop (Ctrl-C): the work stops cleanly, so that what it attached is detached.
    return imaging::InterruptRequested() ? ProgressAnswer::Cancel : ProgressAnswer::Continue;
}

void TerminalView::drawProgress() {
    if (!progressOnTerminal_ || maximum_ == 0) return;
    const int width = 40;
    // Multiplied in 64 bits before dividing, so large positions do not overflow: 50 of 200 fills
    // 10 of the 40 places.
    const int filled = int(int64_t(position_) * width / maximum_);
    err_ << "\r[" << QString(filled, QLatin1Char('#')) << QString(width - filled, QLatin1Char(' '))
         << "] " << position_ << '/' << maximum_;
    err_.flush();
}

// The lock is held while the question waits for its answer, so progress from other threads stays
// off the screen until then.
int TerminalView::showMessage(const Message& message) {
    std::lock_guard lock(mutex_);
    const QString& text = message.text;
    const unsigned style = message.style;
    const QString shownCaption =
        message.caption.isEmpty() ? QStringLiteral("Tarnwick") : message.caption;
    // With JSON output the messages go to err, so that they do not mix with the JSON text.
    QTextStream& stream = json_ ? err_ : out_;
    if (progressOnTerminal_) err_ << "\r\033[K";
    stream << "[" << shownCaption << "] " << text << '\n';
    int answer = kIdOk;
    if ((style & 0xF) != kMbOk) {
        if (assumeYes_) {
            answer = Affirmative(style);
            stream << "  -> yes (--yes)\n";
        } else if (::isatty(0)) {
            stream << "  [y/N] ";
            stream.flush();
            char line[16] = {};
            // End of input, an empty line and whatever does not start with y or Y count as no.
            const bool yes =
                std::fgets(line, sizeof line, stdin) && (line[0] == 'y' || line[0] == 'Y');
            answer = yes ? Affirmative(style) : Negative(style);
        } else {
            answer = Negative(style);
            stream << "  -> no (no terminal; --yes answers yes)\n";
        }
    }
    stream.flush();
    messages_.push_back({message.id, style, shownCaption, text, answer});
    return answer;
}

}  // namespace tw::cli
