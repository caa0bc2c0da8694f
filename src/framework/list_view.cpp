#include "framework/list_view.h"

#include "framework/constants.h"
#include "framework/dialog_units.h"

#include <QHeaderView>
#include <QMouseEvent>

#include <algorithm>

namespace tw::framework {

namespace {

Qt::Alignment ColumnAlignment(int format) {
    switch (format & 0x3) {
        case LVCFMT_RIGHT:
            return Qt::AlignRight | Qt::AlignVCenter;
        case LVCFMT_CENTER:
            return Qt::AlignHCenter | Qt::AlignVCenter;
        default:
            return Qt::AlignLeft | Qt::AlignVCenter;
    }
}

}  // namespace

int ListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int ListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(columns_.size());
}

QVariant ListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rows_.size()) return {};
    const Row& row = rows_[index.row()];
    switch (role) {
        case Qt::DisplayRole:
            return row.texts.value(index.column());
        case Qt::CheckStateRole:
            if (checkBoxes_ && index.column() == 0)
                return row.checked ? Qt::Checked : Qt::Unchecked;
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(ColumnAlignment(columns_[index.column()].format));
        default:
            return {};
    }
}

bool ListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != 0) return false;
    return setChecked(index.row(), value.toInt() == Qt::Checked);
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= int(columns_.size())) return {};
    if (role == Qt::DisplayRole) return columns_[section].heading;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(ColumnAlignment(columns_[section].format));
    return {};
}

Qt::ItemFlags ListModel::flags(const QModelIndex& index) const {
    if (!index.isValid()) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (checkBoxes_ && index.column() == 0) f |= Qt::ItemIsUserCheckable;
    return f;
}

int ListModel::insertColumn(int index, const Column& column) {
    if (index < 0) return -1;
    index = std::min(index, int(columns_.size()));
    beginInsertColumns(QModelIndex(), index, index);
    columns_.insert(columns_.begin() + index, column);
    for (Row& row : rows_)
        if (row.texts.size() > index) row.texts.insert(index, QString());
    endInsertColumns();
    return index;
}

bool ListModel::deleteColumn(int index) {
    if (index < 0 || index >= int(columns_.size())) return false;
    beginRemoveColumns(QModelIndex(), index, index);
    columns_.erase(columns_.begin() + index);
    for (Row& row : rows_)
        if (row.texts.size() > index) row.texts.removeAt(index);
    endRemoveColumns();
    return true;
}

int ListModel::insertRow(int index, const QString& text) {
    if (index < 0) return -1;
    index = std::min(index, int(rows_.size()));
    beginInsertRows(QModelIndex(), index, index);
    Row row;
    row.texts << text;
    rows_.insert(index, row);
    endInsertRows();
    return index;
}

bool ListModel::deleteRow(int index) {
    if (index < 0 || index >= rows_.size()) return false;
    beginRemoveRows(QModelIndex(), index, index);
    rows_.removeAt(index);
    endRemoveRows();
    return true;
}

void ListModel::clearRows() {
    beginResetModel();
    rows_.clear();
    endResetModel();
}

bool ListModel::setText(int row, int column, const QString& text) {
    if (row < 0 || row >= rows_.size() || column < 0) return false;
    if (column > 0 && column >= int(columns_.size())) return false;
    QStringList& texts = rows_[row].texts;
    while (texts.size() <= column) texts << QString();
    texts[column] = text;
    if (column < int(columns_.size())) emit dataChanged(index(row, column), index(row, column));
    return true;
}

QString ListModel::text(int row, int column) const {
    if (row < 0 || row >= rows_.size()) return {};
    return rows_[row].texts.value(column);
}

bool ListModel::setChecked(int row, bool on) {
    if (row < 0 || row >= rows_.size()) return false;
    const bool old = rows_[row].checked;
    if (old == on) return true;
    rows_[row].checked = on;
    if (!columns_.empty()) emit dataChanged(index(row, 0), index(row, 0), {Qt::CheckStateRole});
    if (onCheckChanged) onCheckChanged(row, old, on);
    return true;
}

bool ListModel::checked(int row) const {
    return row >= 0 && row < rows_.size() && rows_[row].checked;
}

