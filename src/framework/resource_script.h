// Dialog and menu templates, and the parser of the resource script that holds them.
//
// The script is a subset of the Windows resource-script syntax:
//
//   #define IDD_CLEAN_WORK 103     names for numbers, on lines of their own, before their use;
//   #define IDC_INFO_TEXT 1005     a name then stands wherever a number may (case-insensitive)
//
//   103 DIALOGEX 0, 0, 390, 236
//   STYLE DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU
//   CAPTION "Tarnwick"
//   FONT 9, "MS Shell Dlg", 400, 0, 0x1
//   BEGIN
//       DEFPUSHBUTTON "开始清理", 1007, 333, 215, 50, 14
//       PUSHBUTTON    "扫描", 1, 114, 215, 50, 14, NOT WS_VISIBLE
//       CONTROL       "", 1013, "SysListView32", LVS_REPORT | WS_BORDER | WS_TABSTOP, 7, 7, 376,
//       139
//   END
//
//   106 DLGINIT                   combo box strings, one "id, text" pair per line
//   BEGIN
//       1037, "什么也不干"
//   END
//
//   129 MENU
//   BEGIN
//       POPUP "p"
//       BEGIN
//           MENUITEM "刷新", 32771
//           MENUITEM "添加", 32776, INACTIVE
//           MENUITEM SEPARATOR
//       END
//   END
//
// Statements: PUSHBUTTON DEFPUSHBUTTON CHECKBOX AUTOCHECKBOX STATE3 AUTO3STATE RADIOBUTTON
// AUTORADIOBUTTON GROUPBOX LTEXT CTEXT RTEXT ("text", id, x, y, cx, cy [, style [, exstyle]]),
// EDITTEXT and COMBOBOX (id, x, y, cx, cy [, style [, exstyle]]) and CONTROL ("text", id,
// "class", style, x, y, cx, cy [, exstyle]). Controls are visible unless NOT WS_VISIBLE, as with
// the resource compiler. Strings are UTF-8 with the escapes \r \n \t \\ \" and "".
#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace tw::framework {

enum class ControlKind {
    PushButton,
    CheckBox,
    RadioButton,
    GroupBox,
    Static,
    Edit,
    ComboBox,
    ListView,
    TreeView,
    ProgressBar,
};

// The resource name of a kind ("push button", "list view", ...), for messages.
QString ControlKindName(ControlKind kind);

struct ControlTemplate {
    int id = -1;
    ControlKind kind = ControlKind::Static;
    QString className;  // "Button", "Static", "Edit", "ComboBox", "SysListView32", ...
    QString text;
    int x = 0, y = 0, cx = 0, cy = 0;  // dialog units
    uint32_t style = 0;
    uint32_t exStyle = 0;
    int line = 0;  // line of the script, for messages

    bool visible() const;
    bool disabled() const;
    bool tabStop() const;
    bool groupStart() const;
    bool isDefaultButton() const;
    // Check boxes and radio buttons that change their own state when clicked.
    bool isAutomatic() const;
};

struct DialogTemplate {
    int id = 0;
    bool extended = false;  // DIALOGEX rather than DIALOG
    int x = 0, y = 0, cx = 0, cy = 0;
    uint32_t style = 0;
    uint32_t exStyle = 0;
    QString caption;
    QString fontFace;  // empty when the template names no font
    int fontPointSize = 0;
    int fontWeight = 400;
    bool fontItalic = false;
    std::vector<ControlTemplate> controls;          // in template (tab and z) order
    std::vector<std::pair<int, QString>> initData;  // DLGINIT: combo box strings in order

    const ControlTemplate* control(int id) const;
    int indexOf(int id) const;  // -1 when absent
    // The id Enter sends: the first default push button, else IDOK.
    int defaultButtonId() const;
};

struct MenuItemTemplate {
    QString text;
    int id = 0;
    unsigned flags = 0;  // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_POPUP, MF_SEPARATOR, ...
    std::vector<MenuItemTemplate> items;  // a pop-up's items
};

struct MenuTemplate {
    int id = 0;
    std::vector<MenuItemTemplate> items;  // the top-level items (pop-ups for a context menu)
};

struct ResourceScript {
    std::map<int, DialogTemplate> dialogs;
    std::map<int, MenuTemplate> menus;
};

// Parses a whole script. On a syntax or consistency error returns false and sets error to
// "line N: what"; out is then left unchanged.
bool ParseResourceScript(QStringView text, ResourceScript* out, QString* error);

// Value of a style name used in scripts (WS_VISIBLE, LVS_REPORT, ...), false when unknown.
bool StyleValue(QStringView name, uint32_t* value);

}  // namespace tw::framework
