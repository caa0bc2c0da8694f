// The backup-information dialog: the time of the new backup (shown only) and its description.
#pragma once

#include "framework/dialog.h"

#include <QDateTime>
#include <QString>

namespace tw {

inline constexpr int IDD_WIM_IMAGE_INFO = 107;

enum WimImageInfoControl : int {
    IDC_BACKUP_TIME = 1005,
    IDC_BACKUP_DESCRIPTION = 1014,
};

class CWIM_Image_Info : public framework::CDialog {
  public:
    // The time text is the local time now; the description starts as the hint text.
    explicit CWIM_Image_Info(framework::CDialog* parent = nullptr);

    // The description as edited, once DoModal has ended with IDOK.
    QString Description() const { return m_description; }
    QString TimeText() const { return m_time; }

    // "%d年%d月%d日 %d:%d": year, month, day, hour and minute, none padded.
    static QString TimeTextOf(const QDateTime& local);
    static QString DefaultDescription();

  protected:
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    QString m_time;
    QString m_description;
};

}  // namespace tw
