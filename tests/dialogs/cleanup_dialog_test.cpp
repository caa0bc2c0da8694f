// The cleanup dialog on real widgets over synthetic targets: the scan's rows, descriptions,
// refused and allowed closing, the hidden "高级设置", and a full clean compared with the
// engine run without a dialog.
#include "cleanup/ui/cleanup_dialog.h"
#include "cleanup/catalogue.h"
#include "cleanup/cleanup_session.h"
#include "cleanup/ui/advanced_settings.h"
#include "dialogs/dialog_support.h"
#include "framework/ui_service.h"
#include "platform/drives.h"
#include "platform/registry_mounts.h"
#include "target/target_builder.h"

#include <hivex.h>

#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>

namespace tw::dialogs::test {
namespace {

using framework::IDCANCEL;
using framework::IDOK;
using framework::ListView;
using framework::ScriptedUi;
using framework::TextEdit;

// Both refused attempts to close in the scan test must show exactly this text.
const QString kWaitText = QStringLiteral("请你等待当前工作完成……");

// The full clean test builds drives D and E from these same options, fixed seed included, and then
// compares the two trees, so the options must not vary between calls.
testing::TargetOptions SmallTarget() {
    testing::TargetOptions options;
    options.seed = 11;
    options.families = 12;
    options.versionsPerFamily = 3;
    options.filesPerVersion = 2;
    options.driverFamilies = 2;
    options.deployments = 2;
    return options;
}

// The engine without a dialog: remembers rows and boxes, answers OK, keeps check boxes as the
// rows came.
class HeadlessView final : public CleanupView {
  public:
    struct Box {
        QString text;
        QString caption;
    };

    void stateChanged(const CleanupViewState&) override {}
    // Rows are appended, so several publications add up until rowsWithdrawn clears them. rows_ and
    // checked_ grow together, which keeps one index valid for both. The four cells follow the
    // column order of the dialog's list, so ListRows can be compared with them directly.
    void rowsPublished(const std::vector<CleanupRow>& rows) override {
        std::lock_guard lock(mutex_);
        for (const CleanupRow& row : rows) {
            rows_.append({row.name, row.action, row.size, row.path});
            checked_.append(row.recommended());
        }
    }
    // Both lists are cleared under one lock so that their indexes keep matching. The recorded
    // boxes stay, because the full clean test compares every box of the session.
    void rowsWithdrawn() override {
        std::lock_guard lock(mutex_);
        rows_.clear();
        checked_.clear();
    }
    bool isRowChecked(int index) override {
        std::lock_guard lock(mutex_);
        // QList::value gives false for an index outside the list, so a row that has been withdrawn
        // counts as unchecked.
        return checked_.value(index);
    }
    ProgressAnswer onProgress(const ProgressEvent&) override { return ProgressAnswer::Continue; }
    // Records the box and answers OK at once. The full clean test queues the same answer for the
    // dialog, so both runs take the same branches.
    int showMessage(const Message& message) override {
        std::lock_guard lock(mutex_);
        boxes_.push_back({message.text, message.caption});
        return kIdOk;
    }

    QList<QStringList> rows() const {
        std::lock_guard lock(mutex_);
        return rows_;
    }
    QList<bool> checked() const {
        std::lock_guard lock(mutex_);
        return checked_;
    }
    QList<Box> boxes() const {
        std::lock_guard lock(mutex_);
        return boxes_;
    }

