#include "app/environment_check.h"

#include "platform/files.h"

namespace tw {

EnvironmentCheckResult CheckEnvironment(const QString& root, const QString& version,
                                        bool toolsPresent, bool linkToolPresent) {
    EnvironmentCheckResult result;
    if (version != QLatin1String("6.1") && version != QLatin1String("6.2") &&
        version != QLatin1String("6.0")) {
        result.message = MessageOf(AppMessage::UnsupportedSystem);
        return result;
    }
    if (!linkToolPresent) {
        result.message = MessageOf(AppMessage::ToolsMissing);
        return result;
    }
    const QString first = root + QStringLiteral("ttt.123");
    const QString second = root + QStringLiteral("ttt2.123");
    platform::DeleteFile(first);
    platform::DeleteFile(second);
    {
        platform::File file;
        if (!file.open(first, platform::OpenMode::CreateAlways, true)) {
            result.message = MessageOf(AppMessage::RootNotWritable);
            return result;
        }
    }
    if (!platform::CreateHardLink(second, first)) {
        result.message = MessageOf(AppMessage::NoFullNtfs);
        platform::DeleteFile(first);
        return result;
    }
    platform::DeleteFile(first);
    platform::DeleteFile(second);
    result.passed = true;
    result.enableScan = toolsPresent;
    result.enableStreamline = linkToolPresent;
    return result;
}

Message BackupTargetRefusal(const QString& root, const QString& systemRoot) {
    return root == systemRoot ? MessageOf(AppMessage::HotBackupRefused) : Message{};
}

}  // namespace tw
