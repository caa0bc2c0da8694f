#include "scripted_view.h"

namespace tw::testing {

void ScriptedView::changed() {
    changed_.notify_all();
}

void ScriptedView::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void ScriptedView::setProgressScript(ProgressScript script) {
    std::lock_guard lock(mutex_);
    progressScript_ = std::move(script);
}

ProgressAnswer ScriptedView::onProgress(const ProgressEvent& event) {
    ProgressScript script;
    {
        std::lock_guard lock(mutex_);
        switch (event.kind) {
            case ProgressKind::Begin:
                range_ = uint32_t(event.total);
                steps_ = 0;
                break;
            case ProgressKind::Item:
                ++position_;
                ++steps_;
                break;
            case ProgressKind::Reset:
                position_ = 0;
                break;
            case ProgressKind::Status:
                status_ << event.text;
                break;
            case ProgressKind::Bytes:
                break;
        }
        script = progressScript_;
        changed();
    }
    return script ? script(event) : ProgressAnswer::Continue;
}

int ScriptedView::showMessage(const Message& message) {
    const RecordedBox box{message.id, message.text, message.caption, message.style};
    Script script;
    {
        std::lock_guard lock(mutex_);
        boxes_ << box;
        script = script_;
        changed();
    }
    return script ? script(box) : int(kIdOk);
}

void ScriptedView::stateChanged(const CleanupViewState& state) {
    std::lock_guard lock(mutex_);
    const auto note = [this](const char* part, bool before, bool after) {
        if (before != after) events_ << QStringLiteral("%1 %2").arg(part).arg(int(after));
    };
    note("advanced", state_.canAdvanced, state.canAdvanced);
    note("clean", state_.canClean, state.canClean);
    note("viewer", state_.canOpenViewer, state.canOpenViewer);
    note("scan", state_.canScan, state.canScan);
    note("working", state_.working, state.working);
    state_ = state;
    changed();
}

void ScriptedView::rowsPublished(const std::vector<CleanupRow>& rows) {
    std::lock_guard lock(mutex_);
    for (const CleanupRow& row : rows) rows_ << RecordedRow{row, row.recommended()};
    changed();
}

void ScriptedView::rowsWithdrawn() {
    std::lock_guard lock(mutex_);
    rows_.clear();
    changed();
}

bool ScriptedView::isRowChecked(int index) {
    std::lock_guard lock(mutex_);
    return index >= 0 && index < rows_.size() && rows_[index].checked;
}

void ScriptedView::insertRow(int index, const CleanupRow& row) {
    std::lock_guard lock(mutex_);
    rows_.insert(qBound(0, index, int(rows_.size())), RecordedRow{row, row.recommended()});
    changed();
}

void ScriptedView::setChecked(int index, bool checked) {
    std::lock_guard lock(mutex_);
    if (index >= 0 && index < rows_.size()) rows_[index].checked = checked;
}

void ScriptedView::checkOnly(const QStringList& names) {
    std::lock_guard lock(mutex_);
    for (RecordedRow& row : rows_) row.checked = names.contains(row.texts.name);
}

QList<RecordedBox> ScriptedView::boxes() const {
    std::lock_guard lock(mutex_);
    return boxes_;
}

QStringList ScriptedView::captions() const {
    std::lock_guard lock(mutex_);
    QStringList captions;
    for (const RecordedBox& box : boxes_) captions << box.caption;
    return captions;
}

QList<RecordedRow> ScriptedView::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

QStringList ScriptedView::rowNames() const {
    std::lock_guard lock(mutex_);
    QStringList names;
    for (const RecordedRow& row : rows_) names << row.texts.name;
    return names;
}

QString ScriptedView::statusText() const {
    std::lock_guard lock(mutex_);
    return status_.isEmpty() ? QString() : status_.last();
}

QStringList ScriptedView::statusTexts() const {
    std::lock_guard lock(mutex_);
    return status_;
}

CleanupViewState ScriptedView::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

int ScriptedView::position() const {
    std::lock_guard lock(mutex_);
    return position_;
}

int ScriptedView::steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
}

uint32_t ScriptedView::range() const {
    std::lock_guard lock(mutex_);
    return range_;
}

int ScriptedView::count(const QString& event) const {
    std::lock_guard lock(mutex_);
    return int(events_.count(event));
}

bool ScriptedView::waitFor(const std::function<bool()>& predicate,
                           std::chrono::milliseconds timeout) const {
    // The predicate uses the public accessors, which lock: it runs unlocked, and a change
    // that lands between the check and the wait is caught by the next short wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace tw::testing