  private:
    // Guards the three lists below. It is mutable because the const getters lock it too, and they
    // return copies that the caller can read without the lock.
    mutable std::mutex mutex_;
    QList<QStringList> rows_;
    QList<bool> checked_;
    QList<Box> boxes_;
};

QList<QStringList> ListRows(ListView* list) {
    QList<QStringList> rows;
    for (int row = 0; row < list->model()->rowCount(); ++row) rows << RowTexts(list, row);
    return rows;
}

QList<bool> ListChecks(ListView* list) {
    QList<bool> checks;
    for (int row = 0; row < list->listModel()->rowCount(); ++row)
        checks << list->listModel()->checked(row);
    return checks;
}

// An id that is not a TextEdit gives an empty string. Line ends come back as "\r\n", which is how
// the expected texts are written.
QString InfoText(const framework::CDialog& dialog) {
    auto* edit = WidgetAs<TextEdit>(dialog, IDC_INFO_TEXT);
    return edit ? edit->windowsText() : QString();
}

bool Enabled(const framework::CDialog& dialog, int id) {
    return Widget(dialog, id)->isEnabled();
}

// Looks for a mount at HKU\123. The scan test expects it to be there after the scan and gone once
// the dialog has closed.
bool HiveMounted() {
    return platform::FindMount(QStringLiteral("HKU"), QStringLiteral("123")).has_value();
}

class CleanupDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(env.ok()) << env.error().toStdString(); }

    // Returns void because the ASSERT macros need that. The caller's manifest is filled only after
    // both checks have passed, and a null pointer means the caller does not want it.
    void Build(QChar letter, testing::TargetManifest* manifest = nullptr,
               const testing::TargetOptions& options = SmallTarget()) {
        testing::TargetManifest built;
        QString error;
        ASSERT_TRUE(testing::BuildTarget(env.addDrive(letter), options, &built, &error))
            << error.toStdString();
        // With no cleanable family, a clean could change nothing and the comparisons would prove
        // little.
        ASSERT_GT(built.cleanableFamilies(), 0);
        if (manifest) *manifest = built;
    }

    DialogEnvironment env;
    ScriptedUi ui;
};

