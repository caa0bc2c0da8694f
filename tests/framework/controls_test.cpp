// The control wrappers and data exchange on real widgets.
#include "framework/controls.h"
#include "framework/framework_support.h"
#include "framework/list_ctrl.h"
#include "framework/tree_ctrl.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace tw::framework {
namespace {

using namespace test;

class ControlsDialog : public CDialog {
  public:
    ControlsDialog() : CDialog(kControlsDialog) {
        OnNotify(1150, NM_TVSTATEIMAGECHANGING, &ControlsDialog::OnCheckChanging);
        OnNotify(1150, TVN_SELCHANGED, &ControlsDialog::OnTreeSelection);
        OnNotify(1170, LVN_ITEMCHANGED, &ControlsDialog::OnListChanged);
        OnNotify(1120, CBN_SELCHANGE, &ControlsDialog::OnComboChange);
    }
    int option = 0;   // radio group 1101..1103
    int second = -1;  // radio group 1104..1105
    int check = 0;    // 1111
    int action = 0;   // combo 1120
    QString name;     // edit 1130
    QString notes;    // multi-line edit 1131
    QString status;   // static 1140
    CTreeCtrl tree;
    CProgressCtrl progress;
    CListCtrl list;
    CComboBox combo;
    CButton manual;

    bool refuseCheck = false;
    std::vector<std::pair<HTREEITEM, bool>> checkChanges;  // item, state seen by the handler
    std::vector<HTREEITEM> selections;
    std::vector<Notify> listChanges;
    int comboChanges = 0;

  protected:
    void DoDataExchange(CDataExchange& dx) override {
        DDX_Radio(dx, 1101, option);
        DDX_Radio(dx, 1104, second);
        DDX_Check(dx, 1111, check);
        DDX_CBIndex(dx, 1120, action);
        DDX_Text(dx, 1130, name);
        DDX_Text(dx, 1131, notes);
        DDX_Text(dx, 1140, status);
        DDX_Control(dx, 1150, tree);
        DDX_Control(dx, 1160, progress);
        DDX_Control(dx, 1170, list);
        DDX_Control(dx, 1120, combo);
        DDX_Control(dx, 1112, manual);
    }

