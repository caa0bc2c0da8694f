// The partition chooser: every logical drive with its label, file system and space.
#pragma once

#include "framework/dialog.h"
#include "framework/list_ctrl.h"

#include <QString>
#include <QStringList>

namespace tw {

inline constexpr int IDD_MY_PATH = 109;
inline constexpr int IDC_PARTITION_LIST = 1000;

class CMyPath : public framework::CDialog {
  public:
    explicit CMyPath(framework::CDialog* parent = nullptr);

    // The drive root chosen ("D:\"), once DoModal has returned IDOK.
    QString ChosenRoot() const { return chosen_; }

    // The five column texts for a drive root: root, label, file system, free and total space.
    static QStringList PartitionRowTexts(const QString& root);

  protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    void OnClick(framework::Notify& n);

    framework::CListCtrl m_list;
    QString chosen_;
};

}  // namespace tw
