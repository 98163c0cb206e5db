// The installed module as the file manager loads it: the menu it builds for fake items.

#include <gtest/gtest.h>

#include "file-manager-extension/loaded_module.h"
#include "tests/support/test_support.h"

namespace brimvaler_extension_testing {
namespace {

// Loads the built module afresh for each call and returns "no provider" when it offers none, so a
// failed load shows up as a mismatched string rather than a crash. Otherwise the file items for a
// selection of these URIs are rendered by Menu::outline, which the expected strings show as one
// line per item (its name, then its label), with submenu entries indented two spaces.
std::string outlineFor(const std::vector<std::string>& uris) {
    LoadedModule module(testing_support::builtFile(BRIMVALER_NAUTILUS_MODULE).c_str());
    if (!module.provider()) return "no provider";
    Selection selection(uris);
    Menu menu(nautilus_menu_provider_get_file_items(module.provider(), selection.list()));
    return menu.outline();
}

// Both names count as JPEG whatever the case of their extension, and the Convert submenu leaves
// out the kind the files already are.
TEST(NautilusModule, AJpegSelectionOffersCompressTheStillTargetsButJpeg) {
    EXPECT_EQ(outlineFor({"file:///pictures/a.jpg", "file:///pictures/B.JPEG"}),
              "Brimvaler::Compress Compress with Brimvaler\n"
              "Brimvaler::Convert Convert with Brimvaler\n"
              "  Brimvaler::Convert::PNG PNG\n"
              "  Brimvaler::Convert::HEIC HEIC\n"
              "  Brimvaler::Convert::WebP WebP\n");
}

TEST(NautilusModule, AGifSelectionOffersTheMovingTargets) {
    EXPECT_EQ(outlineFor({"file:///pictures/a.gif"}),
              "Brimvaler::Compress Compress with Brimvaler\n"
              "Brimvaler::Convert Convert with Brimvaler\n"
              "  Brimvaler::Convert::APNG APNG\n"
              "  Brimvaler::Convert::WebP WebP\n"
              "  Brimvaler::Convert::MP4 MP4\n");
}

TEST(NautilusModule, VideosOfferExtractionAndFoldersCompressOnly) {
    EXPECT_EQ(outlineFor({"file:///v/a.mp4", "file:///v/b.mov"}),
              "Brimvaler::Compress Compress with Brimvaler\n"
              "Brimvaler::ExtractAudio Extract Audio with Brimvaler\n");
    // A folder joined to a video drops Extract Audio, leaving Compress as the only item.
    EXPECT_EQ(outlineFor({"file:///v/", "file:///v/a.mp4"}), "Brimvaler::Compress Compress with Brimvaler\n");
}

// Compressing a kind the engine never compresses could only fail: it is not offered.
TEST(NautilusModule, LosslessAudioAndOtherKindsTheEngineOnlyConvertsOfferNoCompression) {
    // Lossless audio has M4A as its only conversion target.
    EXPECT_EQ(outlineFor({"file:///music/a.flac", "file:///music/b.wav"}),
              "Brimvaler::Convert Convert with Brimvaler\n"
              "  Brimvaler::Convert::M4A M4A\n");
    EXPECT_EQ(outlineFor({"file:///pictures/a.avif"}),
              "Brimvaler::Convert Convert with Brimvaler\n"
              "  Brimvaler::Convert::JPEG JPEG\n"
              "  Brimvaler::Convert::PNG PNG\n"
              "  Brimvaler::Convert::HEIC HEIC\n"
              "  Brimvaler::Convert::WebP WebP\n");
    // A name of no known kind may hold anything: the engine reads what it holds.
    EXPECT_EQ(outlineFor({"file:///docs/notes.txt"}), "Brimvaler::Compress Compress with Brimvaler\n");
    // A name without an extension counts as compressible, so beside lossless audio the selection
    // gets Compress and no Convert.
    EXPECT_EQ(outlineFor({"file:///pictures/photo", "file:///music/a.flac"}),
              "Brimvaler::Compress Compress with Brimvaler\n");
    // Beside something it compresses, the selection is compressed: that file gets its result.
    EXPECT_EQ(outlineFor({"file:///music/a.flac", "file:///docs/b.pdf"}),
              "Brimvaler::Compress Compress with Brimvaler\n");
}

TEST(NautilusModule, OneItemThatIsNoLocalFileRemovesTheWholeMenu) {
    EXPECT_EQ(outlineFor({"file:///pictures/a.jpg", "trash:///b.jpg"}), "");
    EXPECT_EQ(outlineFor({"sftp://host/a.jpg"}), "");
    EXPECT_EQ(outlineFor({}), "");
}

// Only file items are built: the background of a folder gets a null list.
TEST(NautilusModule, TheBackgroundOfAFolderGetsNoItems) {
    LoadedModule module(testing_support::builtFile(BRIMVALER_NAUTILUS_MODULE).c_str());
    ASSERT_TRUE(module.provider());
    Selection folder({"file:///pictures/"});
    EXPECT_EQ(nautilus_menu_provider_get_background_items(module.provider(), folder.at(0)), nullptr);
}

}  // namespace
}  // namespace brimvaler_extension_testing
