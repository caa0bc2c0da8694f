// The cleanup dialog's front end on the terminal: rows are kept for printing, message boxes
// are printed and answered by --yes or at the terminal, progress goes to standard error.
#pragma once

#include "cleanup/cleanup_view.h"
#include "cli/exit_status.h"

#include <QTextStream>

#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace tw::cli {

struct TerminalRow {
    int index = 0;  // the row's place in this scan's list
    CleanupRow texts;
    bool checked = false;
};

class TerminalView final : public CleanupView {
  public:
    TerminalView(QTextStream& out, QTextStream& err, bool assumeYes, bool json);

    // Which rows count as checked when the cleanup asks: the rows of the given catalogue ids,
    // the recommended rows, or (neither) the check box state each row started with.
    void selectRows(const std::set<QString>& ids, bool recommended);

    std::vector<TerminalRow> rows() const;
    std::vector<MessageRecord> messages() const;
    // The newest status text that differs from the given one (the tip text).
    QString lastStatusOtherThan(const QString& text) const;

    void stateChanged(const CleanupViewState& state) override;
    void rowsPublished(const std::vector<CleanupRow>& rows) override;
    void rowsWithdrawn() override;
    bool isRowChecked(int index) override;
    // The terminal bar: a stage's items as done/total (as the bar counts them: 16 bits,
    // starting over past the end), bytes in percent; status texts on their own lines.
    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

  private:
    void setStatusText(const QString& text);  // with mutex_ held
    void drawProgress();                      // with mutex_ held

    QTextStream& out_;
    QTextStream& err_;
    const bool assumeYes_;
    const bool json_;
    const bool progressOnTerminal_;
    mutable std::mutex mutex_;
    std::vector<TerminalRow> rows_;
    std::vector<MessageRecord> messages_;
    std::optional<std::set<QString>> selection_;
    bool recommended_ = false;
    QStringList statusHistory_;
    uint32_t maximum_ = 0;
    int position_ = 0;
    uint64_t stepped_ = 0;  // Item events of the stage drawn so far
};

}  // namespace tw::cli
