#include "framework/resource_script.h"
#include "framework/constants.h"
#include "framework/resources.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace tw::framework {
namespace {

ResourceScript ParseOk(const QString& text) {
    ResourceScript script;
    QString error;
    EXPECT_TRUE(ParseResourceScript(text, &script, &error)) << error.toStdString();
    return script;
}

const char kDialogHead[] = "1 DIALOGEX 0, 0, 100, 50\nCAPTION \"x\"\nBEGIN\n";

struct ControlRow {
    int id;
    ControlKind kind;
    const char* text;
    int x, y, cx, cy;
    bool visible;
    bool disabled;
};

void ExpectControls(int dialogId, const std::vector<ControlRow>& rows) {
    const auto t = FindDialogTemplate(dialogId);
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(t->controls.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const ControlTemplate& c = t->controls[i];
        const ControlRow& r = rows[i];
        SCOPED_TRACE(::testing::Message() << "dialog " << dialogId << " control " << r.id);
        EXPECT_EQ(c.id, r.id);
        EXPECT_EQ(c.kind, r.kind);
        EXPECT_EQ(c.text, QString::fromUtf8(r.text));
        EXPECT_EQ(c.x, r.x);
        EXPECT_EQ(c.y, r.y);
        EXPECT_EQ(c.cx, r.cx);
        EXPECT_EQ(c.cy, r.cy);
        EXPECT_EQ(c.visible(), r.visible);
        EXPECT_EQ(c.disabled(), r.disabled);
    }
}

TEST(BuiltInTemplates, DialogsHaveTheirCaptionsSizesAndFont) {
    struct Row {
        int id;
        const char* caption;
        int cx, cy;
    };
    const Row rows[] = {
        {102, "请选择目标系统", 375, 216},
        {103, "Tarnwick", 390, 236},
        {104, "高级", 320, 200},
        {109, "请选择系统分区", 300, 170},
        {111, "WinSxS组建查看（仅显示需要删除的文件）", 409, 293},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        const auto t = FindDialogTemplate(r.id);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->caption, QString::fromUtf8(r.caption));
        EXPECT_EQ(t->cx, r.cx);
        EXPECT_EQ(t->cy, r.cy);
        EXPECT_EQ(t->fontFace, QStringLiteral("MS Shell Dlg"));
        EXPECT_EQ(t->fontPointSize, 9);
        EXPECT_TRUE(t->style & WS_CAPTION);
        EXPECT_TRUE(t->style & WS_SYSMENU);
        EXPECT_TRUE(t->style & DS_MODALFRAME);
        EXPECT_FALSE(t->style & WS_THICKFRAME);  // not resizable
    }
    EXPECT_TRUE(FindDialogTemplate(102)->exStyle & WS_EX_APPWINDOW);
}

TEST(BuiltInTemplates, MainDialogControls) {
    ExpectControls(
        102, {
                 {1, ControlKind::PushButton, "确定", 229, 195, 69, 14, false, false},
                 {2, ControlKind::PushButton, "取消", 162, 195, 76, 14, false, false},
                 {1000, ControlKind::ListView, "", 7, 7, 361, 182, true, false},
                 {1002, ControlKind::PushButton, "备份还原", 318, 195, 50, 14, true, true},
                 {1003, ControlKind::PushButton, "扫描垃圾", 264, 195, 50, 14, true, true},
                 {1001, ControlKind::PushButton, "还原", 121, 195, 50, 14, false, true},
                 {1006, ControlKind::PushButton, "高级制定", 209, 195, 50, 14, false, false},
                 {1007, ControlKind::PushButton, "磁盘映像…", 155, 195, 50, 14, true, false},
                 {IDC_STATIC, ControlKind::Static,
                  "Tarnwick 1.0  离线 Windows 系统维护工具\r\n使用前请先备份重要数据", 9, 192, 142,
                  17, true, false},
             });
    const auto t = FindDialogTemplate(102);
    EXPECT_TRUE(t->control(1)->isDefaultButton());
    EXPECT_EQ(t->defaultButtonId(), IDOK);
    const ControlTemplate* list = t->control(1000);
    EXPECT_EQ(list->style & LVS_TYPEMASK, LVS_REPORT);
    EXPECT_FALSE(list->style & LVS_SINGLESEL);  // several rows may be selected
    EXPECT_TRUE(list->style & WS_BORDER);
    EXPECT_TRUE(list->tabStop());
    EXPECT_TRUE(t->control(1006)->tabStop());
}