bool ListModel::setRowData(int row, quintptr value) {
    if (row < 0 || row >= rows_.size()) return false;
    rows_[row].data = value;
    return true;
}

quintptr ListModel::rowData(int row) const {
    return (row >= 0 && row < rows_.size()) ? rows_[row].data : 0;
}

void ListModel::setCheckBoxes(bool on) {
    if (checkBoxes_ == on) return;
    checkBoxes_ = on;
    if (!rows_.isEmpty() && !columns_.empty())
        emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, 0));
}

ListView::ListView(uint32_t style, QWidget* parent, NotifySink sink, int rowHeight)
    : QTableView(parent), model_(new ListModel), sink_(std::move(sink)) {
    model_->setParent(this);
    setModel(model_);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(rowHeight);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setMinimumSectionSize(0);
    if (style & LVS_NOCOLUMNHEADER) horizontalHeader()->hide();
    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode((style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                             : QAbstractItemView::ExtendedSelection);
    setTabKeyNavigation(false);
    setCornerButtonEnabled(false);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    viewport()->installEventFilter(this);
    model_->onCheckChanged = [this](int row, bool before, bool now) {
        const unsigned rest = itemState(row, LVIS_FOCUSED | LVIS_SELECTED);
        notifyItemChanged(row, rest | INDEXTOSTATEIMAGEMASK(before ? 2 : 1),
                          rest | INDEXTOSTATEIMAGEMASK(now ? 2 : 1), LVIS_STATEIMAGEMASK);
    };
}

void ListView::setExtendedStyle(uint32_t style) {
    exStyle_ = style;
    setShowGrid(style & LVS_EX_GRIDLINES);
    model_->setCheckBoxes(style & LVS_EX_CHECKBOXES);
}

void ListView::setColumnPixelWidth(int column, int width) {
    if (column >= 0 && column < model_->columnCount()) setColumnWidth(column, std::max(0, width));
}

unsigned ListView::itemState(int row, unsigned mask) const {
    if (row < 0 || row >= model_->rowCount()) return 0;
    unsigned state = 0;
    if (selectionModel() && model_->columnCount() > 0 &&
        selectionModel()->isRowSelected(row, QModelIndex()))
        state |= LVIS_SELECTED;
    if (currentIndex().isValid() && currentIndex().row() == row) state |= LVIS_FOCUSED;
    state |= INDEXTOSTATEIMAGEMASK(model_->checked(row) ? 2 : 1);
    return state & mask;
}

void ListView::setItemState(int row, unsigned state, unsigned mask) {
    if (row < -1 || row >= model_->rowCount()) return;
    const int first = row < 0 ? 0 : row;
    const int last = row < 0 ? model_->rowCount() - 1 : row;
    for (int r = first; r <= last; ++r) {
        if ((mask & LVIS_STATEIMAGEMASK) && (state & LVIS_STATEIMAGEMASK))
            model_->setChecked(r, ((state & LVIS_STATEIMAGEMASK) >> 12) == 2);
        if (model_->columnCount() == 0) continue;
        const QModelIndex index = model_->index(r, 0);
        if (mask & LVIS_SELECTED) {
            selectionModel()->select(index,
                                     ((state & LVIS_SELECTED) ? QItemSelectionModel::Select
                                                              : QItemSelectionModel::Deselect) |
                                         QItemSelectionModel::Rows);
        }
        if (mask & LVIS_FOCUSED) {
            if (state & LVIS_FOCUSED)
                selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
            else if (currentIndex().isValid() && currentIndex().row() == r)
                selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
        }
    }
}

int ListView::nextItem(int start, unsigned flags) const {
    const unsigned wanted = flags & (LVNI_FOCUSED | LVNI_SELECTED);
    for (int r = std::max(start + 1, 0); r < model_->rowCount(); ++r)
        if (itemState(r, wanted) == wanted) return r;
    return -1;
}

int ListView::hitTest(CPoint clientPoint, int* column) const {
    const QPoint viewportPos = QPoint(clientPoint.x, clientPoint.y) - viewport()->pos();
    const QModelIndex index =
        viewport()->rect().contains(viewportPos) ? indexAt(viewportPos) : QModelIndex();
    if (column) *column = index.isValid() ? index.column() : -1;
    return index.isValid() ? index.row() : -1;
}

int ListView::selectedCount() const {
    return selectionModel() ? int(selectionModel()->selectedRows().size()) : 0;
}

void ListView::notifyItemChanged(int row, unsigned oldState, unsigned newState, unsigned changed) {
    if (!sink_ || oldState == newState) return;
    Notify n;
    n.code = LVN_ITEMCHANGED;
    n.item = row;
    n.oldState = oldState;
    n.newState = newState;
    n.changed = changed;
    sink_(n);
}

void ListView::selectionChanged(const QItemSelection& selected, const QItemSelection& deselected) {
    QTableView::selectionChanged(selected, deselected);
    auto rowsOf = [](const QItemSelection& s) {
        std::vector<int> rows;
        for (const QItemSelectionRange& r : s)
            for (int row = r.top(); row <= r.bottom(); ++row)
                if (std::find(rows.begin(), rows.end(), row) == rows.end()) rows.push_back(row);
        std::sort(rows.begin(), rows.end());
        return rows;
    };
    for (int row : rowsOf(deselected)) {
        const unsigned now = itemState(row, LVIS_FOCUSED | LVIS_SELECTED | LVIS_STATEIMAGEMASK);
        if (!(now & LVIS_SELECTED)) notifyItemChanged(row, now | LVIS_SELECTED, now, LVIS_SELECTED);
    }
    for (int row : rowsOf(selected)) {
        const unsigned now = itemState(row, LVIS_FOCUSED | LVIS_SELECTED | LVIS_STATEIMAGEMASK);
        if (now & LVIS_SELECTED) notifyItemChanged(row, now & ~LVIS_SELECTED, now, LVIS_SELECTED);
    }
}

void ListView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTableView::currentChanged(current, previous);
    if (previous.isValid() && (!current.isValid() || previous.row() != current.row())) {
        const unsigned now = itemState(previous.row(), LVIS_SELECTED | LVIS_STATEIMAGEMASK);
        notifyItemChanged(previous.row(), now | LVIS_FOCUSED, now, LVIS_FOCUSED);
    }
    if (current.isValid() && (!previous.isValid() || previous.row() != current.row())) {
        const unsigned now = itemState(current.row(), LVIS_SELECTED | LVIS_STATEIMAGEMASK);
        notifyItemChanged(current.row(), now, now | LVIS_FOCUSED, LVIS_FOCUSED);
    }
}

