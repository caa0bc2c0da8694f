// The advanced settings: the retention option and two safety switches. The cleanup dialog
// creates one with the values 0, 0, 0; no command opens it.
#pragma once

#include "framework/dialog.h"

namespace tw {

inline constexpr int IDD_ADVANCED_SET = 104;

enum AdvancedSetControl : int {
    IDC_RETENTION_GDR = 1008,  // first of the three retention options
    IDC_RETENTION_LDR = 1009,
    IDC_RETENTION_BOTH = 1010,
    IDC_FAST_STARTUP_PROTECTION = 1011,
    IDC_SHOW_STREAMLINE_ITEMS = 1012,
    IDC_DEFAULTS = 1006,
};

class CAdvancedSet : public framework::CDialogEx {
  public:
    CAdvancedSet(int retentionOption, int fastStartupProtection, int showStreamlineItems,
                 framework::CDialog* parent = nullptr);

    int m_retentionOption;        // 0, 1 or 2: the radio button of 1008 .. 1010
    int m_fastStartupProtection;  // "开启快速启动保护"
    int m_showStreamlineItems;    // "显示系统精简项目"

  protected:
    void DoDataExchange(framework::CDataExchange& dx) override;

  private:
    // "默认": the third option, the protection on, the streamline items off.
    void OnDefaults();
};

}  // namespace tw