TEST_F(CleanupDialogTest, ScanRowsDescriptionsAndClosing) {
    // The store and one log folder: two rows, and empty space below them.
    testing::TargetOptions options = SmallTarget();
    options.catalogueBytes = 0;
    testing::TargetManifest manifest;
    Build('D', &manifest, options);
    // The file lies below D:\Windows\Logs, the path of the expected log row. Its 3000 bytes are
    // 2.93 KB, and the row shows "2KB", so the size is cut off and not rounded.
    ASSERT_TRUE(testing::WriteHostFile(manifest.hostDir + "/Windows/Logs/CBS/CBS.log",
                                       QByteArray(3000, 'x')));
    // What the engine lists for this target without a dialog.
    HeadlessView headless;
    {
        // The inner scope ends this session before the dialog opens on the same drive. The
        // headless view outlives it, and its rows are still read after the close.
        CleanupSession session(headless, "D:\\", "6.1");
        session.start();
        session.waitUntilIdle();
        ASSERT_TRUE(session.requestClose());
    }
    const QList<QStringList> expectedRows = headless.rows();
    ASSERT_EQ(expectedRows.size(), 2);
    EXPECT_EQ(expectedRows[0][0], "被淘汰的更新文件");
    EXPECT_EQ(expectedRows[1], QStringList({"系统日志", "删除", "2KB", "D:\\Windows\\Logs"}));
    QMap<QString, QString> descriptions;
    // Keyed by item name, the text in a row's first cell, so a clicked row can be looked up by
    // what it shows.
    for (const auto& item : BuildCatalogue("D:\\")) descriptions[item->name] = item->description;

    CCleanWork dialog("D:\\", "6.1", "6.1");
    const int result = RunModal(dialog, [&] {
        QWidget* window = WindowOf(dialog);
        ListView* list = ListOf(dialog, IDC_CLEANUP_LIST);
        EXPECT_EQ(window->windowTitle(), "Tarnwick");
        // isHidden is true only for a widget hidden itself, while isVisible would also be false
        // because of a hidden parent. The controls still exist and hold values, as the target path
        // shows.
        for (int hidden : {int(IDOK), int(IDCANCEL), int(kAdvancedButton), int(IDC_TARGET_ROOT)})
            EXPECT_TRUE(Widget(dialog, hidden)->isHidden()) << hidden;
        EXPECT_EQ(framework::WidgetText(Widget(dialog, IDC_TARGET_ROOT)), "D:\\");
        EXPECT_EQ(list->model()->headerData(3, Qt::Horizontal).toString(), "目标路径");

        // Busy from the start: Esc is refused.
        KeyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return ui.messages().size() == 1; }));
        EXPECT_TRUE(window->isVisible());

        ASSERT_TRUE(WaitUntil([&] { return Enabled(dialog, kStartButton); }, 60000));
        // The clock starts when the test notices the enabled button, a little after the scan
        // really ended, so elapsed() reads slightly low. That is why the lower limits further down
        // are 900 and 2900 and not 1000 and 3000.
        QElapsedTimer sinceScan;
        sinceScan.start();
        EXPECT_TRUE(Enabled(dialog, kViewerButton));
        EXPECT_TRUE(Widget(dialog, kProgressBar)->isVisible());
        EXPECT_TRUE(InfoText(dialog).startsWith("正在检查完成……\r\n总计耗时："));
        EXPECT_EQ(ListRows(list), expectedRows);
        EXPECT_EQ(ListChecks(list), headless.checked());
        EXPECT_TRUE(HiveMounted());

        // Within the second after the scan the dialog still refuses to close.
        KeyClick(window, Qt::Key_Escape);
        ASSERT_TRUE(WaitUntil([&] { return ui.messages().size() == 2; }));
        // Shows that the second refusal fell inside the one-second pause after the scan and did
        // not come from a later state.
        EXPECT_LT(sinceScan.elapsed(), 1000);
        EXPECT_TRUE(window->isVisible());

        // A click on a row shows its item's description; on empty space nothing changes.
        for (int row : {1, 0}) {
            ClickRow(list, row);
            const QString expected = descriptions.value(RowTexts(list, row).at(0));
            EXPECT_TRUE(WaitUntil([&] { return InfoText(dialog) == expected; })) << row;
        }
        ClickBelowRows(list);
        // A change that must not happen cannot be waited for, so the event loop gets 100 ms in
        // which a wrong update could appear.
        Pump(100);
        EXPECT_EQ(InfoText(dialog), descriptions.value(RowTexts(list, 0).at(0)));

        // The bar goes a second after the scan, the tip text two seconds later.
        ASSERT_TRUE(WaitUntil([&] { return !Widget(dialog, kProgressBar)->isVisible(); }));
        EXPECT_GE(sinceScan.elapsed(), 900);
        ASSERT_TRUE(WaitUntil([&] { return InfoText(dialog) == CleanupSession::TipText(); }));
        // One second for the bar and two more for the tip make 3000 ms, less 100 ms for the late
        // start of the clock.
        EXPECT_GE(sinceScan.elapsed(), 2900);

        // The third Esc comes after the pause and must close the dialog without a box, so the
        // message count stays at two.
        KeyClick(window, Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !window->isVisible(); }));
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_FALSE(HiveMounted());
    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.text, kWaitText);
        EXPECT_EQ(m.caption, "温馨提醒");
        EXPECT_EQ(m.ownerTemplate, IDD_CLEAN_WORK);
    }
}

