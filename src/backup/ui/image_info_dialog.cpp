/*
 * Builds the time text and the hint description of a new backup and exchanges both with the
 * dialog's controls through DDX_Text.
 */
#include "backup/ui/image_info_dialog.h"

namespace tw {

using namespace tw::framework;

CWIM_Image_Info::CWIM_Image_Info(CDialog* parent)
    : CDialog(IDD_WIM_IMAGE_INFO, parent),
      m_time(TimeTextOf(QDateTime::currentDateTime())),
      m_description(DefaultDescription()) {}

// Numbers go in without leading zeros: 5 March 2024, 09:07 becomes "2024年3月5日 9:7".
QString CWIM_Image_Info::TimeTextOf(const QDateTime& local) {
    const QDate date = local.date();
    const QTime time = local.time();
    return QStringLiteral("%1年%2月%3日 %4:%5")
        .arg(date.year())
        .arg(date.month())
        .arg(date.day())
        .arg(time.hour())
        .arg(time.minute());
}

QString CWIM_Image_Info::DefaultDescription() {
    return QStringLiteral("在此处添加说明！");
}

void CWIM_Image_Info::DoDataExchange(CDataExchange& dx) {
    CDialog::DoDataExchange(dx);
    DDX_Text(dx, IDC_BACKUP_TIME, m_time);
    DDX_Text(dx, IDC_BACKUP_DESCRIPTION, m_description);
}

}  // namespace tw
