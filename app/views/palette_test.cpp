// The dotted rule's dots, the bar buttons' plates, and the palette following the colour scheme.

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "app/views/bar_button_style.h"
#include "app/views/dotted_rule.h"
#include "app/views/palette.h"

namespace brimvaler {
namespace {

// Dots sit five points apart and the group is centred. Below 5 there is no dot; for width 12, two
// dots take 10, and the 2 left over give an offset of 1, so the centres are 3.5 and 8.5.
TEST(DottedRuleTest, DotsAreCentredFivePointsApart) {
    const std::pair<double, std::vector<QPointF>> cases[] = {
        {0, {}},
        {4.9, {}},
        {5, {QPointF(2.5, 1.5)}},
        {12, {QPointF(3.5, 1.5), QPointF(8.5, 1.5)}},
    };
    for (const auto& [width, centres] : cases) {
        EXPECT_EQ(DottedRule::dotCentres(width, DottedRule::ruleHeight), centres) << "width " << width;
    }
}

// Pressed wins over hovered: a press gives 0.2 whatever the hover state.
TEST(BarButtonStyleTest, PlateFills) {
    // pressed, hovered -> fill
    const std::tuple<bool, bool, double> cases[] = {
        {true, true, 0.2}, {true, false, 0.2}, {false, true, 0.13}, {false, false, 0.07}};
    for (const auto& [pressed, hovered, fill] : cases) {
        EXPECT_EQ(BarButtonStyle::fillOpacity(pressed, hovered), fill) << pressed << hovered;
    }
    EXPECT_EQ(BarButtonStyle::plateOpacity(true), 1.0);
    EXPECT_EQ(BarButtonStyle::plateOpacity(false), 0.4);
}

// Starts from light so that the switch to dark is a real change, which should fire changed exactly
// once. The connection is removed at the end because the shared palette outlives the test and the
// lambda captures a local.
TEST(PaletteTest, FollowsTheColourSchemeAtOnce) {
    Appearance::shared().setColorScheme(ColorScheme::light);
    int changes = 0;
    const auto connection = QObject::connect(&Palette::shared(), &Palette::changed, [&] { ++changes; });
    Appearance::shared().setColorScheme(ColorScheme::dark);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(Palette::shared().ink(), inkColor(ColorScheme::dark));
    // In dark mode the paper sits below the raised surface in lightness; in light mode the paper
    // is lighter than the ink.
    EXPECT_LT(Palette::shared().paper().lightness(), Palette::shared().surface().lightness());
    Appearance::shared().setColorScheme(ColorScheme::light);
    EXPECT_GT(Palette::shared().paper().lightness(), Palette::shared().ink().lightness());
    QObject::disconnect(connection);
}

}  // namespace
}  // namespace brimvaler