TEST_F(CleanupDialogTest, HiddenAdvancedCommandOnlyShowsTwoBoxes) {
    Build('D');
    CleanupTimings timings;
    // Only this timing is overridden; the others keep the defaults of CleanupTimings.
    timings.fakeWarning = 300;
    CCleanWork dialog("D:\\", "6.1", "6.1", nullptr, timings);
    EXPECT_EQ(dialog.AdvancedSettings().m_retentionOption, 0);
    EXPECT_EQ(dialog.AdvancedSettings().m_fastStartupProtection, 0);
    EXPECT_EQ(dialog.AdvancedSettings().m_showStreamlineItems, 0);
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Enabled(dialog, kStartButton); }, 60000));
        // The button is hidden and cannot be clicked, so its command is sent straight to the
        // dialog.
        dialog.SendCommand(kAdvancedButton);
        ASSERT_TRUE(WaitUntil([&] { return ui.messages().size() == 2; }));
        EXPECT_TRUE(Enabled(dialog, kStartButton));
        EXPECT_TRUE(Widget(dialog, kAdvancedButton)->isHidden());
        // Esc during work would be refused with another box, which would break the count of two
        // below.
        ASSERT_TRUE(WaitUntil([&] { return !dialog.Session().busy(); }));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });
    const auto messages = ui.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_TRUE(messages[0].text.startsWith("Microcoft Windows 计算机内存不足"));
    EXPECT_EQ(messages[0].caption, "警告");
    EXPECT_EQ(messages[0].style, kMbOk | kMbIconExclamation);
    EXPECT_TRUE(messages[1].text.startsWith("哈哈，被骗了吧。"));
    EXPECT_EQ(messages[1].caption, "温馨提示");
}

// ---- a full clean, through the dialog and without it -------------------------------------------

struct Entry {
    // One of "dir", "link" or "file", set by Snapshot. An Entry made by default has an empty type
    // and so equals none of them.
    QString type;
    // Stays 0 for folders, symbolic links and the two logs.
    qint64 size = 0;
    QByteArray content;  // digest, or the hive's keys and values
    // Compares all three fields, and also lets whole QMaps of entries be compared.
    bool operator==(const Entry&) const = default;
};

// Every key and value of a hive, one line each.
QByteArray HiveDump(const QString& path) {
    // Flag 0 opens the hive for reading only, so taking a snapshot cannot change it.
    hive_h* h = hivex_open(QFile::encodeName(path).constData(), 0);
    if (!h) return "unreadable hive";
    QByteArray out;
    // A std::function, because the lambda calls itself for each child key. The prefix carries the
    // path so far: a root R with a child A gives the lines "\R" and "\R\A".
    std::function<void(hive_node_h, const QByteArray&)> walk = [&](hive_node_h node,
                                                                   const QByteArray& prefix) {
        char* name = hivex_node_name(h, node);
        const QByteArray key = prefix + "\\" + (name ? name : "?");
        free(name);
        out += key + "\n";
        // hivex returns arrays that end with a zero and that the caller must free, as it must the
        // names and the data.
        if (hive_value_h* values = hivex_node_values(h, node)) {
            for (hive_value_h* v = values; *v; ++v) {
                char* valueName = hivex_value_key(h, *v);
                hive_type type;
                size_t length = 0;
                char* data = hivex_value_value(h, *v, &type, &length);
                // The line holds name, type number and data in hex, so binary bytes cannot break
                // the line format. A DWORD "Start" of 1 becomes "  Start=4:01000000".
                out += "  " + QByteArray(valueName ? valueName : "") + "=" +
                       QByteArray::number(int(type)) + ":" +
                       QByteArray(data ? data : "", data ? qsizetype(length) : 0).toHex() + "\n";
                free(valueName);
                free(data);
            }
            free(values);
        }
        // Children are walked in the order hivex gives them, with no sorting, so their order is
        // part of the dump.
        if (hive_node_h* children = hivex_node_children(h, node)) {
            for (hive_node_h* c = children; *c; ++c) walk(*c, key);
            free(children);
        }
    };
    walk(hivex_root(h), QByteArray());
    hivex_close(h);
    return out;
}

struct Tree {
    QMap<QString, Entry> entries;
    QList<QStringList> linkGroups;  // names that share a file, each group sorted
};

