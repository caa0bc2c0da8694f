#include "framework/ui_service.h"

#include "framework/constants.h"
#include "platform/drives.h"
#include "toolkit/messages.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

#include <atomic>

namespace tw::framework {

namespace {

InteractiveUi& Interactive() {
    static InteractiveUi ui;
    return ui;
}

std::atomic<UiService*>& Installed() {
    static std::atomic<UiService*> installed{nullptr};
    return installed;
}

std::optional<QString> ToWindowsPath(const QString& hostPath) {
    if (hostPath.isEmpty()) return std::nullopt;
    return tw::platform::DriveMap::instance().windowsPathFor(hostPath);
}

std::optional<QString> TakeFront(std::deque<std::optional<QString>>& queue) {
    std::optional<QString> front;
    front.swap(queue.front());
    queue.pop_front();
    return front;
}

QString PlainText(QString text) {
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

}  // namespace

UiService& CurrentUiService() {
    UiService* s = Installed().load();
    return s ? *s : static_cast<UiService&>(Interactive());
}

UiService* InstallUiService(UiService* service) {
    return Installed().exchange(service);
}

int DefaultAnswer(unsigned style) {
    switch (style & kMbTypeMask) {
        case kMbOk:
            return kIdOk;
        case kMbYesNo:
            return kIdNo;
        case kMbAbortRetryIgnore:
            return kIdAbort;
        default:
            return kIdCancel;  // OK/Cancel, Yes/No/Cancel, Retry/Cancel
    }
}

QStringList QtNameFilters(const QString& mfcFilter) {
    QStringList parts = mfcFilter.split(u'|');
    while (!parts.isEmpty() && parts.last().isEmpty()) parts.removeLast();
    QStringList filters;
    static const QRegularExpression trailingGroup(QStringLiteral("\\(([^()]*)\\)\\s*$"));
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        for (QString& p : patterns) {
            p = p.trimmed();
            if (p == QLatin1String("*.*")) p = QStringLiteral("*");
        }
        const QString joined = patterns.join(u' ');
        QString description = parts[i];
        const QRegularExpressionMatch m = trailingGroup.match(description);
        if (m.hasMatch())
            description.replace(m.capturedStart(1), m.capturedLength(1), joined);
        else
            description += QStringLiteral(" (") + joined + u')';
        filters << description;
    }
    return filters;
}

// ---- interactive ---------------------------------------------------------------------------

int InteractiveUi::messageBox(QWidget* owner, const MessageRequest& request) {
    QMessageBox box(owner);
    box.setWindowTitle(request.caption);
    box.setTextFormat(Qt::PlainText);
    box.setText(PlainText(request.text));
    switch (request.style & kMbIconMask) {
        case kMbIconError:
            box.setIcon(QMessageBox::Critical);
            break;
        case kMbIconQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case kMbIconExclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case kMbIconInformation:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int answer;
    };
    std::vector<Choice> choices;
    switch (request.style & kMbTypeMask) {
        case kMbOkCancel:
            choices = {{QMessageBox::Ok, kIdOk}, {QMessageBox::Cancel, kIdCancel}};
            break;
        case kMbAbortRetryIgnore:
            choices = {{QMessageBox::Abort, kIdAbort},
                       {QMessageBox::Retry, kIdRetry},
                       {QMessageBox::Ignore, kIdIgnore}};
            break;
        case kMbYesNoCancel:
            choices = {{QMessageBox::Yes, kIdYes},
                       {QMessageBox::No, kIdNo},
                       {QMessageBox::Cancel, kIdCancel}};
            break;
        case kMbYesNo:
            choices = {{QMessageBox::Yes, kIdYes}, {QMessageBox::No, kIdNo}};
            break;
        case kMbRetryCancel:
            choices = {{QMessageBox::Retry, kIdRetry}, {QMessageBox::Cancel, kIdCancel}};
            break;
        default:
            choices = {{QMessageBox::Ok, kIdOk}};
            break;
    }
    for (const Choice& c : choices) box.addButton(c.button);
    size_t defaultIndex = 0;
    if ((request.style & kMbDefMask) == kMbDefButton2) defaultIndex = 1;
    if ((request.style & kMbDefMask) == kMbDefButton3) defaultIndex = 2;
    if (defaultIndex >= choices.size()) defaultIndex = 0;
    box.setDefaultButton(choices[defaultIndex].button);
    const int escapeAnswer = DefaultAnswer(request.style);
    for (const Choice& c : choices)
        if (c.answer == escapeAnswer) box.setEscapeButton(c.button);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    for (const Choice& c : choices)
        if (clicked && clicked == box.button(c.button)) return c.answer;
    return escapeAnswer;
}

std::optional<QString> InteractiveUi::browseForFolder(QWidget* owner,
                                                      const FolderRequest& request) {
    const QString host = QFileDialog::getExistingDirectory(owner, request.title, QString(),
                                                           QFileDialog::ShowDirsOnly);
    if (host.isEmpty()) return std::nullopt;
    return ToWindowsPath(host).value_or(QString());
}

std::optional<QString> InteractiveUi::chooseFile(QWidget* owner, const FileRequest& request) {
    QFileDialog dialog(owner);
    dialog.setAcceptMode(request.open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(request.open && (request.flags & OFN_FILEMUSTEXIST)
                           ? QFileDialog::ExistingFile
                           : QFileDialog::AnyFile);
    if (!request.defaultExt.isEmpty()) dialog.setDefaultSuffix(request.defaultExt);
    const QStringList filters = QtNameFilters(request.filter);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    if (!request.fileName.isEmpty()) dialog.selectFile(request.fileName);
    if (!(request.flags & OFN_OVERWRITEPROMPT)) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    const auto path = ToWindowsPath(dialog.selectedFiles().first());
    if (!path) return std::nullopt;
    return path;
}

// ---- scripted ------------------------------------------------------------------------------

ScriptedUi::ScriptedUi() {
    previous_ = InstallUiService(this);
}

ScriptedUi::~ScriptedUi() {
    InstallUiService(previous_);
}

void ScriptedUi::answer(int id) {
    answerWith([id](const MessageRequest&) { return id; });
}

void ScriptedUi::answerWith(MessageHandler handler) {
    std::lock_guard lock(mutex_);
    messageAnswers_.push_back(std::move(handler));
}

void ScriptedUi::chooseFolder(std::optional<QString> windowsPath) {
    std::lock_guard lock(mutex_);
    folderAnswers_.push_back(std::move(windowsPath));
}

void ScriptedUi::chooseFile(std::optional<QString> windowsPath) {
    std::lock_guard lock(mutex_);
    fileAnswers_.push_back(std::move(windowsPath));
}

std::vector<MessageRequest> ScriptedUi::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<FolderRequest> ScriptedUi::folderRequests() const {
    std::lock_guard lock(mutex_);
    return folders_;
}

std::vector<FileRequest> ScriptedUi::fileRequests() const {
    std::lock_guard lock(mutex_);
    return files_;
}

int ScriptedUi::unanswered() const {
    std::lock_guard lock(mutex_);
    return unanswered_;
}

size_t ScriptedUi::pendingAnswers() const {
    std::lock_guard lock(mutex_);
    return messageAnswers_.size() + folderAnswers_.size() + fileAnswers_.size();
}

int ScriptedUi::messageBox(QWidget*, const MessageRequest& request) {
    MessageHandler handler;
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(request);
        if (messageAnswers_.empty()) {
            ++unanswered_;
            return DefaultAnswer(request.style);
        }
        handler = std::move(messageAnswers_.front());
        messageAnswers_.pop_front();
    }
    // Outside the lock: the handler may process events, and with them other boxes.
    return handler(request);
}

std::optional<QString> ScriptedUi::browseForFolder(QWidget*, const FolderRequest& request) {
    std::lock_guard lock(mutex_);
    folders_.push_back(request);
    if (folderAnswers_.empty()) {
        ++unanswered_;
        return std::nullopt;
    }
    return TakeFront(folderAnswers_);
}

std::optional<QString> ScriptedUi::chooseFile(QWidget*, const FileRequest& request) {
    std::lock_guard lock(mutex_);
    files_.push_back(request);
    if (fileAnswers_.empty()) {
        ++unanswered_;
        return std::nullopt;
    }
    return TakeFront(fileAnswers_);
}

}  // namespace tw::framework
