#include "cleanup/report.h"

#include "cleanup/cleanup_messages.h"
#include "platform/files.h"
#include "toolkit/sizes.h"

#include <QByteArray>
#include <QtEndian>

namespace tw {

namespace fs = tw::platform;

namespace {

const QString kCrLf = QStringLiteral("\r\n");

void WriteText(fs::File& file, const QString& text) {
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    qToLittleEndian<char16_t>(text.utf16(), text.size(), bytes.data());
    file.write(bytes);
}

}  // namespace

QString ElapsedTimeText(const QString& lead, int64_t elapsedSeconds) {
    // A run of an hour or more counts its minutes in full ("62分:5秒"), so no hour is lost.
    const int64_t minutes = elapsedSeconds / 60;
    const int64_t seconds = elapsedSeconds - 60 * minutes;
    if (minutes == 0) return lead + QStringLiteral("\r\n总计耗时：%1秒").arg(seconds);
    return lead + QStringLiteral("\r\n总计耗时：%1分:%2秒").arg(minutes).arg(seconds);
}

bool HasCleanupProblems(const CleanupOutcome& outcome) {
    return outcome.failureCount != 0 || outcome.sweepResult != 1;
}

QString ComposeResult(const CleanupOutcome& outcome) {
    const QString time = ElapsedTimeText(QStringLiteral("清理完成……"), outcome.elapsedSeconds);
    QString space =
        QStringLiteral("这次清理，释放了") + FormatSize(outcome.freed) + QStringLiteral("的空间！");
    if (outcome.componentRow)
        space += QStringLiteral("部分文件被转移到了系统目录下的LDR_File_Backup文件夹中。");
    if (HasCleanupProblems(outcome)) {
        if (!outcome.online)
            space += QStringLiteral("其中") + QString::number(outcome.failureCount) +
                     QStringLiteral(
                         "项无法正常处理！请你运行我的错误诊断程序获得错误原因，有关错误请参见错误"
                         "日志~");
        else if (outcome.sweepResult != 0)
            space += QStringLiteral(
                "\r\n由于部分文件正在被使用，无法正常处理，程序会在重启后自动删除。");
        else
            space += QStringLiteral(
                "\r\n部分文件程序遇到问题，无法处理。可能程序被其他应用程序所阻止了。");
    }
    return time + kCrLf + space;
}

void ShowResult(MessageSink& messages, const QString& text) {
    messages.showMessage(MessageOf(CleanupMessage::Result, {text}));
}

void WriteErrorLog(const QString& root, const std::vector<const CleanupItem*>& failedItems,
                   const QStringList& failedStoreEntries) {
    const QString path = root + QStringLiteral("错误日志.txt");
    if (failedItems.empty() && failedStoreEntries.isEmpty()) {
        fs::DeleteFile(path);
        return;
    }
    fs::File file;
    if (!file.open(path, fs::OpenMode::CreateAlways, true)) return;
    file.write("\xFF\xFE", 2);
    if (!failedItems.empty()) {
        WriteText(file,
                  QStringLiteral(
                      "以下是一些附加错误的清理失败项目，可能是权限不足，或者文件正在被占用。") +
                      kCrLf);
        for (const CleanupItem* item : failedItems)
            WriteText(file, QStringLiteral("项目：") + item->name + QStringLiteral("\t路径：") +
                                item->path + kCrLf);
        WriteText(file, kCrLf + kCrLf);
    }
    if (!failedStoreEntries.isEmpty()) {
        WriteText(
            file,
            QStringLiteral(
                "以下是请他WinSxS内组件的清理失败项目，可能是权限不足，或者文件正在被占用。") +
                kCrLf);
        for (const QString& entry : failedStoreEntries) WriteText(file, entry + kCrLf);
        WriteText(file, kCrLf + kCrLf);
    }
    file.close();
}

}  // namespace tw
