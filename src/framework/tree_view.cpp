#include "framework/tree_view.h"

#include "framework/constants.h"

#include <QHeaderView>
#include <QMouseEvent>

namespace tw::framework {

namespace {

constexpr int kHandleRole = Qt::UserRole + 1;
constexpr int kCheckedRole = Qt::UserRole + 3;

}  // namespace

TreeView::TreeView(uint32_t style, QWidget* parent, NotifySink sink)
    : QTreeWidget(parent), sink_(std::move(sink)), checkBoxes_(style & TVS_CHECKBOXES) {
    setHeaderHidden(true);
    setColumnCount(1);
    setRootIsDecorated(style & TVS_LINESATROOT);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setTextElideMode(Qt::ElideNone);
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    setHorizontalScrollBarPolicy((style & TVS_NOHSCROLL) ? Qt::ScrollBarAlwaysOff
                                                         : Qt::ScrollBarAsNeeded);
    viewport()->installEventFilter(this);
    connect(this, &QTreeWidget::itemChanged, this,
            [this](QTreeWidgetItem* item, int column) { onItemChanged(item, column); });
    connect(this, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) {
                if (!sink_) return;
                Notify n;
                n.code = TVN_SELCHANGED;
                n.hItem = handleOf(current);
                n.hOldItem = handleOf(previous);
                sink_(n);
            });
}

QTreeWidgetItem* TreeView::find(HTREEITEM item) const {
    return items_.value(static_cast<quint64>(item), nullptr);
}

HTREEITEM TreeView::handleOf(const QTreeWidgetItem* item) const {
    if (!item) return TVI_NULL;
    return HTREEITEM(item->data(0, kHandleRole).toULongLong());
}

HTREEITEM TreeView::insertItem(const QString& text, HTREEITEM parent, HTREEITEM after) {
    QTreeWidgetItem* parentItem = nullptr;
    if (parent != TVI_ROOT && parent != TVI_NULL) {
        parentItem = find(parent);
        if (!parentItem) return TVI_NULL;
    }
    const int siblings = parentItem ? parentItem->childCount() : topLevelItemCount();
    auto sibling = [&](int i) { return parentItem ? parentItem->child(i) : topLevelItem(i); };
    int position = siblings;
    if (after == TVI_FIRST) {
        position = 0;
    } else if (after == TVI_SORT) {
        position = 0;
        while (position < siblings &&
               sibling(position)->text(0).compare(text, Qt::CaseInsensitive) <= 0)
            ++position;
    } else if (after != TVI_LAST && after != TVI_NULL) {
        QTreeWidgetItem* a = find(after);
        if (a && a->parent() == parentItem) {
            position = parentItem ? parentItem->indexOfChild(a) + 1 : indexOfTopLevelItem(a) + 1;
        }
    }
    ++programmatic_;
    auto* item = new QTreeWidgetItem;
    const quint64 handle = next_++;
    item->setText(0, text);
    item->setData(0, kHandleRole, handle);
    if (checkBoxes_) {
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        item->setData(0, kCheckedRole, false);
    }
    if (parentItem)
        parentItem->insertChild(position, item);
    else
        insertTopLevelItem(position, item);
    items_.insert(handle, item);
    --programmatic_;
    return HTREEITEM(handle);
}

void TreeView::forget(QTreeWidgetItem* item) {
    items_.remove(item->data(0, kHandleRole).toULongLong());
    for (int i = 0; i < item->childCount(); ++i) forget(item->child(i));
}

bool TreeView::deleteItem(HTREEITEM handle) {
    if (handle == TVI_ROOT) {
        deleteAll();
        return true;
    }
    QTreeWidgetItem* item = find(handle);
    if (!item) return false;
    forget(item);
    ++programmatic_;
    delete item;
    --programmatic_;
    return true;
}

void TreeView::deleteAll() {
    ++programmatic_;
    clear();
    items_.clear();
    --programmatic_;
}

bool TreeView::setChecked(HTREEITEM handle, bool on) {
    QTreeWidgetItem* item = find(handle);
    if (!item) return false;
    ++programmatic_;
    if (!(item->flags() & Qt::ItemIsUserCheckable))
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    item->setData(0, kCheckedRole, on);
    --programmatic_;
    return true;
}

bool TreeView::checked(HTREEITEM handle) const {
    const QTreeWidgetItem* item = find(handle);
    return item && item->checkState(0) == Qt::Checked;
}

void TreeView::onItemChanged(QTreeWidgetItem* item, int column) {
    if (programmatic_ || column != 0 || !item->data(0, kCheckedRole).isValid()) return;
    const bool before = item->data(0, kCheckedRole).toBool();
    const bool now = item->checkState(0) == Qt::Checked;
    if (before == now) return;  // a text change
    // The check box is about to change: the handler sees the old state and may refuse.
    ++programmatic_;
    item->setCheckState(0, before ? Qt::Checked : Qt::Unchecked);
    --programmatic_;
    Notify n;
    n.code = NM_TVSTATEIMAGECHANGING;
    n.hItem = handleOf(item);
    n.oldState = before ? 2 : 1;
    n.newState = now ? 2 : 1;
    if (sink_) sink_(n);
    if (n.result != 0 || !find(n.hItem)) return;
    setChecked(n.hItem, now);
}

HTREEITEM TreeView::hitTest(CPoint clientPoint) const {
    const QPoint viewportPos = QPoint(clientPoint.x, clientPoint.y) - viewport()->pos();
    if (!viewport()->rect().contains(viewportPos)) return TVI_NULL;
    return handleOf(itemAt(viewportPos));
}

Notify TreeView::clickNotify(int code, const QPoint& viewportPos) const {
    Notify n;
    n.code = code;
    n.hItem = handleOf(itemAt(viewportPos));
    const QPoint client = viewportPos + viewport()->pos();
    n.point = {client.x(), client.y()};
    return n;
}

bool TreeView::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == viewport() &&
        (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick ||
         type == QEvent::MouseButtonRelease)) {
        auto* me = static_cast<QMouseEvent*>(event);
        switch (type) {
            case QEvent::MouseButtonPress:
                // A right click only points at an item; it does not select it.
                if (me->button() == Qt::RightButton) return true;
                break;
            case QEvent::MouseButtonDblClick:
                if (me->button() == Qt::LeftButton && sink_) {
                    skipRelease_ = true;
                    NotifyLater(this, sink_, clickNotify(NM_DBLCLK, me->position().toPoint()));
                }
                break;
            case QEvent::MouseButtonRelease:
                if (skipRelease_) {
                    skipRelease_ = false;
                } else if (sink_ && me->button() == Qt::LeftButton) {
                    NotifyLater(this, sink_, clickNotify(NM_CLICK, me->position().toPoint()));
                } else if (sink_ && me->button() == Qt::RightButton) {
                    NotifyLater(this, sink_, clickNotify(NM_RCLICK, me->position().toPoint()));
                    return true;
                }
                break;
            default:
                break;
        }
    }
    return QTreeWidget::eventFilter(watched, event);
}

QWidget* CreateTreeView(const ControlTemplate& c, const ControlContext& context) {
    auto* t = new TreeView(c.style, context.parent, context.sink);
    t->setFrameShape(HasBorder(c) ? QFrame::StyledPanel : QFrame::NoFrame);
    return t;
}

}  // namespace tw::framework
