// The module's items started: a build of the module whose helper is a stand-in that records the
// arguments it was started with.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "file-manager-extension/loaded_module.h"
#include "tests/support/test_support.h"

namespace brimvaler_extension_testing {
namespace {

// Runs the menu items of a module build that records the helper's arguments into a file, then
// reads that file back.
class NautilusActivation : public ::testing::Test {
protected:
    // The stand-in's arguments, one a line, once it has written them; empty after the wait.
    std::string recorded(std::chrono::milliseconds wait) const {
        // Polls every 20 ms. It returns the file's contents as soon as the file opens, and an
        // empty string if it never appears before the deadline.
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(record);
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "";
    }

    // Members are declared in this order so that record is built from dir. The environment
    // variable is set before the module and its provider exist.
    testing_support::TempDir dir;
    std::filesystem::path record = dir / "arguments";
    testing_support::ScopedEnvVar recordVariable{"BRIMVALER_TEST_RECORD", record.string()};
    // LoadedModule opens the library only once per process, so every test in the fixture shares
    // the first load.
    LoadedModule module{testing_support::builtFile(BRIMVALER_NAUTILUS_RECORDING_MODULE).c_str()};
};

TEST_F(NautilusActivation, AnOfferedTargetStartsTheHelperWithItsKeyAndThePaths) {
    ASSERT_TRUE(module.provider());
    Selection selection({"file:///abs/a.jpg"});
    Menu menu(nautilus_menu_provider_get_file_items(module.provider(), selection.list()));
    nautilus_menu_item_activate(menu.item("Brimvaler::Convert::WebP"));
    // The record lists the mode, the export key, "--", and then one local path per line.
    EXPECT_EQ(recorded(std::chrono::seconds(20)), "export\nexportWebP\n--\n/abs/a.jpg\n");
}

TEST_F(NautilusActivation, CompressHandsOverFoldersAndFilesInOrder) {
    ASSERT_TRUE(module.provider());
    // The folder, an escaped name and a file of no known kind are all handed to the compress
    // action.
    Selection selection({"file:///f/", "file:///a%20b.png", "file:///c.txt"});
    Menu menu(nautilus_menu_provider_get_file_items(module.provider(), selection.list()));
    nautilus_menu_item_activate(menu.item("Brimvaler::Compress"));
    // Paths arrive in selection order. The folder loses its trailing slash, and %20 is decoded.
    EXPECT_EQ(recorded(std::chrono::seconds(20)), "compress\n--\n/f\n/a b.png\n/c.txt\n");
}

TEST_F(NautilusActivation, ExtractAudioUsesItsOwnKey) {
    ASSERT_TRUE(module.provider());
    Selection selection({"file:///v/a.mov"});
    Menu menu(nautilus_menu_provider_get_file_items(module.provider(), selection.list()));
    nautilus_menu_item_activate(menu.item("Brimvaler::ExtractAudio"));
    EXPECT_EQ(recorded(std::chrono::seconds(20)), "export\nextractAudio\n--\n/v/a.mov\n");
}

TEST_F(NautilusActivation, ATargetNoLongerOfferedStartsNothing) {
    ASSERT_TRUE(module.provider());
    Selection selection({"file:///abs/a.jpg"});
    Menu menu(nautilus_menu_provider_get_file_items(module.provider(), selection.list()));
    // Renamed meanwhile: WebP is what it is now.
    fake_file_info_set_uri(selection.at(0), "file:///abs/a.webp");
    // a.webp offers only JPEG, PNG and HEIC, so activating WebP starts nothing. The item is
    // checked against the item's current name, not the name the menu was built from.
    nautilus_menu_item_activate(menu.item("Brimvaler::Convert::WebP"));
    // The short wait is there because an absent record can only be confirmed by waiting out the
    // full time.
    EXPECT_EQ(recorded(std::chrono::seconds(2)), "");
    // The same item once the name offers it again.
    fake_file_info_set_uri(selection.at(0), "file:///abs/a.png");
    // The menu item is unchanged, but a.png offers WebP again, so the helper now gets the new
    // path.
    nautilus_menu_item_activate(menu.item("Brimvaler::Convert::WebP"));
    EXPECT_EQ(recorded(std::chrono::seconds(20)), "export\nexportWebP\n--\n/abs/a.png\n");
}

}  // namespace
}  // namespace brimvaler_extension_testing