Notify ListView::clickNotify(int code, const QPoint& viewportPos) const {
    Notify n;
    n.code = code;
    const QModelIndex index = indexAt(viewportPos);
    n.item = index.isValid() ? index.row() : -1;
    n.subItem = index.isValid() ? index.column() : -1;
    const QPoint client = viewportPos + viewport()->pos();
    n.point = {client.x(), client.y()};
    return n;
}

bool ListView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == viewport() && sink_) {
        if (event->type() == QEvent::MouseButtonDblClick) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                skipRelease_ = true;
                NotifyLater(this, sink_, clickNotify(NM_DBLCLK, me->position().toPoint()));
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (skipRelease_) {
                skipRelease_ = false;
            } else if (me->button() == Qt::LeftButton) {
                NotifyLater(this, sink_, clickNotify(NM_CLICK, me->position().toPoint()));
            } else if (me->button() == Qt::RightButton) {
                NotifyLater(this, sink_, clickNotify(NM_RCLICK, me->position().toPoint()));
            }
        }
    }
    return QTableView::eventFilter(watched, event);
}

QWidget* CreateListView(const ControlTemplate& c, const ControlContext& context) {
    const int rowHeight = QFontMetrics(context.metrics.font).height() + 5;
    auto* l = new ListView(c.style, context.parent, context.sink, rowHeight);
    l->setFrameShape(HasBorder(c) ? QFrame::StyledPanel : QFrame::NoFrame);
    return l;
}

}  // namespace tw::framework
