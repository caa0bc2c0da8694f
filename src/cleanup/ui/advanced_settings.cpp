#include "cleanup/ui/advanced_settings.h"

namespace tw {

using namespace tw::framework;

CAdvancedSet::CAdvancedSet(int retentionOption, int fastStartupProtection, int showStreamlineItems,
                           CDialog* parent)
    : CDialogEx(IDD_ADVANCED_SET, parent),
      m_retentionOption(retentionOption),
      m_fastStartupProtection(fastStartupProtection),
      m_showStreamlineItems(showStreamlineItems) {
    OnCommand(IDC_DEFAULTS, &CAdvancedSet::OnDefaults);
}

void CAdvancedSet::DoDataExchange(CDataExchange& dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Radio(dx, IDC_RETENTION_GDR, m_retentionOption);
    DDX_Check(dx, IDC_FAST_STARTUP_PROTECTION, m_fastStartupProtection);
    DDX_Check(dx, IDC_SHOW_STREAMLINE_ITEMS, m_showStreamlineItems);
}

void CAdvancedSet::OnDefaults() {
    m_retentionOption = 2;
    m_fastStartupProtection = 1;
    m_showStreamlineItems = 0;
    UpdateData(false);
}

}  // namespace tw