// The tree below a folder; the logs name their drive and carry times, so only their presence
// counts.
Tree Snapshot(const QString& dir) {
    Tree tree;
    // Hard links to one file share device and inode number, so this pair collects all names of the
    // same file.
    QMap<QPair<quint64, quint64>, QStringList> inodes;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Cuts off the folder and the slash after it: with dir "/t/d", "/t/d/Windows/a" becomes
        // "Windows/a". The folder must therefore be passed without a trailing slash.
        const QString relative = path.mid(dir.size() + 1);
        struct stat st {};
        // lstat describes a symbolic link itself, where stat would report its target and the link
        // would be recorded as a file or folder.
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0) continue;
        Entry e;
        if (S_ISDIR(st.st_mode)) {
            e.type = "dir";
        } else if (S_ISLNK(st.st_mode)) {
            e.type = "link";
        } else {
            e.type = "file";
            e.size = st.st_size;
            const QString name = QFileInfo(path).fileName();
            if (relative.startsWith("Windows/System32/config/") &&
                (name == "COMPONENTS" || name == "SOFTWARE")) {
                // Hive files also store times and layout, so equal contents can differ in their
                // bytes; keys and values are compared instead of a digest. The file size set above
                // still counts.
                e.content = HiveDump(path);
            } else if (name != "Test.log" && name != "错误日志.txt") {
                QFile f(path);
                if (f.open(QIODevice::ReadOnly))
                    e.content = QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1);
            } else {
                // A log's length varies with its text, and entries are compared by size as well.
                e.size = 0;
            }
            inodes[{quint64(st.st_dev), quint64(st.st_ino)}] << relative;
        }
        tree.entries[relative] = e;
    }
    for (QStringList group : inodes) {
        if (group.size() < 2) continue;
        // Neither the order of the directory walk nor the inode numbers need agree between two
        // drives, so names are sorted within a group and the groups by first name. A path belongs
        // to one inode only, so no two groups share a first name.
        group.sort();
        tree.linkGroups << group;
    }
    std::sort(tree.linkGroups.begin(), tree.linkGroups.end(),
              [](const QStringList& a, const QStringList& b) { return a.first() < b.first(); });
    return tree;
}

// A result message without its time line and with its amounts blanked: the freed space is
// measured as the volume's free space, which whatever else runs on the machine moves too.
QString WithoutTime(QString text) {
    QStringList lines = text.split("\r\n");
    // For example, "总计耗时：3秒\r\n释放1.25GB" becomes "释放#": the time line is dropped whole, and the
    // amount goes together with its unit.
    lines.removeIf([](const QString& line) { return line.startsWith("总计耗时："); });
    return lines.join("\r\n").replace(QRegularExpression("[0-9.]+(KB|MB|GB)"), "#");
}