  private:
    // As the streamline dialog does: the children follow the state the box is about to get.
    void OnCheckChanging(Notify& n) {
        const bool before = tree.GetCheck(n.hItem);
        checkChanges.emplace_back(n.hItem, before);
        if (refuseCheck) {
            n.result = 1;
            return;
        }
        tree.SelectItem(n.hItem);
        SetSubtree(tree.GetChildItem(n.hItem), !before);
        n.result = 0;
    }
    void SetSubtree(HTREEITEM item, bool on) {
        for (; item != TVI_NULL; item = tree.GetNextSiblingItem(item)) {
            tree.SetCheck(item, on);
            SetSubtree(tree.GetChildItem(item), on);
        }
    }
    void OnTreeSelection(Notify& n) { selections.push_back(n.hItem); }
    void OnListChanged(Notify& n) { listChanges.push_back(n); }
    void OnComboChange() { ++comboChanges; }
};

TEST(ProgressBar, RangePositionAndStepFollowTheWindowsMessages) {
    ControlsDialog dialog;
    ASSERT_TRUE(dialog.Create());
    CProgressCtrl& bar = dialog.progress;
    struct RangeCase {
        bool range32;
        int lower, upper;
        int expectLower, expectUpper;
    };
    const RangeCase ranges[] = {
        {false, 0, 100, 0, 100},     {false, 0, 65535, 0, 65535},
        {false, 0, 65536, 0, 0},     // the maximum is a 16-bit word
        {false, 0, 70000, 0, 4464},  // 70000 mod 65536
        {false, 0, 200000, 0, 3392}, {false, 70000, 70010, 4464, 4474},
        {true, 0, 70000, 0, 70000},  // PBM_SETRANGE32 keeps the full value
    };
    for (const RangeCase& r : ranges) {
        SCOPED_TRACE(::testing::Message() << r.lower << ".." << r.upper);
        if (r.range32)
            bar.SetRange32(r.lower, r.upper);
        else
            bar.SetRange(r.lower, r.upper);
        int lo = -1, hi = -1;
        bar.GetRange(lo, hi);
        EXPECT_EQ(lo, r.expectLower);
        EXPECT_EQ(hi, r.expectUpper);
    }
    struct StepCase {
        int upper, step, start, steps, expect;
    };
    const StepCase steps[] = {
        {100, 10, 0, 3, 30}, {10, 4, 8, 1, 2},  // past the maximum it starts over: (12 - 0) % 10
        {10, 10, 10, 1, 0},                     // 20 % 10
        {10, 3, 10, 1, 3},                      // 13 % 10
        {0, 1, 0, 5, 0},                        // an empty range stays at its minimum
    };
    for (const StepCase& s : steps) {
        SCOPED_TRACE(::testing::Message() << "upper " << s.upper << " step " << s.step);
        bar.SetRange(0, s.upper);
        bar.SetStep(s.step);
        bar.SetPos(s.start);
        for (int i = 0; i < s.steps; ++i) bar.StepIt();
        EXPECT_EQ(bar.GetPos(), s.expect);
    }
    // Positions are clamped to the range.
    bar.SetRange(0, 50);
    bar.SetPos(80);
    EXPECT_EQ(bar.GetPos(), 50);
    bar.SetPos(-5);
    EXPECT_EQ(bar.GetPos(), 0);
    bar.OffsetPos(7);
    EXPECT_EQ(bar.GetPos(), 7);
    // The Qt bar draws the same numbers.
    auto* widget = WidgetAs<QProgressBar>(dialog, 1160);
    EXPECT_EQ(widget->maximum(), 50);
    EXPECT_EQ(widget->value(), 7);
    dialog.DestroyWindow();
}

// SetWindowText and GetWindowText on every family of control, as Windows controls keep text.
TEST(WindowText, EveryKindOfControlKeepsItsText) {
    ControlsDialog dialog;
    ASSERT_TRUE(dialog.Create());
    struct Case {
        int id;
        const char* what;
        QString set;
        QString got;    // what GetWindowText answers afterwards
        QString shown;  // what the widget shows, empty when it shows no text
    };
    const Case cases[] = {
        {IDOK, "push button", QStringLiteral("&Save\r\nAll"), QStringLiteral("&Save\r\nAll"),
         QStringLiteral("&Save\nAll")},
        {1101, "radio button", QStringLiteral("A && B"), QStringLiteral("A && B"),
         QStringLiteral("A && B")},
        {1111, "check box", QStringLiteral("选项二"), QStringLiteral("选项二"),
         QStringLiteral("选项二")},
        {1140, "static text", QStringLiteral("&Path: C:\\"), QStringLiteral("&Path: C:\\"),
         QStringLiteral("Path: C:\\")},
        {1130, "line edit", QStringLiteral("D:\\"), QStringLiteral("D:\\"), QStringLiteral("D:\\")},
        {1131, "multi-line edit", QStringLiteral("one\r\ntwo"), QStringLiteral("one\r\ntwo"),
         QStringLiteral("one\ntwo")},
        // A drop-down list selects the item with the text (case-insensitive) and keeps its
        // own spelling; a text without an item changes nothing.
        {1120, "drop-down list", QStringLiteral("关机"), QStringLiteral("关机"),
         QStringLiteral("关机")},
        {1120, "drop-down list without the item", QStringLiteral("休眠"), QStringLiteral("关机"),
         QStringLiteral("关机")},
        {1150, "tree", QStringLiteral("组件"), QStringLiteral("组件"), QString()},
        {1160, "progress bar", QStringLiteral("50%"), QStringLiteral("50%"), QString()},
        {1170, "list", QStringLiteral("列表"), QStringLiteral("列表"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dialog.SetDlgItemText(c.id, c.set);
        EXPECT_EQ(dialog.GetDlgItemText(c.id), c.got);
        QWidget* w = Widget(dialog, c.id);
        ASSERT_NE(w, nullptr);
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            EXPECT_EQ(b->text(), c.shown);
        }
        if (auto* l = qobject_cast<QLabel*>(w)) {
            EXPECT_EQ(l->text(), c.shown);
        }
        if (auto* e = qobject_cast<QLineEdit*>(w)) {
            EXPECT_EQ(e->text(), c.shown);
        }
        if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
            EXPECT_EQ(e->toPlainText(), c.shown);
        }
        if (auto* cb = qobject_cast<QComboBox*>(w)) {
            EXPECT_EQ(cb->currentText(), c.shown);
        }
    }
    dialog.DestroyWindow();
}

TEST(DataExchange, MembersToControlsAndBack) {
    ControlsDialog dialog;
    dialog.option = 1;
    dialog.second = -1;
    dialog.check = BST_CHECKED;
    dialog.action = 2;
    dialog.name = QStringLiteral("D:\\Mount\\Win7\\");
    dialog.notes = QStringLiteral("在此处添加说明！\r\n第二行");
    dialog.status = QStringLiteral("正在检查。。。。。");
    ASSERT_TRUE(dialog.Create());  // the base OnInitDialog pushes the members

    auto* combo = WidgetAs<QComboBox>(dialog, 1120);
    ASSERT_EQ(combo->count(), 3);  // from the template's DLGINIT
    EXPECT_EQ(combo->itemText(1), QStringLiteral("重新启动"));
    EXPECT_EQ(combo->currentIndex(), 2);
    EXPECT_EQ(dialog.IsDlgButtonChecked(1101), BST_UNCHECKED);
    EXPECT_EQ(dialog.IsDlgButtonChecked(1102), BST_CHECKED);
    EXPECT_EQ(dialog.GetCheckedRadioButton(1104, 1105), 0);
    EXPECT_EQ(dialog.IsDlgButtonChecked(1111), BST_CHECKED);
    EXPECT_EQ(WidgetAs<QLineEdit>(dialog, 1130)->text(), QStringLiteral("D:\\Mount\\Win7\\"));
    EXPECT_EQ(dialog.GetDlgItemText(1131), dialog.notes);
    EXPECT_EQ(dialog.GetDlgItemText(1140), dialog.status);

    // The user clicks: auto radio buttons exclude each other within their group only; the
    // automatic check box toggles, the plain one does not.
    QWidget* third = Widget(dialog, 1103);
    MouseClick(third, QPoint(5, third->height() / 2));
    QWidget* fifth = Widget(dialog, 1105);
    MouseClick(fifth, QPoint(5, fifth->height() / 2));
    QWidget* box = Widget(dialog, 1111);
    MouseClick(box, QPoint(5, box->height() / 2));
    QWidget* manual = Widget(dialog, 1112);
    MouseClick(manual, QPoint(5, manual->height() / 2));
    EXPECT_EQ(dialog.GetCheckedRadioButton(1101, 1103), 1103);
    EXPECT_EQ(dialog.IsDlgButtonChecked(1102), BST_UNCHECKED);
    EXPECT_EQ(dialog.GetCheckedRadioButton(1104, 1105), 1105);
    EXPECT_EQ(dialog.manual.GetCheck(), BST_UNCHECKED);
    dialog.manual.SetCheck(BST_CHECKED);  // a plain check box changes when told
    EXPECT_EQ(dialog.manual.GetCheck(), BST_CHECKED);
    combo->setCurrentIndex(0);
    WidgetAs<QLineEdit>(dialog, 1130)->setText(QStringLiteral("E:\\"));

    ASSERT_TRUE(dialog.UpdateData(true));
    EXPECT_EQ(dialog.option, 2);
    EXPECT_EQ(dialog.second, 1);
    EXPECT_EQ(dialog.check, BST_UNCHECKED);
    EXPECT_EQ(dialog.action, 0);
    EXPECT_EQ(dialog.name, QStringLiteral("E:\\"));

    // And back: the "default" values shown again.
    dialog.option = 2;
    dialog.check = BST_CHECKED;
    dialog.second = -1;
    dialog.UpdateData(false);
    EXPECT_EQ(dialog.GetCheckedRadioButton(1101, 1103), 1103);
    EXPECT_EQ(dialog.GetCheckedRadioButton(1104, 1105), 0);
    EXPECT_EQ(dialog.IsDlgButtonChecked(1111), BST_CHECKED);
    dialog.CheckRadioButton(1101, 1103, 1101);
    EXPECT_EQ(dialog.GetCheckedRadioButton(1101, 1103), 1101);
    dialog.DestroyWindow();
}

TEST(ComboBox, OperationsAndUserSelection) {
    ControlsDialog dialog;
    ASSERT_TRUE(dialog.Create());
    CComboBox& c = dialog.combo;
    EXPECT_EQ(c.GetCount(), 3);
    EXPECT_EQ(c.AddString(QStringLiteral("休眠")), 3);
    EXPECT_EQ(c.InsertString(0, QStringLiteral("首项")), 0);
    EXPECT_EQ(c.GetLBText(1), QStringLiteral("什么也不干"));
    EXPECT_EQ(c.FindStringExact(-1, QStringLiteral("关机")), 3);
    EXPECT_EQ(c.SetCurSel(9), -1);
    EXPECT_EQ(c.GetCurSel(), -1);
    EXPECT_EQ(c.SetCurSel(2), 2);
    EXPECT_EQ(c.GetCurSel(), 2);
    EXPECT_EQ(dialog.comboChanges, 0);  // the program's own changes send no CBN_SELCHANGE
    auto* widget = WidgetAs<QComboBox>(dialog, 1120);
    emit widget->activated(1);  // what the widget reports when the user picks an item
    EXPECT_EQ(dialog.comboChanges, 1);
    EXPECT_EQ(c.DeleteString(0), 4);
    c.ResetContent();
    EXPECT_EQ(c.GetCount(), 0);
    dialog.DestroyWindow();
}

TEST(ListControl, RowsColumnsStatesAndCheckBoxes) {
    ControlsDialog dialog;
    ASSERT_TRUE(dialog.Create());
    CListCtrl& l = dialog.list;
    EXPECT_EQ(l.InsertColumn(0, QStringLiteral("分区"), LVCFMT_LEFT, 50), 0);
    EXPECT_EQ(l.InsertColumn(5, QStringLiteral("卷标"), LVCFMT_LEFT, 100), 1);
    EXPECT_EQ(l.GetColumnWidth(1), 100);
    const uint32_t old = l.SetExtendedStyle(l.GetExtendedStyle() | LVS_EX_FULLROWSELECT |
                                            LVS_EX_GRIDLINES | LVS_EX_CHECKBOXES);
    EXPECT_EQ(old, 0u);
    EXPECT_TRUE(WidgetAs<QTableView>(dialog, 1170)->showGrid());
    EXPECT_EQ(l.InsertItem(0, QStringLiteral("C:\\")), 0);
    EXPECT_EQ(l.InsertItem(0, QStringLiteral("D:\\")), 0);  // inserted before
    EXPECT_EQ(l.InsertItem(99, QStringLiteral("E:\\")), 2);
    EXPECT_EQ(l.InsertItem(-1, QStringLiteral("bad")), -1);
    EXPECT_EQ(l.GetItemCount(), 3);
    EXPECT_EQ(l.GetItemText(1, 0), QStringLiteral("C:\\"));
    EXPECT_TRUE(l.SetItemText(1, 1, QStringLiteral("系统")));
    EXPECT_FALSE(l.SetItemText(1, 2, QStringLiteral("no such column")));
    EXPECT_FALSE(l.SetItemText(7, 0, QStringLiteral("no such row")));
    EXPECT_EQ(l.GetItemText(1, 1), QStringLiteral("系统"));
    EXPECT_TRUE(l.SetItemData(2, 77));
    EXPECT_EQ(l.GetItemData(2), 77u);

    // The current row is the one both focused and selected.
    EXPECT_EQ(l.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED), -1);
    l.SetItemState(2, LVIS_FOCUSED | LVIS_SELECTED, LVIS_FOCUSED | LVIS_SELECTED);
    EXPECT_EQ(l.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED), 2);
    l.SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(l.GetSelectedCount(), 2);
    EXPECT_EQ(l.GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_EQ(l.GetNextItem(0, LVNI_SELECTED), 2);
    EXPECT_EQ(l.GetNextItem(-1, LVNI_ALL), 0);
    l.SetItemState(-1, 0, LVIS_SELECTED);  // every row
    EXPECT_EQ(l.GetSelectedCount(), 0);
    EXPECT_EQ(l.GetNextItem(-1, LVNI_FOCUSED), 2);
    EXPECT_EQ(l.GetNextItem(-1, LVNI_FOCUSED | LVNI_SELECTED), -1);

    dialog.listChanges.clear();
    EXPECT_TRUE(l.SetCheck(1));
    EXPECT_TRUE(l.GetCheck(1));
    EXPECT_FALSE(l.GetCheck(0));
    EXPECT_EQ(l.GetItemState(1, LVIS_STATEIMAGEMASK), INDEXTOSTATEIMAGEMASK(2));
    ASSERT_EQ(dialog.listChanges.size(), 1u);
    EXPECT_EQ(dialog.listChanges[0].item, 1);
    EXPECT_EQ(dialog.listChanges[0].oldState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(1));
    EXPECT_EQ(dialog.listChanges[0].newState & LVIS_STATEIMAGEMASK, INDEXTOSTATEIMAGEMASK(2));

    // The user's check toggles through the widget as well: Space on the focused row.
    auto* view = WidgetAs<QTableView>(dialog, 1170);
    view->setFocus();
    view->setCurrentIndex(view->model()->index(0, 0));
    KeyClick(view, Qt::Key_Space);
    EXPECT_TRUE(l.GetCheck(0));

    EXPECT_TRUE(l.DeleteItem(0));
    EXPECT_EQ(l.GetItemText(0, 0), QStringLiteral("C:\\"));
    EXPECT_TRUE(l.GetCheck(0));
    EXPECT_TRUE(l.DeleteAllItems());
    EXPECT_EQ(l.GetItemCount(), 0);
    EXPECT_EQ(l.GetNextItem(-1, LVNI_ALL), -1);
    dialog.DestroyWindow();
}

