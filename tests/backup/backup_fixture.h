// A scripted front end for the backup engine, and a small target on a folder drive.
#pragma once

#include "backup/backup_session.h"
#include "backup/power_action.h"
#include "backup/recording_power.h"
#include "support/test_environment.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace tw::test {

class ScriptedBackupView final : public BackupView {
  public:
    // Answers by message id; OK when none is given.
    std::function<int(const Message&)> answer;
    std::optional<QString> chosenFile;
    std::optional<QString> description = QStringLiteral("在此处添加说明！");
    std::function<FormatResult(const QString&, const QString&)> format;
    // Runs on the "UI thread" before each piece of work sent there.
    std::function<void()> beforeUiWork;
    // Runs on the engine's thread before a row is recorded (a test may throw from it).
    std::function<void()> beforeRow;
    int row = -1;
    AfterOperation after = AfterOperation::None;

    void stateChanged(const BackupViewState& state) override;
    void statusChanged(const QString& text) override;
    void rowsCleared() override;
    void rowAdded(int index, const std::array<QString, 3>& texts) override;
    int chosenRow() override { return row; }
    AfterOperation afterOperation() override { return after; }
    std::optional<QString> chooseImageFile() override;
    std::optional<QString> askDescription() override { return description; }
    FormatResult formatTarget(const QString& root, const QString& wimPath) override;
    void closeDialog() override;
    void sendToUi(const std::function<void()>& work) override;
    ProgressAnswer onProgress(const ProgressEvent& event) override;
    int showMessage(const Message& message) override;

    std::vector<Message> messages() const;
    std::vector<int> messageIds() const;
    std::vector<std::array<QString, 3>> rows() const;
    QStringList statuses() const;
    std::vector<uint64_t> progress() const;
    int choosers() const;
    int formats() const;
    bool closed() const;
    // Waits (with a generous deadline) until the condition holds on the view.
    bool waitFor(const std::function<bool()>& condition);

    BackupSession* session = nullptr;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::recursive_mutex ui_;  // the "UI thread"
    std::vector<Message> messages_;
    std::vector<std::array<QString, 3>> rows_;
    QStringList statuses_;
    std::vector<uint64_t> progress_;
    int choosers_ = 0;
    int formats_ = 0;
    bool closed_ = false;
};

// A small Windows target (SOFTWARE hive with the names) on D:, and E: for backup files.
class BackupFixture {
  public:
    BackupFixture();
    bool ok() const { return ok_; }
    QString error() const { return error_; }
    testing::TestEnvironment env;
    QString target;   // host folder of D:
    QString backups;  // host folder of E:

  private:
    bool ok_ = false;
    QString error_;
};

// Every path of image index in the WIM file, as wimlib lists it ("/Windows/x.dll").
QStringList WimPaths(const QString& hostWim, int index);
int WimImageCount(const QString& hostWim);

}  // namespace tw::test
