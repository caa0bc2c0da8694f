#include "toolkit/scan_log.h"

#include "platform/code_page.h"

#include <QByteArray>

namespace tw {

bool OpenScanLog(ScanLog& log, const QString& root) {
    if (!log.file.open(root + QStringLiteral("Test.log"), platform::OpenMode::CreateAlways, true))
        return false;
    log.file.write("\xFF\xFE", 2);
    return true;
}

void LogLine(ScanLog& log, const QString& text) {
    if (!log.file.isOpen() || text.isEmpty()) return;
    log.file.write(platform::EncodeUtf16Le(text));
}

void CloseScanLog(ScanLog& log) {
    log.file.close();
}

}  // namespace tw