TEST(BuiltInTemplates, CleanupDialogControls) {
    ExpectControls(
        103, {
                 {1013, ControlKind::ListView, "", 7, 7, 376, 139, true, false},
                 {IDC_STATIC, ControlKind::GroupBox, "温馨提示：点击项目，可以获得更多信息", 7, 148,
                  376, 64, true, false},
                 {1005, ControlKind::Edit, "", 7, 160, 376, 43, true, false},
                 {1014, ControlKind::Edit, "", 7, 93, 376, 14, false, false},
                 {1004, ControlKind::ProgressBar, "", 0, 229, 390, 6, false, false},
                 {1, ControlKind::PushButton, "扫描", 114, 215, 50, 14, false, false},
                 {2, ControlKind::PushButton, "取消", 7, 215, 50, 14, false, false},
                 {1006, ControlKind::PushButton, "高级设置", 174, 215, 50, 14, false, false},
                 {1016, ControlKind::PushButton, "查看WinSxS", 278, 215, 50, 14, true, false},
                 {1007, ControlKind::PushButton, "开始清理", 333, 215, 50, 14, true, false},
             });
    const auto t = FindDialogTemplate(103);
    EXPECT_EQ(t->defaultButtonId(), 1007);
    const uint32_t info = t->control(1005)->style;
    EXPECT_TRUE(info & ES_MULTILINE);
    EXPECT_TRUE(info & ES_READONLY);
    EXPECT_TRUE(info & WS_BORDER);
    const uint32_t root = t->control(1014)->style;
    EXPECT_TRUE(root & ES_READONLY);
    EXPECT_TRUE(root & ES_AUTOHSCROLL);
    EXPECT_TRUE(t->control(1004)->style & WS_BORDER);
}

TEST(BuiltInTemplates, SettingsChooserAndViewerTexts) {
    const auto settings = FindDialogTemplate(104);
    ASSERT_TRUE(settings.has_value());
    const std::pair<int, const char*> texts[] = {
        {1, "确定"},
        {2, "取消"},
        {1008, "既保证安全性，又尽可能的减少，系统体积（仅保留最新GDR版本）"},
        {1009, "仅保留最新LDR版本（谨慎，这个选项脑子正常的人不会去用）"},
        {1010, "保证最大安全性，跟微软做法保持一致（最新GDR与LDR同时保留）"},
        {1011, "开启快速启动保护"},
        {1012, "显示系统精简项目"},
        {1006, "默认"},
    };
    for (const auto& [id, text] : texts) {
        ASSERT_NE(settings->control(id), nullptr) << id;
        EXPECT_EQ(settings->control(id)->text, QString::fromUtf8(text)) << id;
    }
    EXPECT_TRUE(settings->control(1008)->groupStart());
    EXPECT_EQ(settings->control(1008)->kind, ControlKind::RadioButton);
    EXPECT_EQ(settings->control(1011)->kind, ControlKind::CheckBox);
    QStringList statics;
    for (const ControlTemplate& c : settings->controls)
        if (c.id == IDC_STATIC) statics << c.text;
    EXPECT_TRUE(statics.contains(QStringLiteral("更改设置需要一定基础！谨慎操作")));
    EXPECT_TRUE(statics.contains(QStringLiteral("文件版本链接设置")));
    EXPECT_TRUE(statics.contains(QStringLiteral("附加安全设置（谨慎修改，后果可能会很严重）")));
    EXPECT_TRUE(statics.contains(QStringLiteral(
        "你是不是不知道上面再说什么？\r\nOK，那么请你自行百度。如果你百度不到，那么你就保持默认把。"
        "\r\n最好不要使用了，因为这个工具危险性比较高。\r\n本工具不适合只会玩电脑的人使用，只适合有"
        "一定基础，会用电脑的人使用。")));

    const auto chooser = FindDialogTemplate(109);
    ASSERT_TRUE(chooser.has_value());
    EXPECT_TRUE(chooser->control(1)->isDefaultButton());
    EXPECT_TRUE(chooser->control(1)->disabled());
    EXPECT_TRUE(chooser->control(1)->visible());
    EXPECT_EQ(chooser->control(2)->text, QStringLiteral("取消"));
    EXPECT_EQ(chooser->control(1000)->kind, ControlKind::ListView);

    const auto viewer = FindDialogTemplate(111);
    ASSERT_TRUE(viewer.has_value());
    EXPECT_EQ(viewer->control(1)->text, QStringLiteral("搜索"));
    EXPECT_EQ(viewer->defaultButtonId(), 1);
    const ControlTemplate* tree = viewer->control(1038);
    EXPECT_EQ(tree->kind, ControlKind::TreeView);
    for (uint32_t s : {TVS_HASBUTTONS, TVS_HASLINES, TVS_LINESATROOT, TVS_EDITLABELS, WS_BORDER})
        EXPECT_TRUE(tree->style & s) << s;
    EXPECT_FALSE(viewer->control(1011)->visible());
    EXPECT_EQ(viewer->control(1011)->text,
              QStringLiteral("显示所有组建信息（不显示数量为1的GDR组建）"));
    EXPECT_TRUE(viewer->control(1005)->style & ES_AUTOHSCROLL);
}

