#include "framework/dialog_units.h"
#include "framework/framework_support.h"
#include "framework/resources.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionButton>

#include <gtest/gtest.h>

namespace tw::framework {
namespace {

using test::Widget;
using test::WindowOf;

TEST(DialogFont, WindowsDialogFacesMapToTheInstalledCjkFont) {
    for (const char* face : {"MS Shell Dlg", "ms shell dlg", "SimSun", "Tahoma", ""}) {
        EXPECT_EQ(DialogFontFamily(QString::fromUtf8(face)), QStringLiteral("WenQuanYi Micro Hei"))
            << face;
    }
    const QFont font = MetricsFor(*FindDialogTemplate(103)).font;
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("WenQuanYi Micro Hei"));
    EXPECT_EQ(font.pointSize(), 9);
    // A Chinese text is drawn from that font, not from a fallback.
    EXPECT_TRUE(QFontMetrics(font).inFontUcs4(U'扫'));
}

TEST(DialogUnits, MulDivRoundsLikeWindows) {
    struct Row {
        int a, b, c, result;
    };
    const Row rows[] = {
        {50, 7, 4, 88},                   // 87.5 rounds up
        {14, 14, 8, 25},                  // 24.5 rounds up
        {1, 1, 4, 0},                     // 0.25
        {2, 1, 4, 1},                     // 0.5
        {-2, 1, 4, -1},                   // halves away from zero
        {390, 7, 4, 683}, {5, 3, 0, -1},  // division by zero
    };
    for (const Row& r : rows) EXPECT_EQ(MulDiv(r.a, r.b, r.c), r.result) << r.a << "*" << r.b;
}

TEST(DialogUnits, BaseUnitsFollowTheFontSize) {
    QFont small = DefaultDialogFont();
    QFont large = small;
    large.setPointSize(18);
    const DialogMetrics s = MetricsFor(small);
    const DialogMetrics l = MetricsFor(large);
    EXPECT_GT(s.baseX, 0);
    EXPECT_GT(s.baseY, 0);
    // Twice the font, about twice the dialog unit.
    EXPECT_NEAR(double(l.baseX) / s.baseX, 2.0, 0.35);
    EXPECT_NEAR(double(l.baseY) / s.baseY, 2.0, 0.35);
    // The Windows rule: half-up average of the 52 Latin letters; height without leading.
    const QFontMetrics fm(small);
    const int letters = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    EXPECT_EQ(s.baseX, (letters / 26 + 1) / 2);
    EXPECT_EQ(s.baseY, fm.ascent() + fm.descent());
}

TEST(DialogUnits, WindowAndControlsArePlacedInDialogUnits) {
    CDialog dialog(103);
    ASSERT_TRUE(dialog.Create());
    const DialogMetrics m = MetricsFor(*FindDialogTemplate(103));
    EXPECT_EQ(WindowOf(dialog)->size(), QSize(MulDiv(390, m.baseX, 4), MulDiv(236, m.baseY, 8)));
    EXPECT_EQ(Widget(dialog, 1013)->geometry(), m.rect(7, 7, 376, 139));
    EXPECT_EQ(Widget(dialog, 1007)->geometry(),
              QRect(MulDiv(333, m.baseX, 4), MulDiv(215, m.baseY, 8), MulDiv(50, m.baseX, 4),
                    MulDiv(14, m.baseY, 8)));
    EXPECT_EQ(Widget(dialog, 1004)->geometry(), m.rect(0, 229, 390, 6));
    dialog.DestroyWindow();
}

TEST(DialogUnits, ABiggerTemplateFontMakesABiggerDialog) {
    QString error;
    ASSERT_TRUE(
        AddResourceScript(u"9200 DIALOGEX 0,0,100,50\nCAPTION \"a\"\nFONT 18, \"MS Shell "
                          u"Dlg\"\nBEGIN\nPUSHBUTTON \"扫描垃圾\", 5, 10, 10, 50, 14\nEND\n",
                          &error))
        << error.toStdString();
    ASSERT_TRUE(
        AddResourceScript(u"9201 DIALOGEX 0,0,100,50\nCAPTION \"a\"\nFONT 9, \"MS Shell "
                          u"Dlg\"\nBEGIN\nPUSHBUTTON \"扫描垃圾\", 5, 10, 10, 50, 14\nEND\n",
                          &error))
        << error.toStdString();
    CDialog large(9200), small(9201);
    ASSERT_TRUE(large.Create());
    ASSERT_TRUE(small.Create());
    EXPECT_GT(WindowOf(large)->width(), WindowOf(small)->width() * 3 / 2);
    EXPECT_GT(Widget(large, 5)->height(), Widget(small, 5)->height() * 3 / 2);
    // The button text is still not clipped at the larger size.
    const QFontMetrics fm(Widget(large, 5)->font());
    EXPECT_LT(fm.horizontalAdvance(QStringLiteral("扫描垃圾")), Widget(large, 5)->width());
}

// The room a control's text needs, by kind; empty when the kind shows no text.
QSize NeededSize(const QWidget* w, ControlKind kind, const QString& text) {
    const QFontMetrics fm(w->font());
    const QString shown = DisplayText(text, true);
    QStyle* style = w->style();
    switch (kind) {
        case ControlKind::PushButton: {
            const int frame =
                2 * (style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, w) + 2);
            return QSize(fm.horizontalAdvance(shown) + frame, fm.height() + frame);
        }
        case ControlKind::CheckBox:
        case ControlKind::RadioButton: {
            const bool check = kind == ControlKind::CheckBox;
            const int indicator = style->pixelMetric(
                check ? QStyle::PM_IndicatorWidth : QStyle::PM_ExclusiveIndicatorWidth, nullptr, w);
            const int spacing = style->pixelMetric(
                check ? QStyle::PM_CheckBoxLabelSpacing : QStyle::PM_RadioButtonLabelSpacing,
                nullptr, w);
            return QSize(indicator + spacing + fm.horizontalAdvance(shown), fm.height());
        }
        case ControlKind::GroupBox:
            return QSize(fm.horizontalAdvance(shown) + 16, fm.height());
        case ControlKind::Static: {
            const QRect r = fm.boundingRect(QRect(0, 0, w->width(), 100000),
                                            Qt::TextWordWrap | Qt::AlignLeft, shown);
            return r.size();
        }
        default:
            return QSize();
    }
}

TEST(DialogUnits, NoTemplateTextIsClipped) {
    for (int id : DialogTemplateIds()) {
        if (id >= 9000) continue;  // test templates
        SCOPED_TRACE(::testing::Message() << "dialog " << id);
        CDialog dialog(id);
        ASSERT_TRUE(dialog.Create());
        const auto t = FindDialogTemplate(id);
        int checked = 0;
        for (size_t i = 0; i < t->controls.size(); ++i) {
            const ControlTemplate& c = t->controls[i];
            if (c.text.isEmpty()) continue;
            const QWidget* w = ImplOf(dialog).ordered[i];
            const QSize need = NeededSize(w, c.kind, c.text);
            if (need.isEmpty()) continue;
            ++checked;
            EXPECT_LE(need.width(), w->width()) << c.text.toStdString();
            EXPECT_LE(need.height(), w->height()) << c.text.toStdString();
        }
        EXPECT_GT(checked, 0);
        const QFontMetrics fm(WindowOf(dialog)->font());
        EXPECT_LT(fm.horizontalAdvance(t->caption), WindowOf(dialog)->width());
        dialog.DestroyWindow();
    }
}

}  // namespace
}  // namespace tw::framework
