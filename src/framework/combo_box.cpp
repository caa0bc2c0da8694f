#include "framework/combo_box.h"

#include "framework/constants.h"

#include <algorithm>

namespace tw::framework {

ComboBox::ComboBox(uint32_t style, QWidget* parent) : QComboBox(parent), sorted_(style & CBS_SORT) {
    setEditable((style & CBS_TYPEMASK) != CBS_DROPDOWNLIST);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(20);
}

int ComboBox::addString(const QString& text) {
    int index = count();
    if (sorted_) {
        index = 0;
        while (index < count() && itemText(index).compare(text, Qt::CaseInsensitive) <= 0) ++index;
    }
    insertItem(index, text);
    return index;
}

void ComboBox::setWindowsText(const QString& text) {
    if (isEditable()) {
        setEditText(text);
    } else {
        const int i = findText(text, Qt::MatchFixedString);
        if (i >= 0) setCurrentIndex(i);
    }
}

QRect ComboBox::placement(const QRect& templateRect) const {
    QRect r = templateRect;
    r.setHeight(std::min(r.height(), sizeHint().height()));
    return r;
}

QWidget* CreateComboBox(const ControlTemplate& c, const ControlContext& context) {
    auto* cb = new ComboBox(c.style, context.parent);
    QObject::connect(cb, &QComboBox::activated, cb, NotifyCode(context.sink, CBN_SELCHANGE));
    return cb;
}

}  // namespace tw::framework