TEST(BuiltInTemplates, ContextMenu) {
    const auto menu = FindMenuTemplate(129);
    ASSERT_TRUE(menu.has_value());
    ASSERT_EQ(menu->items.size(), 2u);
    struct Item {
        int id;
        const char* text;
        bool inactive;
    };
    const std::vector<std::vector<Item>> popups = {
        {{32771, "刷新", false}, {32776, "添加", true}, {32778, "更新修复", true}},
        {{32771, "刷新", false}, {32776, "添加", true}},
    };
    for (size_t p = 0; p < popups.size(); ++p) {
        const MenuItemTemplate& popup = menu->items[p];
        EXPECT_TRUE(popup.flags & MF_POPUP);
        ASSERT_EQ(popup.items.size(), popups[p].size());
        for (size_t i = 0; i < popups[p].size(); ++i) {
            const MenuItemTemplate& item = popup.items[i];
            EXPECT_EQ(item.id, popups[p][i].id);
            EXPECT_EQ(item.text, QString::fromUtf8(popups[p][i].text));
            // Inactive items are disabled but not grayed.
            EXPECT_EQ(bool(item.flags & MF_DISABLED), popups[p][i].inactive);
            EXPECT_FALSE(item.flags & MF_GRAYED);
        }
    }
}

TEST(ResourceScript, StatementDefaultsAndNotFollowTheResourceCompiler) {
    const ResourceScript s =
        ParseOk(QString::fromUtf8(kDialogHead) +
                "PUSHBUTTON \"a\", 10, 0, 0, 10, 10\n"
                "PUSHBUTTON \"b\", 11, 0, 0, 10, 10, NOT WS_VISIBLE | WS_DISABLED\n"
                "EDITTEXT 12, 0, 0, 10, 10, ES_READONLY | NOT WS_TABSTOP\n"
                "COMBOBOX 13, 0, 0, 10, 40, CBS_DROPDOWN | WS_VSCROLL\n"
                "COMBOBOX 14, 0, 0, 10, 40\n"
                "CONTROL \"c\", 15, \"button\", BS_AUTOCHECKBOX, 0, 0, 10, 10\n"
                "LTEXT \"d\", -1, 0, 0, 10, 10\n"
                "END\n");
    const DialogTemplate& d = s.dialogs.at(1);
    EXPECT_TRUE(d.control(10)->visible());
    EXPECT_TRUE(d.control(10)->tabStop());
    EXPECT_FALSE(d.control(11)->visible());
    EXPECT_TRUE(d.control(11)->disabled());
    EXPECT_TRUE(d.control(12)->style & WS_BORDER);  // default kept
    EXPECT_TRUE(d.control(12)->style & ES_READONLY);
    EXPECT_FALSE(d.control(12)->tabStop());                        // default removed by NOT
    EXPECT_EQ(d.control(13)->style & CBS_TYPEMASK, CBS_DROPDOWN);  // not OR-ed with CBS_SIMPLE
    EXPECT_EQ(d.control(14)->style & CBS_TYPEMASK, CBS_SIMPLE);
    EXPECT_EQ(d.control(15)->kind, ControlKind::CheckBox);
    EXPECT_EQ(d.control(15)->className, QStringLiteral("Button"));
    EXPECT_TRUE(d.control(15)->isAutomatic());
    EXPECT_EQ(d.controls.back().id, IDC_STATIC);
    EXPECT_TRUE(d.controls.back().groupStart());
}

