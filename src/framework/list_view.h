// Report-view list control (framework internal).
#pragma once

#include "framework/control_widget.h"

#include <QAbstractTableModel>
#include <QTableView>

#include <functional>
#include <vector>

namespace tw::framework {

// Report-view list: rows of column texts, a check box per row, item data.
class ListModel : public QAbstractTableModel {
  public:
    struct Column {
        QString heading;
        int format = 0;
    };
    struct Row {
        QStringList texts;
        bool checked = false;
        quintptr data = 0;
    };

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    int insertColumn(int index, const Column& column);
    bool deleteColumn(int index);
    int insertRow(int index, const QString& text);
    bool deleteRow(int index);
    void clearRows();
    bool setText(int row, int column, const QString& text);
    QString text(int row, int column) const;
    bool setChecked(int row, bool checked);
    bool checked(int row) const;
    bool setRowData(int row, quintptr data);
    quintptr rowData(int row) const;
    void setCheckBoxes(bool on);
    bool checkBoxes() const { return checkBoxes_; }
    const std::vector<Column>& columns() const { return columns_; }

    // Called when a row's check box changes (by the user or by setChecked).
    std::function<void(int row, bool oldChecked, bool newChecked)> onCheckChanged;

  private:
    std::vector<Column> columns_;
    QVector<Row> rows_;
    bool checkBoxes_ = false;
};

class ListView : public QTableView, public ControlWidget {
  public:
    ListView(uint32_t style, QWidget* parent, NotifySink sink, int rowHeight);
    ListModel* listModel() const { return model_; }

    uint32_t extendedStyle() const { return exStyle_; }
    void setExtendedStyle(uint32_t style);
    void setColumnPixelWidth(int column, int width);

    unsigned itemState(int row, unsigned mask) const;
    void setItemState(int row, unsigned state, unsigned mask);
    int nextItem(int start, unsigned flags) const;
    int hitTest(CPoint clientPoint, int* column = nullptr) const;
    int selectedCount() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void notifyItemChanged(int row, unsigned oldState, unsigned newState, unsigned changed);
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    Notify clickNotify(int code, const QPoint& viewportPos) const;

    ListModel* model_;
    NotifySink sink_;
    uint32_t exStyle_ = 0;
    bool skipRelease_ = false;  // the release that ends a double click is no second click
};

QWidget* CreateListView(const ControlTemplate& c, const ControlContext& context);

}  // namespace tw::framework
