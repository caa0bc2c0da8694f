// Identifiers, styles, notifications and flags of the dialog framework, with the values the
// Windows headers give them, so dialog code and resource scripts use the familiar names.
#pragma once

#include <cstdint>

namespace tw::framework {

// Dialog results and standard command ids.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDC_STATIC = -1;

// Message box styles and answers beyond those of toolkit/messages.h.
inline constexpr unsigned kMbAbortRetryIgnore = 0x2;
inline constexpr unsigned kMbRetryCancel = 0x5;
inline constexpr unsigned kMbTypeMask = 0xF;
inline constexpr unsigned kMbIconMask = 0xF0;
inline constexpr unsigned kMbDefButton2 = 0x100;
inline constexpr unsigned kMbDefButton3 = 0x200;
inline constexpr unsigned kMbDefMask = 0xF00;
inline constexpr int kIdAbort = 3;
inline constexpr int kIdRetry = 4;
inline constexpr int kIdIgnore = 5;

// Window styles.
inline constexpr uint32_t WS_OVERLAPPED = 0x00000000;
inline constexpr uint32_t WS_POPUP = 0x80000000;
inline constexpr uint32_t WS_CHILD = 0x40000000;
inline constexpr uint32_t WS_MINIMIZE = 0x20000000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;
inline constexpr uint32_t WS_DISABLED = 0x08000000;
inline constexpr uint32_t WS_CLIPSIBLINGS = 0x04000000;
inline constexpr uint32_t WS_CLIPCHILDREN = 0x02000000;
inline constexpr uint32_t WS_MAXIMIZE = 0x01000000;
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_BORDER = 0x00800000;
inline constexpr uint32_t WS_DLGFRAME = 0x00400000;
inline constexpr uint32_t WS_VSCROLL = 0x00200000;
inline constexpr uint32_t WS_HSCROLL = 0x00100000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_THICKFRAME = 0x00040000;
inline constexpr uint32_t WS_GROUP = 0x00020000;
inline constexpr uint32_t WS_TABSTOP = 0x00010000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_MAXIMIZEBOX = 0x00010000;

inline constexpr uint32_t WS_EX_DLGMODALFRAME = 0x00000001;
inline constexpr uint32_t WS_EX_TOPMOST = 0x00000008;
inline constexpr uint32_t WS_EX_TRANSPARENT = 0x00000020;
inline constexpr uint32_t WS_EX_CLIENTEDGE = 0x00000200;
inline constexpr uint32_t WS_EX_STATICEDGE = 0x00020000;
inline constexpr uint32_t WS_EX_APPWINDOW = 0x00040000;

// Dialog styles.
inline constexpr uint32_t DS_ABSALIGN = 0x01;
inline constexpr uint32_t DS_SYSMODAL = 0x02;
inline constexpr uint32_t DS_FIXEDSYS = 0x08;
inline constexpr uint32_t DS_3DLOOK = 0x04;
inline constexpr uint32_t DS_SETFONT = 0x40;
inline constexpr uint32_t DS_MODALFRAME = 0x80;
inline constexpr uint32_t DS_SETFOREGROUND = 0x200;
inline constexpr uint32_t DS_CENTER = 0x800;
inline constexpr uint32_t DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

// Button styles (the low four bits are the button type).
inline constexpr uint32_t BS_PUSHBUTTON = 0x0;
inline constexpr uint32_t BS_DEFPUSHBUTTON = 0x1;
inline constexpr uint32_t BS_CHECKBOX = 0x2;
inline constexpr uint32_t BS_AUTOCHECKBOX = 0x3;
inline constexpr uint32_t BS_RADIOBUTTON = 0x4;
inline constexpr uint32_t BS_3STATE = 0x5;
inline constexpr uint32_t BS_AUTO3STATE = 0x6;
inline constexpr uint32_t BS_GROUPBOX = 0x7;
inline constexpr uint32_t BS_AUTORADIOBUTTON = 0x9;
inline constexpr uint32_t BS_TYPEMASK = 0xF;
inline constexpr uint32_t BS_LEFTTEXT = 0x20;
inline constexpr uint32_t BS_LEFT = 0x100;
inline constexpr uint32_t BS_RIGHT = 0x200;
inline constexpr uint32_t BS_CENTER = 0x300;
inline constexpr uint32_t BS_MULTILINE = 0x2000;
inline constexpr uint32_t BS_FLAT = 0x8000;

// Edit styles.
inline constexpr uint32_t ES_LEFT = 0x0;
inline constexpr uint32_t ES_CENTER = 0x1;
inline constexpr uint32_t ES_RIGHT = 0x2;
inline constexpr uint32_t ES_MULTILINE = 0x4;
inline constexpr uint32_t ES_UPPERCASE = 0x8;
inline constexpr uint32_t ES_LOWERCASE = 0x10;
inline constexpr uint32_t ES_PASSWORD = 0x20;
inline constexpr uint32_t ES_AUTOVSCROLL = 0x40;
inline constexpr uint32_t ES_AUTOHSCROLL = 0x80;
inline constexpr uint32_t ES_NOHIDESEL = 0x100;
inline constexpr uint32_t ES_READONLY = 0x800;
inline constexpr uint32_t ES_WANTRETURN = 0x1000;
inline constexpr uint32_t ES_NUMBER = 0x2000;

// Static styles.
inline constexpr uint32_t SS_LEFT = 0x0;
inline constexpr uint32_t SS_CENTER = 0x1;
inline constexpr uint32_t SS_RIGHT = 0x2;
inline constexpr uint32_t SS_SIMPLE = 0xB;
inline constexpr uint32_t SS_LEFTNOWORDWRAP = 0xC;
inline constexpr uint32_t SS_TYPEMASK = 0x1F;
inline constexpr uint32_t SS_NOPREFIX = 0x80;
inline constexpr uint32_t SS_NOTIFY = 0x100;
inline constexpr uint32_t SS_CENTERIMAGE = 0x200;
inline constexpr uint32_t SS_SUNKEN = 0x1000;
inline constexpr uint32_t SS_ENDELLIPSIS = 0x4000;
inline constexpr uint32_t SS_PATHELLIPSIS = 0x8000;
inline constexpr uint32_t SS_WORDELLIPSIS = 0xC000;
inline constexpr uint32_t SS_ELLIPSISMASK = 0xC000;

// Combo box styles.
inline constexpr uint32_t CBS_SIMPLE = 0x1;
inline constexpr uint32_t CBS_DROPDOWN = 0x2;
inline constexpr uint32_t CBS_DROPDOWNLIST = 0x3;
inline constexpr uint32_t CBS_TYPEMASK = 0x3;
inline constexpr uint32_t CBS_AUTOHSCROLL = 0x40;
inline constexpr uint32_t CBS_SORT = 0x100;
inline constexpr uint32_t CBS_HASSTRINGS = 0x200;

// List view styles and extended styles.
inline constexpr uint32_t LVS_ICON = 0x0;
inline constexpr uint32_t LVS_REPORT = 0x1;
inline constexpr uint32_t LVS_SMALLICON = 0x2;
inline constexpr uint32_t LVS_LIST = 0x3;
inline constexpr uint32_t LVS_TYPEMASK = 0x3;
inline constexpr uint32_t LVS_SINGLESEL = 0x4;
inline constexpr uint32_t LVS_SHOWSELALWAYS = 0x8;
inline constexpr uint32_t LVS_SORTASCENDING = 0x10;
inline constexpr uint32_t LVS_SORTDESCENDING = 0x20;
inline constexpr uint32_t LVS_EDITLABELS = 0x200;
inline constexpr uint32_t LVS_ALIGNLEFT = 0x800;
inline constexpr uint32_t LVS_NOCOLUMNHEADER = 0x4000;
inline constexpr uint32_t LVS_NOSORTHEADER = 0x8000;

inline constexpr uint32_t LVS_EX_GRIDLINES = 0x1;
inline constexpr uint32_t LVS_EX_CHECKBOXES = 0x4;
inline constexpr uint32_t LVS_EX_FULLROWSELECT = 0x20;

// List view item states, next-item flags and column formats.
inline constexpr unsigned LVIS_FOCUSED = 0x1;
inline constexpr unsigned LVIS_SELECTED = 0x2;
inline constexpr unsigned LVIS_STATEIMAGEMASK = 0xF000;
inline constexpr unsigned LVIF_STATE = 0x8;
inline constexpr unsigned LVNI_ALL = 0x0;
inline constexpr unsigned LVNI_FOCUSED = 0x1;
inline constexpr unsigned LVNI_SELECTED = 0x2;
inline constexpr int LVCFMT_LEFT = 0x0;
inline constexpr int LVCFMT_RIGHT = 0x1;
inline constexpr int LVCFMT_CENTER = 0x2;
// The check box of a list item as its state image: 1 unchecked, 2 checked.
inline constexpr unsigned INDEXTOSTATEIMAGEMASK(unsigned i) {
    return i << 12;
}

// Tree view styles.
inline constexpr uint32_t TVS_HASBUTTONS = 0x1;
inline constexpr uint32_t TVS_HASLINES = 0x2;
inline constexpr uint32_t TVS_LINESATROOT = 0x4;
inline constexpr uint32_t TVS_EDITLABELS = 0x8;
inline constexpr uint32_t TVS_DISABLEDRAGDROP = 0x10;
inline constexpr uint32_t TVS_SHOWSELALWAYS = 0x20;
inline constexpr uint32_t TVS_CHECKBOXES = 0x100;
inline constexpr uint32_t TVS_TRACKSELECT = 0x200;
inline constexpr uint32_t TVS_SINGLEEXPAND = 0x400;
inline constexpr uint32_t TVS_FULLROWSELECT = 0x1000;
inline constexpr uint32_t TVS_NOSCROLL = 0x2000;
inline constexpr uint32_t TVS_NOHSCROLL = 0x8000;

// Tree expand codes.
inline constexpr unsigned TVE_COLLAPSE = 0x1;
inline constexpr unsigned TVE_EXPAND = 0x2;
inline constexpr unsigned TVE_TOGGLE = 0x3;

// Progress bar styles.
inline constexpr uint32_t PBS_SMOOTH = 0x1;
inline constexpr uint32_t PBS_VERTICAL = 0x4;

// Button check states.
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;
inline constexpr int BST_INDETERMINATE = 2;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;

// Notification codes: WM_COMMAND codes are small positive numbers, WM_NOTIFY codes negative.
inline constexpr int BN_CLICKED = 0;
inline constexpr int CBN_SELCHANGE = 1;
inline constexpr int EN_CHANGE = 0x300;
inline constexpr int NM_CLICK = -2;
inline constexpr int NM_DBLCLK = -3;
inline constexpr int NM_RETURN = -4;
inline constexpr int NM_RCLICK = -5;
inline constexpr int NM_TVSTATEIMAGECHANGING = -24;
inline constexpr int LVN_ITEMCHANGED = -101;
inline constexpr int TVN_SELCHANGED = -451;
inline constexpr int TVN_ITEMEXPANDED = -455;

// Menu item flags (resource flags and EnableMenuItem arguments).
inline constexpr unsigned MF_ENABLED = 0x0;
inline constexpr unsigned MF_GRAYED = 0x1;
inline constexpr unsigned MF_DISABLED = 0x2;
inline constexpr unsigned MF_CHECKED = 0x8;
inline constexpr unsigned MF_POPUP = 0x10;
inline constexpr unsigned MF_MENUBARBREAK = 0x20;
inline constexpr unsigned MF_MENUBREAK = 0x40;
inline constexpr unsigned MF_SEPARATOR = 0x800;
inline constexpr unsigned MF_HELP = 0x4000;
inline constexpr unsigned MF_BYCOMMAND = 0x0;
inline constexpr unsigned MF_BYPOSITION = 0x400;

// TrackPopupMenu flags.
inline constexpr unsigned TPM_LEFTALIGN = 0x0;
inline constexpr unsigned TPM_CENTERALIGN = 0x4;
inline constexpr unsigned TPM_RIGHTALIGN = 0x8;
inline constexpr unsigned TPM_LEFTBUTTON = 0x0;
inline constexpr unsigned TPM_RIGHTBUTTON = 0x2;
inline constexpr unsigned TPM_NONOTIFY = 0x80;
inline constexpr unsigned TPM_RETURNCMD = 0x100;

// File dialog flags.
inline constexpr unsigned OFN_READONLY = 0x1;
inline constexpr unsigned OFN_OVERWRITEPROMPT = 0x2;
inline constexpr unsigned OFN_HIDEREADONLY = 0x4;
inline constexpr unsigned OFN_NOCHANGEDIR = 0x8;
inline constexpr unsigned OFN_PATHMUSTEXIST = 0x800;
inline constexpr unsigned OFN_FILEMUSTEXIST = 0x1000;

// Folder browser flags.
inline constexpr unsigned BIF_RETURNONLYFSDIRS = 0x1;
inline constexpr unsigned BIF_DONTGOBELOWDOMAIN = 0x2;
inline constexpr unsigned BIF_RETURNFSANCESTORS = 0x8;
inline constexpr unsigned BIF_NEWDIALOGSTYLE = 0x40;

}  // namespace tw::framework