TEST(ResourceScript, StringsCommentsNumbersAndInitData) {
    const ResourceScript s = ParseOk(
        "// comment\n/* block\n comment */\n"
        "7 DIALOG 0, 0, 0x20, 16\nSTYLE WS_POPUP | 0x40\nFONT 8, \"Tahoma\"\n{\n"
        "  LTEXT \"a\"\"b\\\\c\\r\\n\\t\", 1, 0, 0, 10, 10\n"
        "  COMBOBOX 2, 0, 0, 10, 10, CBS_DROPDOWNLIST\n}\n"
        "7 DLGINIT\nBEGIN\n 2, \"one\"\n 2, \"two\"\nEND\n"
        "8 MENU DISCARDABLE\nBEGIN\n POPUP \"p\"\n BEGIN\n  MENUITEM \"&Open\", 100, CHECKED "
        "GRAYED\n"
        "  MENUITEM SEPARATOR\n  POPUP \"sub\", INACTIVE\n  BEGIN\n   MENUITEM \"x\", 101\n  END\n"
        " END\nEND\n");
    const DialogTemplate& d = s.dialogs.at(7);
    EXPECT_FALSE(d.extended);
    EXPECT_EQ(d.cx, 32);
    EXPECT_EQ(d.style, WS_POPUP | DS_SETFONT);
    EXPECT_EQ(d.fontFace, QStringLiteral("Tahoma"));
    EXPECT_EQ(d.control(1)->text, QStringLiteral("a\"b\\c\r\n\t"));
    ASSERT_EQ(d.initData.size(), 2u);
    EXPECT_EQ(d.initData[1], std::make_pair(2, QStringLiteral("two")));
    const MenuItemTemplate& popup = s.menus.at(8).items.at(0);
    ASSERT_EQ(popup.items.size(), 3u);
    EXPECT_EQ(popup.items[0].text, QStringLiteral("&Open"));
    EXPECT_EQ(popup.items[0].flags, MF_CHECKED | MF_GRAYED);
    EXPECT_TRUE(popup.items[1].flags & MF_SEPARATOR);
    EXPECT_EQ(popup.items[2].flags, MF_DISABLED | MF_POPUP);
    EXPECT_EQ(popup.items[2].items.at(0).id, 101);
}

