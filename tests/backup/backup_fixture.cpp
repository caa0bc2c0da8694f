#include "backup_fixture.h"

#include "target/target_builder.h"

#include <wimlib.h>

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>

namespace tw::test {

void ScriptedBackupView::stateChanged(const BackupViewState&) {
    changed_.notify_all();
}

void ScriptedBackupView::statusChanged(const QString& text) {
    std::lock_guard lock(mutex_);
    statuses_.append(text);
    changed_.notify_all();
}

void ScriptedBackupView::rowsCleared() {
    std::lock_guard lock(mutex_);
    rows_.clear();
    changed_.notify_all();
}

void ScriptedBackupView::rowAdded(int index, const std::array<QString, 3>& texts) {
    if (beforeRow) beforeRow();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(index, int(rows_.size()));
    rows_.push_back(texts);
    changed_.notify_all();
}

std::optional<QString> ScriptedBackupView::chooseImageFile() {
    std::lock_guard lock(mutex_);
    ++choosers_;
    return chosenFile;
}

FormatResult ScriptedBackupView::formatTarget(const QString& root, const QString& wimPath) {
    {
        std::lock_guard lock(mutex_);
        ++formats_;
    }
    return format ? format(root, wimPath) : FormatResult{};
}

void ScriptedBackupView::closeDialog() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

void ScriptedBackupView::sendToUi(const std::function<void()>& work) {
    std::lock_guard ui(ui_);
    if (beforeUiWork) beforeUiWork();
    work();
}

ProgressAnswer ScriptedBackupView::onProgress(const ProgressEvent& event) {
    std::lock_guard lock(mutex_);
    if (event.kind == ProgressKind::Bytes) progress_.push_back(event.done);
    return ProgressAnswer::Continue;
}

int ScriptedBackupView::showMessage(const Message& message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        changed_.notify_all();
    }
    return answer ? answer(message) : kIdOk;
}

std::vector<Message> ScriptedBackupView::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<int> ScriptedBackupView::messageIds() const {
    std::lock_guard lock(mutex_);
    std::vector<int> ids;
    for (const Message& m : messages_) ids.push_back(m.id);
    return ids;
}

std::vector<std::array<QString, 3>> ScriptedBackupView::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

QStringList ScriptedBackupView::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

std::vector<uint64_t> ScriptedBackupView::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

int ScriptedBackupView::choosers() const {
    std::lock_guard lock(mutex_);
    return choosers_;
}

int ScriptedBackupView::formats() const {
    std::lock_guard lock(mutex_);
    return formats_;
}

bool ScriptedBackupView::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool ScriptedBackupView::waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(120), [&] {
        lock.unlock();
        const bool met = condition();
        lock.lock();
        return met;
    });
}

BackupFixture::BackupFixture() {
    if (!env.ok()) {
        error_ = env.error();
        return;
    }
    target = env.addDrive(u'D');
    backups = env.addDrive(u'E');
    testing::TargetOptions options;
    options.families = 2;
    options.versionsPerFamily = 1;
    options.filesPerVersion = 1;
    options.driverFamilies = 1;
    options.deployments = 0;
    options.withExcludedFamily = false;
    options.catalogueBytes = 0;
    options.withAppPackages = false;
    testing::TargetManifest manifest;
    ok_ = testing::BuildTarget(target, options, &manifest, &error_);
}

QStringList WimPaths(const QString& hostWim, int index) {
    QStringList paths;
    WIMStruct* wim = nullptr;
    if (wimlib_open_wim(QFile::encodeName(hostWim).constData(), 0, &wim) != 0) return paths;
    wimlib_iterate_dir_tree(
        wim, index, "/", WIMLIB_ITERATE_DIR_TREE_FLAG_RECURSIVE,
        [](const wimlib_dir_entry* entry, void* user) {
            static_cast<QStringList*>(user)->append(QString::fromUtf8(entry->full_path));
            return 0;
        },
        &paths);
    wimlib_free(wim);
    return paths;
}

int WimImageCount(const QString& hostWim) {
    WIMStruct* wim = nullptr;
    if (wimlib_open_wim(QFile::encodeName(hostWim).constData(), 0, &wim) != 0) return -1;
    wimlib_wim_info info{};
    wimlib_get_wim_info(wim, &info);
    wimlib_free(wim);
    return int(info.image_count);
}

}  // namespace tw::test