TEST(TreeControl, HierarchyDataAndTraversal) {
    ControlsDialog dialog;
    ASSERT_TRUE(dialog.Create());
    CTreeCtrl& t = dialog.tree;
    const HTREEITEM x86 = t.InsertItem(QStringLiteral("x86"));
    const HTREEITEM amd64 = t.InsertItem(QStringLiteral("amd64"));
    const HTREEITEM f1 = t.InsertItem(QStringLiteral("文件ID: a"), x86);
    const HTREEITEM f2 = t.InsertItem(QStringLiteral("文件ID: b"), x86);
    const HTREEITEM f0 = t.InsertItem(QStringLiteral("文件ID: 0"), x86, TVI_FIRST);
    const HTREEITEM fs = t.InsertItem(QStringLiteral("文件ID: ab"), x86, TVI_SORT);
    const HTREEITEM after1 = t.InsertItem(QStringLiteral("after a"), x86, f1);
    EXPECT_EQ(t.InsertItem(QStringLiteral("orphan"), HTREEITEM(123456)), TVI_NULL);
    EXPECT_EQ(t.GetCount(), 7u);

    std::vector<QString> children;
    for (HTREEITEM i = t.GetChildItem(x86); i != TVI_NULL; i = t.GetNextSiblingItem(i))
        children.push_back(t.GetItemText(i));
    EXPECT_EQ(children, (std::vector<QString>{"文件ID: 0", "文件ID: a", "after a", "文件ID: ab",
                                              "文件ID: b"}));
    EXPECT_EQ(t.GetRootItem(), x86);
    EXPECT_EQ(t.GetNextSiblingItem(x86), amd64);
    EXPECT_EQ(t.GetNextSiblingItem(amd64), TVI_NULL);
    EXPECT_EQ(t.GetPrevSiblingItem(f1), f0);
    EXPECT_EQ(t.GetParentItem(fs), x86);
    EXPECT_EQ(t.GetParentItem(x86), TVI_NULL);
    EXPECT_TRUE(t.ItemHasChildren(x86));
    EXPECT_FALSE(t.ItemHasChildren(amd64));
    EXPECT_TRUE(t.SetItemData(f2, 42));
    EXPECT_EQ(t.GetItemData(f2), 42u);
    EXPECT_TRUE(t.Expand(x86, TVE_EXPAND));
    EXPECT_TRUE(t.IsExpanded(x86));
    EXPECT_TRUE(t.Expand(x86, TVE_TOGGLE));
    EXPECT_FALSE(t.IsExpanded(x86));
    EXPECT_TRUE(t.SelectItem(amd64));
    EXPECT_EQ(t.GetSelectedItem(), amd64);
    ASSERT_FALSE(dialog.selections.empty());
    EXPECT_EQ(dialog.selections.back(), amd64);

    // Deleting an item deletes its children; their handles go stale and do nothing.
    EXPECT_TRUE(t.DeleteItem(x86));
    EXPECT_EQ(t.GetCount(), 1u);
    EXPECT_EQ(t.GetItemText(after1), QString());
    EXPECT_FALSE(t.SetItemText(f1, QStringLiteral("x")));
    EXPECT_EQ(t.GetChildItem(f1), TVI_NULL);
    EXPECT_TRUE(t.DeleteAllItems());
    EXPECT_EQ(t.GetCount(), 0u);
    EXPECT_EQ(t.GetRootItem(), TVI_NULL);
    dialog.DestroyWindow();
}

