// Tree control (framework internal).
#pragma once

#include "framework/control_widget.h"

#include <QHash>
#include <QTreeWidget>

namespace tw::framework {

// Item data of tree items (CTreeCtrl::SetItemData).
inline constexpr int kTreeItemDataRole = Qt::UserRole + 2;

class TreeView : public QTreeWidget, public ControlWidget {
  public:
    TreeView(uint32_t style, QWidget* parent, NotifySink sink);

    HTREEITEM insertItem(const QString& text, HTREEITEM parent, HTREEITEM after);
    bool deleteItem(HTREEITEM item);
    void deleteAll();
    QTreeWidgetItem* find(HTREEITEM item) const;
    HTREEITEM handleOf(const QTreeWidgetItem* item) const;
    bool setChecked(HTREEITEM item, bool checked);
    bool checked(HTREEITEM item) const;
    int count() const { return int(items_.size()); }
    bool checkBoxes() const { return checkBoxes_; }
    HTREEITEM hitTest(CPoint clientPoint) const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void forget(QTreeWidgetItem* item);
    void onItemChanged(QTreeWidgetItem* item, int column);
    Notify clickNotify(int code, const QPoint& viewportPos) const;

    NotifySink sink_;
    QHash<quint64, QTreeWidgetItem*> items_;
    quint64 next_ = 1;
    bool checkBoxes_;
    int programmatic_ = 0;  // check changes made by the program send no notification
    bool skipRelease_ = false;
};

QWidget* CreateTreeView(const ControlTemplate& c, const ControlContext& context);

}  // namespace tw::framework
