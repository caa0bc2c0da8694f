// What the cleanup engine needs from its front end: the session's state (work under way, the
// commands open), the rows it publishes and withdraws with their check boxes, and (inherited)
// progress events with status texts and message boxes. It names no control: the dialog maps
// the state to its buttons and bar, the CLI to the terminal. Every method may be called from
// any thread.
#pragma once

#include "cleanup/cleanup_item.h"
#include "componentstore/store_state.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace tw {

// One listed row: the four column texts, the item's flags (ITEM_*) and measured bytes, and
// which catalogue item it is (its id and place in the catalogue, which no scan changes).
struct CleanupRow {
    QString name;    // "项目名称"
    QString action;  // "推荐操作": "删除" or "保留"
    QString size;    // "占用空间"
    QString path;    // "目标路径"
    uint32_t flags = 0;
    uint64_t bytes = 0;
    QString id = {};         // the catalogue item's id: "update-download"
    int catalogueIndex = 0;  // its place in the catalogue: 0 is the component store
    bool recommended() const { return flags & ITEM_RECOMMENDED; }  // checked at first
};

// The session's state as a front end shows it. A new session's view starts with every
// command open and no work under way.
struct CleanupViewState {
    bool working = false;  // a scan or cleanup runs: its progress shows
    bool canScan = true;
    bool canAdvanced = true;
    bool canClean = true;
    bool canOpenViewer = true;  // the superseded families are complete
    bool operator==(const CleanupViewState&) const = default;
};

class CleanupView : public StoreReporter {
  public:
    virtual void stateChanged(const CleanupViewState& state) = 0;
    // The scan's rows, in order, published in one step at its end.
    virtual void rowsPublished(const std::vector<CleanupRow>& rows) = 0;
    // Every row withdrawn (before a scan); the progress is emptied by a Reset event.
    virtual void rowsWithdrawn() = 0;
    // Whether row index's check box is set; false for a row that does not exist.
    virtual bool isRowChecked(int index) = 0;
};

}  // namespace tw
