// The exclusion-list dialog: edits the process-wide ExclusionList directly; the caller saves
// the list whatever the dialog's result.
#pragma once

#include "framework/dialog.h"
#include "framework/list_ctrl.h"

#include <QString>

namespace tw {

class ExclusionList;

inline constexpr int IDD_WITHOUT_LIST = 108;

enum WithOutListControl : int {
    IDC_DELETE_ENTRY = 1006,
    IDC_ADD_ENTRY = 1007,
    IDC_EXCLUSION_LIST = 1018,
    IDC_ENTRY_TEXT = 1019,
    IDC_BROWSE_FOLDER = 1020,
    IDC_BROWSE_FILE = 1021,
};

class CWithOutList : public framework::CDialog {
  public:
    explicit CWithOutList(framework::CDialog* parent = nullptr);
    // The edit box's first text.
    static QString HintText();

  protected:
    bool OnInitDialog() override;
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    void OnBrowseFolder();
    void OnBrowseFile();
    void OnAdd();
    void OnDelete();
    void OnClick(framework::Notify& n);
    int ChosenRow() const;

    ExclusionList& m_entries;
    framework::CListCtrl m_list;
    QString m_entryText;
};

}  // namespace tw