TEST(ResourceScript, MalformedScriptsAreRejectedWithTheLine) {
    struct Case {
        const char* name;
        const char* script;
        int line;
    };
    const Case cases[] = {
        {"unterminated string", "1 DIALOGEX 0,0,1,1\nCAPTION \"abc\nBEGIN\nEND\n", 2},
        {"unterminated comment", "/* x\n\n", 1},
        {"missing END", "1 DIALOGEX 0,0,1,1\nBEGIN\nPUSHBUTTON \"a\", 1, 0, 0, 1, 1\n", 4},
        {"missing comma", "1 DIALOGEX 0,0,1,1\nBEGIN\nPUSHBUTTON \"a\" 1, 0, 0, 1, 1\nEND\n", 3},
        {"unknown style", "1 DIALOGEX 0,0,1,1\nSTYLE WS_POPUP | WS_BOGUS\nBEGIN\nEND\n", 2},
        {"unknown statement", "1 DIALOGEX 0,0,1,1\nBEGIN\nSLIDER 1, 0, 0, 1, 1\nEND\n", 3},
        {"unknown class",
         "1 DIALOGEX 0,0,1,1\nBEGIN\nCONTROL \"\", 1, \"RichEdit\", 0, 0, 0, 1, 1\nEND\n", 3},
        {"icon list view",
         "1 DIALOGEX 0,0,1,1\nBEGIN\nCONTROL \"\", 1, \"SysListView32\", LVS_ICON, 0, 0, 1, "
         "1\nEND\n",
         3},
        {"owner-drawn button",
         "1 DIALOGEX 0,0,1,1\nBEGIN\nCONTROL \"\", 1, \"Button\", 0xB, 0, 0, 1, 1\nEND\n", 3},
        {"duplicate control id",
         "1 DIALOGEX 0,0,1,1\nBEGIN\nLTEXT \"a\", 5, 0,0,1,1\nLTEXT \"b\", 5, 0,0,1,1\nEND\n", 4},
        {"duplicate dialog", "1 DIALOGEX 0,0,1,1\nBEGIN\nEND\n1 DIALOGEX 0,0,1,1\nBEGIN\nEND\n", 4},
        {"negative size", "1 DIALOGEX 0,0,1,1\nBEGIN\nLTEXT \"a\", 5, 0,0,-1,1\nEND\n", 3},
        {"coordinate out of range", "1 DIALOGEX 0,0,1,1\nBEGIN\nLTEXT \"a\", 5, 40000,0,1,1\nEND\n",
         3},
        {"number too large", "1 DIALOGEX 0,0,1,1\nSTYLE 0x1FFFFFFFF\nBEGIN\nEND\n", 2},
        {"unknown escape", "1 DIALOGEX 0,0,1,1\nCAPTION \"a\\qb\"\nBEGIN\nEND\n", 2},
        {"bad character", "1 DIALOGEX 0,0,1,1 @\nBEGIN\nEND\n", 1},
        {"unknown resource type", "1 BITMAP \"x.bmp\"\n", 1},
        {"resource id missing", "DIALOGEX 0,0,1,1\nBEGIN\nEND\n", 1},
        {"DLGINIT without dialog", "3 DLGINIT\nBEGIN\n1, \"x\"\nEND\n", 3},
        {"DLGINIT for a button",
         "1 DIALOGEX 0,0,1,1\nBEGIN\nPUSHBUTTON \"a\", 1, 0,0,1,1\nEND\n1 DLGINIT\nBEGIN\n1, "
         "\"x\"\nEND\n",
         7},
        {"menu item without id", "2 MENU\nBEGIN\nPOPUP \"p\"\nBEGIN\nMENUITEM \"a\"\nEND\nEND\n",
         6},
        {"unknown menu option",
         "2 MENU\nBEGIN\nPOPUP \"p\"\nBEGIN\nMENUITEM \"a\", 1, BOLD\nEND\nEND\n", 5},
        {"unbalanced parenthesis", "1 DIALOGEX 0,0,1,1\nSTYLE (WS_POPUP | WS_CAPTION\nBEGIN\nEND\n",
         3},
        {"include directive", "// names\n#include \"resource.h\"\n", 2},
        {"define without a number", "#define IDD_A\n1 DIALOGEX 0,0,1,1\nBEGIN\nEND\n", 1},
        {"define of a name", "#define IDD_A 1\n#define IDD_B IDD_A\n", 2},
        {"define without a name", "\n#define 5\n", 2},
        {"text after a define", "#define IDD_A 1 2\n", 1},
        {"define mid-line", "1 DIALOGEX 0,0,1,1 #define IDC_A 5\nBEGIN\nEND\n", 1},
        {"define of BEGIN", "#define BEGIN 1\n", 1},
        {"two values for a name", "#define IDC_A 5\n#define idc_a 6\n", 2},
        {"name used before its define",
         "1 DIALOGEX 0,0,1,1\nBEGIN\nLTEXT \"a\", IDC_A, 0,0,1,1\nEND\n#define IDC_A 5\n", 3},
        {"defined number out of range", "#define IDD_A 70000\nIDD_A DIALOGEX 0,0,1,1\nBEGIN\nEND\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourceScript script;
        script.dialogs[99];  // must stay untouched on failure
        QString error;
        EXPECT_FALSE(ParseResourceScript(QString::fromUtf8(c.script), &script, &error));
        EXPECT_TRUE(error.startsWith(QStringLiteral("line %1:").arg(c.line)))
            << error.toStdString();
        EXPECT_EQ(script.dialogs.size(), 1u);
    }
}

TEST(ResourceScript, DefinedNamesStandForTheirNumbers) {
    const char kNamed[] =
        "#define IDD_SAMPLE   7\n"
        "  #define IDC_LIST   0x3E8 // a list\n"
        "#define IDC_CHOICE   1001\n"
        "#define IDC_CHOICE   1001\n"  // the same value again is no conflict
        "#define IDR_MENU     8\n"
        "#define ID_OPEN      32771\n"
        "\n"
        "IDD_SAMPLE DIALOGEX 0, 0, 100, 50\nBEGIN\n"
        "  CONTROL \"\", IDC_LIST, \"SysListView32\", LVS_REPORT, 0, 0, 10, 10\n"
        "  COMBOBOX idc_choice, 0, 20, 10, 10, CBS_DROPDOWNLIST\n"
        "  DEFPUSHBUTTON \"OK\", IDOK, 0, 40, 10, 10\nEND\n"
        "IDD_SAMPLE DLGINIT\nBEGIN\n IDC_CHOICE, \"one\"\nEND\n"
        "IDR_MENU MENU\nBEGIN\n POPUP \"p\"\n BEGIN\n  MENUITEM \"Open\", ID_OPEN\n END\nEND\n";
    const char kNumbered[] =
        "7 DIALOGEX 0, 0, 100, 50\nBEGIN\n"
        "  CONTROL \"\", 1000, \"SysListView32\", LVS_REPORT, 0, 0, 10, 10\n"
        "  COMBOBOX 1001, 0, 20, 10, 10, CBS_DROPDOWNLIST\n"
        "  DEFPUSHBUTTON \"OK\", 1, 0, 40, 10, 10\nEND\n"
        "7 DLGINIT\nBEGIN\n 1001, \"one\"\nEND\n"
        "8 MENU\nBEGIN\n POPUP \"p\"\n BEGIN\n  MENUITEM \"Open\", 32771\n END\nEND\n";
    const ResourceScript named = ParseOk(QString::fromUtf8(kNamed));
    const ResourceScript numbered = ParseOk(QString::fromUtf8(kNumbered));
    ASSERT_EQ(named.dialogs.size(), 1u);
    const DialogTemplate& a = named.dialogs.at(7);
    const DialogTemplate& b = numbered.dialogs.at(7);
    ASSERT_EQ(a.controls.size(), b.controls.size());
    for (size_t i = 0; i < a.controls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(a.controls[i].id, b.controls[i].id);
        EXPECT_EQ(a.controls[i].kind, b.controls[i].kind);
        EXPECT_EQ(a.controls[i].style, b.controls[i].style);
    }
    EXPECT_EQ(a.controls[0].id, 1000);
    EXPECT_EQ(a.initData, b.initData);
    ASSERT_EQ(named.menus.count(8), 1u);
    EXPECT_EQ(named.menus.at(8).items.at(0).items.at(0).id, 32771);
    // Line numbers still count the define lines.
    EXPECT_EQ(a.controls[0].line, 10);
}

TEST(ResourceScript, DeepNestingIsAnErrorNotAStackOverflow) {
    QString styles = QStringLiteral("1 DIALOGEX 0,0,1,1\nSTYLE ");
    styles += QString(100000, u'(');
    QString error;
    ResourceScript script;
    EXPECT_FALSE(ParseResourceScript(styles, &script, &error));
    QString menu = QStringLiteral("2 MENU\n");
    for (int i = 0; i < 100000; ++i) menu += QStringLiteral("BEGIN POPUP \"p\" ");
    EXPECT_FALSE(ParseResourceScript(menu, &script, &error));
}

TEST(ResourceScript, EveryTruncationOfTheBuiltInScriptParsesOrFails) {
    const QString full = BuiltInResourceScript();
    ASSERT_FALSE(full.isEmpty());
    int failures = 0;
    for (qsizetype n = 0; n < full.size(); n += 3) {
        ResourceScript script;
        QString error;
        if (!ParseResourceScript(QStringView(full).left(n), &script, &error)) {
            ++failures;
            EXPECT_FALSE(error.isEmpty());
        }
    }
    EXPECT_GT(failures, 0);
    ResourceScript script;
    QString error;
    EXPECT_TRUE(ParseResourceScript(full, &script, &error)) << error.toStdString();
}

TEST(ResourceScript, AddedScriptsCannotRedefineTemplates) {
    QString error;
    EXPECT_FALSE(AddResourceScript(u"102 DIALOGEX 0,0,1,1\nBEGIN\nEND\n", &error));
    EXPECT_TRUE(error.contains(QStringLiteral("102")));
    EXPECT_FALSE(AddResourceScript(u"9100 DIALOGEX 0,0,1,1\nBEGIN\nEND\n9101 FOO\n", &error));
    EXPECT_FALSE(FindDialogTemplate(9100).has_value());  // nothing of a failed script is added
    EXPECT_TRUE(AddResourceScript(u"9100 DIALOGEX 0,0,1,1\nBEGIN\nEND\n", &error));
    EXPECT_TRUE(FindDialogTemplate(9100).has_value());
    EXPECT_EQ(FindDialogTemplate(102)->caption, QStringLiteral("请选择目标系统"));
}

}  // namespace
}  // namespace tw::framework