TEST(TreeControl, UserCheckSendsStateImageChangingBeforeTheChange) {
    ControlsDialog dialog;
    ASSERT_TRUE(dialog.Create());
    CTreeCtrl& t = dialog.tree;
    const HTREEITEM category = t.InsertItem(QStringLiteral("驱动\t:1.5GB"));
    const HTREEITEM group = t.InsertItem(QStringLiteral("200MB      显示适配器"), category);
    const HTREEITEM family = t.InsertItem(QStringLiteral("12.5MB :mydrv.inf"), group);
    const HTREEITEM other = t.InsertItem(QStringLiteral("12.5MB :other.inf"), group);
    t.Expand(category, TVE_EXPAND);
    t.Expand(group, TVE_EXPAND);
    EXPECT_FALSE(t.GetCheck(family));
    t.SetCheck(other, true);  // the program's own change sends nothing
    EXPECT_TRUE(dialog.checkChanges.empty());
    t.SetCheck(other, false);

    auto* widget = WidgetAs<QTreeWidget>(dialog, 1150);
    auto pressSpaceOn = [&](HTREEITEM item) {
        widget->setFocus();
        widget->setCurrentItem(WidgetAs<TreeView>(dialog, 1150)->find(item));
        KeyClick(widget, Qt::Key_Space);
    };
    pressSpaceOn(category);
    ASSERT_EQ(dialog.checkChanges.size(), 1u);
    EXPECT_EQ(dialog.checkChanges[0].first, category);
    EXPECT_FALSE(dialog.checkChanges[0].second);  // the handler saw the state before
    EXPECT_TRUE(t.GetCheck(category));
    EXPECT_TRUE(t.GetCheck(group));
    EXPECT_TRUE(t.GetCheck(family));
    EXPECT_TRUE(t.GetCheck(other));

    // Unchecking one family leaves the items above it checked.
    pressSpaceOn(family);
    EXPECT_FALSE(t.GetCheck(family));
    EXPECT_TRUE(t.GetCheck(group));
    EXPECT_TRUE(t.GetCheck(category));

    // A handler result of nonzero keeps the box as it was.
    dialog.refuseCheck = true;
    pressSpaceOn(other);
    EXPECT_EQ(dialog.checkChanges.size(), 3u);
    EXPECT_TRUE(t.GetCheck(other));
    dialog.DestroyWindow();
}

}  // namespace
}  // namespace tw::framework
