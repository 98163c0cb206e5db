// The mode picker's words, dots, hover and title opacities.

#include <gtest/gtest.h>

#include <tuple>

#include "app/views/mode_picker.h"

namespace brimvaler {
namespace {

TEST(ModePickerTest, HelpTextsNameTheMenuCommandsShortcuts) {
    EXPECT_EQ(ModePickerState::helpText(AppMode::compress).toStdString(), "Compress (Ctrl+1)");
    EXPECT_EQ(ModePickerState::helpText(AppMode::convert).toStdString(), "Convert (Ctrl+2)");
}

TEST(ModePickerTest, OnlyTheUnselectedWorkingModeShowsADot) {
    // mode, compress working, convert working -> dot on compress, dot on convert
    const std::tuple<AppMode, bool, bool, bool, bool> cases[] = {
        {AppMode::compress, false, true, false, true},  {AppMode::convert, false, true, false, false},
        {AppMode::convert, true, true, true, false},    {AppMode::compress, true, true, false, true},
        {AppMode::compress, true, false, false, false},
    };
    for (const auto& [mode, compressWorking, convertWorking, compressDot, convertDot] : cases) {
        ModePickerState picker;
        picker.setMode(mode);
        picker.setIsCompressWorking(compressWorking);
        picker.setIsConvertWorking(convertWorking);
        EXPECT_EQ(picker.showsDot(AppMode::compress), compressDot);
        EXPECT_EQ(picker.showsDot(AppMode::convert), convertDot);
    }
}

TEST(ModePickerTest, ALateLeaveOfOneTitleKeepsTheHoverOfTheOther) {
    ModePickerState picker;
    picker.pointerEntered(static_cast<int>(AppMode::compress));
    picker.pointerEntered(static_cast<int>(AppMode::convert));
    picker.pointerLeft(static_cast<int>(AppMode::compress));
    EXPECT_EQ(picker.hovered(), AppMode::convert);
    picker.pointerLeft(static_cast<int>(AppMode::convert));
    EXPECT_EQ(picker.hovered(), std::nullopt);
}

TEST(ModePickerTest, TitlesAreBrightestSelectedThenHovered) {
    ModePickerState picker;
    picker.setMode(AppMode::compress);
    EXPECT_EQ(picker.foregroundOpacity(AppMode::compress), 0.95);
    EXPECT_EQ(picker.foregroundOpacity(AppMode::convert), 0.52);
    picker.pointerEntered(static_cast<int>(AppMode::convert));
    EXPECT_EQ(picker.foregroundOpacity(AppMode::convert), 0.78);
    picker.pointerEntered(static_cast<int>(AppMode::compress));
    EXPECT_EQ(picker.foregroundOpacity(AppMode::compress), 0.95);
}

TEST(ModePickerTest, AButtonFollowsItsPicker) {
    ModePickerState picker;
    ModeButtonState button;
    button.setPicker(&picker);
    button.setModeIndex(static_cast<int>(AppMode::convert));
    int changes = 0;
    QObject::connect(&button, &ModeButtonState::changed, [&] { ++changes; });
    EXPECT_FALSE(button.isSelected());
    picker.setMode(AppMode::convert);
    EXPECT_TRUE(button.isSelected());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(button.title().toStdString(), "Convert");
}

}  // namespace
}  // namespace brimvaler
