// The dialog base classes: a window built from a dialog template, a message table from
// (control id, notification) to member handlers, data exchange between members and controls,
// and window operations that any thread may call.
#pragma once

#include "framework/constants.h"
#include "framework/wnd.h"
#include "toolkit/messages.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace tw::framework {

struct DialogImpl;
class CDataExchange;

// An icon resource: the image ":/tarnwick/icons/<id>.png" compiled into a library; 0 is none.
enum class HICON : int {};
// The icon of the resource, or HICON{0} when no library holds it (LoadIcon). Any thread.
HICON LoadIcon(int iconId);

class CDialog {
  public:
    // The template must be known to the resources (built-in script or AddResourceScript).
    explicit CDialog(int templateId, CDialog* parent = nullptr);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Builds the window, runs OnInitDialog and the modal loop; returns the code given to
    // EndDialog, or -1 when the window cannot be built. Before it returns it waits until
    // every TaskHold of the dialog has been released. UI thread only.
    int DoModal();
    // Modeless: builds and shows the window and runs OnInitDialog. UI thread only.
    bool Create();
    void DestroyWindow();
    // Ends the modal loop (a modeless dialog is hidden). Any thread.
    void EndDialog(int result);
    bool HasWindow() const;  // UI thread
    int GetTemplateId() const;
    CDialog* GetParent() const;

    // Window operations by control id; any thread (see CWnd).
    CWnd* GetDlgItem(int id) const;  // nullptr when the template has no such control
    void EnableWindow(int id, bool enable);
    void ShowWindow(int id, bool show);
    bool IsWindowEnabled(int id) const;
    bool IsWindowVisible(int id) const;
    void SetDlgItemText(int id, const QString& text);
    QString GetDlgItemText(int id) const;
    void CheckDlgButton(int id, int state);  // BST_*
    int IsDlgButtonChecked(int id) const;
    void CheckRadioButton(int firstId, int lastId, int checkId);
    int GetCheckedRadioButton(int firstId, int lastId) const;  // 0 when none
    void GotoDlgCtrl(int id);
    void SetWindowText(const QString& caption);
    QString GetWindowText() const;
    // WM_SETICON; the window has one icon, which serves as both the big and the small one.
    // Any thread.
    void SetIcon(HICON icon, bool bigIcon);

    // false: members to controls. From a task thread the members are read on the calling
    // thread and the controls are updated on the UI thread. true: controls to members, run on
    // the UI thread (a task waits for it).
    bool UpdateData(bool saveAndValidate = true);

    // A message box owned by the dialog; blocks the calling thread until answered while the UI
    // thread stays live. An empty caption shows the application's name. Style and answer
    // values as in toolkit/messages.h (kMb*, kId*) and constants.h.
    int MessageBox(const QString& text, const QString& caption = QString(), unsigned style = kMbOk);
    // A box of a message table (toolkit/messages.h).
    int ShowMessage(const Message& message) {
        return MessageBox(message.text, message.caption, message.style);
    }

    // WM_COMMAND to this dialog: Post queues it (any thread), Send delivers it now (UI thread,
    // or waits for the UI thread).
    void PostCommand(int id, int code = BN_CLICKED);
    void SendCommand(int id, int code = BN_CLICKED);

    // Renders the dialog's window to a PNG file; false without a window or on a write error.
    bool SaveScreenshot(const QString& pngPath) const;

    // Keeps the dialog from finishing DoModal (and from destruction) while a task that uses it
    // runs. Take it before the task is scheduled; it may be released on any thread.
    class TaskHold {
      public:
        TaskHold() = default;
        explicit TaskHold(std::atomic<int>* counter);
        TaskHold(TaskHold&& other) noexcept;
        TaskHold& operator=(TaskHold&& other) noexcept;
        TaskHold(const TaskHold&) = delete;
        TaskHold& operator=(const TaskHold&) = delete;
        ~TaskHold();
        void Release();

      private:
        std::atomic<int>* counter_ = nullptr;
    };
    TaskHold HoldForTask();
    int ActiveTaskHolds() const;

  protected:
    // The base initialisation fills combo boxes from the template and pushes the members to
    // the controls (UpdateData(false)); return true to focus the first tab stop.
    virtual bool OnInitDialog();
    // Command 1 and the Enter key without a handler of their own: UpdateData(true), end IDOK.
    virtual void OnOK();
    // Command 2 (Esc, the close box) without a handler of its own: end IDCANCEL.
    virtual void OnCancel();
    // Binds controls and members: DDX_Control, DDX_Text, DDX_Check, DDX_Radio, DDX_CBIndex.
    virtual void DoDataExchange(CDataExchange& dx);

    // Message table entries, registered in the derived constructor.
    template <class D>
    void OnCommand(int id, void (D::*handler)()) {
        OnNotify(id, BN_CLICKED, handler);
    }
    template <class D>
    void OnNotify(int id, int code, void (D::*handler)()) {
        D* self = static_cast<D*>(this);
        AddHandler(id, code, [self, handler](Notify&) { (self->*handler)(); });
    }
    template <class D>
    void OnNotify(int id, int code, void (D::*handler)(Notify&)) {
        D* self = static_cast<D*>(this);
        AddHandler(id, code, [self, handler](Notify& n) { (self->*handler)(n); });
    }

  private:
    friend struct DialogImpl;
    friend class CWnd;
    friend class CDataExchange;
    friend DialogImpl& ImplOf(const CDialog& dialog);

    void AddHandler(int id, int code, std::function<void(Notify&)> handler);

    std::unique_ptr<DialogImpl> d_;
};

class CDialogEx : public CDialog {
  public:
    using CDialog::CDialog;
};

// Data exchange between a dialog's members and its controls; see CDialog::DoDataExchange.
class CDataExchange {
  public:
    enum class Mode { Attach, ToControls, FromControls };

    CDataExchange(CDialog* dialog, Mode mode) : m_pDlgWnd(dialog), mode_(mode) {
        m_bSaveAndValidate = mode == Mode::FromControls;
    }

    bool m_bSaveAndValidate = false;
    CDialog* m_pDlgWnd = nullptr;
    Mode mode() const { return mode_; }

  private:
    friend class CDialog;
    friend void DDX_Control(CDataExchange& dx, int id, CWnd& control);
    friend void DDX_Text(CDataExchange& dx, int id, QString& value);
    friend void DDX_Check(CDataExchange& dx, int id, int& value);
    friend void DDX_Radio(CDataExchange& dx, int id, int& value);
    friend void DDX_CBIndex(CDataExchange& dx, int id, int& value);

    Mode mode_;
    // ToControls: the control updates, built from copies of the members.
    std::vector<std::function<void(DialogImpl&)>> updates_;
};

void DDX_Control(CDataExchange& dx, int id, CWnd& control);
void DDX_Text(CDataExchange& dx, int id, QString& value);  // edit, static, button text
void DDX_Check(CDataExchange& dx, int id, int& value);     // BST_* of a check box
void DDX_Radio(CDataExchange& dx, int id, int& value);     // index in the group of id, or -1
void DDX_CBIndex(CDataExchange& dx, int id, int& value);   // combo box selection, or -1

// A message box without an owner dialog (caption: the application's name). Any thread.
int AfxMessageBox(const QString& text, unsigned style = kMbOk, const QString& caption = QString());

// The application's name, "Tarnwick" unless CWinApp was given another.
QString AfxGetAppName();

}  // namespace tw::framework