TEST_F(CleanupDialogTest, FullCleanGivesTheEngineResultOnDisk) {
    testing::TargetManifest manifest;
    Build('D', &manifest);
    // Built from the same default options as D, so both runs start from matching targets.
    Build('E');
    const Tree before = Snapshot(manifest.hostDir);

    HeadlessView headless;
    {
        CleanupSession session(headless, "D:\\", "6.1");
        session.start();
        session.waitUntilIdle();
        ASSERT_TRUE(session.startCleaning());
        // Cleaning runs after startCleaning has returned, so the session must be idle again before
        // it is asked to close.
        session.waitUntilIdle();
        ASSERT_TRUE(session.requestClose());
    }

    // Queues more answers than the clean needs, each the same OK that HeadlessView gives.
    for (int i = 0; i < 20; ++i) ui.answer(kIdOk);
    CCleanWork dialog("E:\\", "6.1", "6.1");
    RunModal(dialog, [&] {
        ASSERT_TRUE(WaitUntil([&] { return Enabled(dialog, kStartButton); }, 60000));
        ClickButton(dialog, kStartButton);
        // Danger warning, offline warning, the result message: then the rescan.
        ASSERT_TRUE(WaitUntil(
            [&] {
                for (const auto& m : ui.messages())
                    if (m.caption == "温馨提示提示") return true;
                return false;
            },
            120000));
        // The result box appears before the rescan ends. An Esc sent too early would add a refusal
        // box that the engine run does not have.
        EXPECT_TRUE(WaitUntil([&] { return !dialog.Session().busy(); }, 60000));
        EXPECT_TRUE(Enabled(dialog, kViewerButton));
        KeyClick(WindowOf(dialog), Qt::Key_Escape);
        EXPECT_TRUE(WaitUntil([&] { return !WindowOf(dialog)->isVisible(); }));
    });

    // The same boxes, in the same order.
    QStringList engineBoxes, dialogBoxes;
    for (const auto& b : headless.boxes()) engineBoxes << b.caption + "|" + WithoutTime(b.text);
    for (const auto& m : ui.messages()) dialogBoxes << m.caption + "|" + WithoutTime(m.text);
    EXPECT_EQ(dialogBoxes, engineBoxes);
    // Guards the access to dialogBoxes[1] below.
    ASSERT_GE(dialogBoxes.size(), 3);
    EXPECT_TRUE(dialogBoxes[1].startsWith("警告|发现你正在使用离线清理"));

    const Tree engine = Snapshot(manifest.hostDir);
    // E was built without keeping its manifest, so its folder comes from the drive map.
    const Tree viaDialog = Snapshot(platform::DriveMap::instance().hostDir('E'));
    EXPECT_NE(engine.entries, before.entries);  // the clean changed the target
    EXPECT_EQ(viaDialog.entries.keys(), engine.entries.keys());
    // Entries are compared one by one so that a failure names the path. A path missing from E
    // yields a default Entry, which matches no recorded one.
    for (auto it = engine.entries.cbegin(); it != engine.entries.cend(); ++it)
        EXPECT_TRUE(viaDialog.entries.value(it.key()) == it.value()) << it.key().toStdString();
    EXPECT_EQ(viaDialog.linkGroups, engine.linkGroups);
}

// ---- the advanced settings ----------------------------------------------------------------------

TEST_F(CleanupDialogTest, AdvancedSettingsDefaults) {
    // All three values start at 0, which the dialog must show as the GDR choice with the
    // protection box clear.
    CAdvancedSet settings(0, 0, 0);
    const int result = RunModal(settings, [&] {
        auto checked = [&](int id) {
            auto* button = qobject_cast<QAbstractButton*>(Widget(settings, id));
            return button && button->isChecked();
        };
        EXPECT_EQ(WindowOf(settings)->windowTitle(), "高级");
        EXPECT_TRUE(checked(IDC_RETENTION_GDR));
        EXPECT_FALSE(checked(IDC_RETENTION_BOTH));
        EXPECT_FALSE(checked(IDC_FAST_STARTUP_PROTECTION));
        // The defaults button must move the choice from GDR to both and tick the protection, so
        // the result differs from the starting values and cannot pass by accident.
        ClickButton(settings, IDC_DEFAULTS);
        EXPECT_TRUE(WaitUntil([&] { return checked(IDC_RETENTION_BOTH); }));
        EXPECT_FALSE(checked(IDC_RETENTION_GDR));
        EXPECT_TRUE(checked(IDC_FAST_STARTUP_PROTECTION));
        EXPECT_FALSE(checked(IDC_SHOW_STREAMLINE_ITEMS));
        ClickButton(settings, IDOK);
        WaitUntil([&] { return !WindowOf(settings)->isVisible(); });
    });
    EXPECT_EQ(result, IDOK);
    // After OK the members hold what the controls showed: 2 stands for the both choice, as 0 stood
    // for GDR at the start.
    EXPECT_EQ(settings.m_retentionOption, 2);
    EXPECT_EQ(settings.m_fastStartupProtection, 1);
    EXPECT_EQ(settings.m_showStreamlineItems, 0);
}

}  // namespace
}  // namespace tw::dialogs::test
