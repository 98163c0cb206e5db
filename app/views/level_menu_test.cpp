// Choosing the level: the highlight's moves through the offered levels, the menu's keys and rows
// on the model's level and the open flag, and the picker's words.

#include <gtest/gtest.h>

#include <memory>

#include "app/views/content_view_state.h"
#include "app/views/level_menu.h"
#include "app/views/outcome_presentation.h"
#include "tests/app_support/scripted_model.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using zorvane::CompressionLevel;

// Each row gives a highlight, a bound level and a step, and the level the highlight should land
// on.
TEST(MovedHighlightTest, StepsThroughTheOfferedLevelsWithoutWrapping) {
    struct Row {
        const char* name;
        std::optional<CompressionLevel> highlighted;
        CompressionLevel bound;
        int step;
        CompressionLevel expected;
    };
    const Row table[] = {
        {"up from optimal stays", CompressionLevel::optimal, CompressionLevel::optimal, -1,
         CompressionLevel::optimal},
        {"down from optimal", CompressionLevel::optimal, CompressionLevel::optimal, +1,
         CompressionLevel::hard},
        {"down from hard stays", CompressionLevel::hard, CompressionLevel::optimal, +1,
         CompressionLevel::hard},
        {"up from hard", CompressionLevel::hard, CompressionLevel::hard, -1, CompressionLevel::optimal},
        {"no highlight: from the bound level", std::nullopt, CompressionLevel::hard, -1,
         CompressionLevel::optimal},
        {"light bound: up from the first", CompressionLevel::light, CompressionLevel::light, -1,
         CompressionLevel::optimal},
        {"light bound: down from the first", CompressionLevel::light, CompressionLevel::light, +1,
         CompressionLevel::hard},
    };
    for (const Row& row : table) {
        EXPECT_EQ(movedHighlight(row.highlighted, row.bound, row.step), row.expected) << row.name;
    }
}

// ScriptedModel supplies the model and the settings behind it that the tests inspect.
class LevelMenuTest : public ::testing::Test, protected testing_support::ScriptedModel {
protected:
    // The model is set before the followers so that their first follow wires the model's level
    // signal. The menu is then opened and shown, so the highlight starts on the bound level,
    // optimal, at row 0.
    void SetUp() override {
        view.setModel(&model);
        menu.setView(&view);
        picker.setView(&view);
        view.setIsLevelMenuOpen(true);
        menu.shown();
    }

    ContentViewState view;
    LevelMenuState menu;
    LevelPickerState picker;
};

TEST_F(LevelMenuTest, OpensOnTheCurrentLevelAndReturnChoosesClosesAndSaves) {
    EXPECT_EQ(menu.highlightedRow(), 0);
    EXPECT_EQ(menu.currentRow(), 0);
    EXPECT_EQ(menu.title(1).toStdString(), "Hard");
    // Up from the first row stays put, but still counts as handled.
    EXPECT_TRUE(menu.handleKey(Qt::Key_Up));
    EXPECT_EQ(menu.highlightedRow(), 0);
    EXPECT_TRUE(menu.handleKey(Qt::Key_Down));
    EXPECT_EQ(menu.highlightedRow(), 1);
    // Down from the last row stays put as well.
    EXPECT_TRUE(menu.handleKey(Qt::Key_Down));
    EXPECT_EQ(menu.highlightedRow(), 1);
    // Other keys are not handled.
    EXPECT_FALSE(menu.handleKey(Qt::Key_A));

    // Return writes the highlighted level to the model and to the settings, then closes the menu.
    EXPECT_TRUE(menu.handleKey(Qt::Key_Return));
    EXPECT_EQ(model.level(), CompressionLevel::hard);
    EXPECT_EQ(settings->compressionLevel(), QStringLiteral("hard"));
    EXPECT_FALSE(view.isLevelMenuOpen());
}

TEST_F(LevelMenuTest, EscapeClosesWithoutAChangeAndTheHighlightFollowsThePointerOnly) {
    // The pointer sets the highlight, and the next key moves on from the pointer's row.
    menu.pointerEntered(1);
    EXPECT_EQ(menu.highlightedRow(), 1);
    menu.handleKey(Qt::Key_Up);
    EXPECT_EQ(menu.highlightedRow(), 0);
    menu.pointerEntered(1);
    // Escape drops the highlight: the level stays optimal and nothing reaches the settings.
    EXPECT_TRUE(menu.handleKey(Qt::Key_Escape));
    EXPECT_FALSE(view.isLevelMenuOpen());
    EXPECT_EQ(model.level(), CompressionLevel::optimal);
    EXPECT_FALSE(settings->compressionLevel()) << "nothing was saved";
}

TEST_F(LevelMenuTest, ARowChoosesItsLevel) {
    menu.choose(1);
    EXPECT_EQ(model.level(), CompressionLevel::hard);
    EXPECT_FALSE(view.isLevelMenuOpen());
    EXPECT_EQ(picker.title().toStdString(), "Hard");
    EXPECT_EQ(picker.helpText(), OutcomeTexts::explanation(CompressionLevel::hard));
}

TEST_F(LevelMenuTest, ALightBoundLevelHasNoDotAndReturnKeepsIt) {
    // Light is not among the offered levels, so shown highlights a level that has no row.
    model.setLevel(CompressionLevel::light);
    menu.shown();
    // Both the current row and the highlighted row are -1 for the unlisted level.
    EXPECT_EQ(menu.currentRow(), -1);
    EXPECT_EQ(menu.highlightedRow(), -1);
    // Return confirms the kept highlight, light itself, and closes the menu.
    menu.handleKey(Qt::Key_Return);
    EXPECT_EQ(model.level(), CompressionLevel::light);
    EXPECT_FALSE(view.isLevelMenuOpen());
}

TEST_F(LevelMenuTest, ThePickerTogglesTheMenuAndTurnsItsChevron) {
    // The picker reads the open flag that SetUp set: the chevron is turned and the label is
    // primary.
    EXPECT_TRUE(picker.isOpen());
    EXPECT_EQ(picker.chevronRotation(), 180);
    EXPECT_TRUE(picker.isPrimary(false, false));
    // Toggling clears the flag, and the label then turns primary only when hovered or focused.
    picker.toggle();
    EXPECT_FALSE(view.isLevelMenuOpen());
    EXPECT_EQ(picker.chevronRotation(), 0);
    EXPECT_FALSE(picker.isPrimary(false, false));
    EXPECT_TRUE(picker.isPrimary(true, false));
    EXPECT_TRUE(picker.isPrimary(false, true));
    EXPECT_EQ(picker.accessibleName().toStdString(), "Compression");
}

TEST_F(LevelMenuTest, TheLayerShowsOnlyInCompressMode) {
    EXPECT_TRUE(view.isLevelMenuShown());
    // The test expects the menu layer to show only in compress mode, and not to come back open
    // after a switch to convert and back.
    model.setMode(AppMode::convert);
    EXPECT_FALSE(view.isLevelMenuShown());
    model.setMode(AppMode::compress);
    EXPECT_FALSE(view.isLevelMenuShown()) << "switching back reopened the menu";
}

}  // namespace
}  // namespace brimvaler
