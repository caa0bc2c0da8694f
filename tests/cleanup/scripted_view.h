// A CleanupView for tests: answers message boxes by script, records everything the engine
// does to the dialog, and lets a test wait for a state. Usable from any thread.
#pragma once

#include "cleanup/cleanup_view.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tw::testing {

struct RecordedBox {
    int id = 0;
    QString text;
    QString caption;
    unsigned style = 0;
};

struct RecordedRow {
    CleanupRow texts;
    bool checked = false;
};

class ScriptedView final : public CleanupView {
  public:
    // Answers a box; called on the engine's thread. Default: OK to everything.
    using Script = std::function<int(const RecordedBox&)>;
    void setScript(Script script);
    // Answers progress events; called on the engine's threads. Default: Continue.
    using ProgressScript = std::function<ProgressAnswer(const ProgressEvent&)>;
    void setProgressScript(ProgressScript script);

    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;
    void stateChanged(const CleanupViewState& state) override;
    void rowsPublished(const std::vector<CleanupRow>& rows) override;
    void rowsWithdrawn() override;
    bool isRowChecked(int index) override;

    // A row put into the list as a scan would list it, checked when recommended.
    void insertRow(int index, const CleanupRow& row);
    // The user's clicks on check boxes.
    void setChecked(int index, bool checked);
    void checkOnly(const QStringList& names);  // rows whose name is listed

    QList<RecordedBox> boxes() const;
    QStringList captions() const;
    QList<RecordedRow> rows() const;
    QStringList rowNames() const;
    QString statusText() const;
    QStringList statusTexts() const;
    CleanupViewState state() const;  // never sent: a new view's state
    int position() const;            // Item events since the last Begin or Reset
    int steps() const;               // Item events since the last Begin
    uint32_t range() const;          // the last Begin's item count
    // How many times a part of the state changed to a value: "clean 1", "working 0"
    // (parts: scan, advanced, clean, viewer, working).
    int count(const QString& event) const;

    // Waits until the predicate holds (checked after every recorded change).
    bool waitFor(const std::function<bool()>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  private:
    void changed();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    ProgressScript progressScript_;
    CleanupViewState state_;
    QList<RecordedBox> boxes_;
    QList<RecordedRow> rows_;
    QStringList status_;
    QStringList events_;
    int position_ = 0;
    int steps_ = 0;
    uint32_t range_ = 0;
};

}  // namespace tw::testing
