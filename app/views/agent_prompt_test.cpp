/*
 * Tests the tool path's textual cleaning, the prompt's framing and AgentPromptState's timing. The
 * fixture lays out a real bin/ and libexec tree in a temporary folder and drives timers with a
 * manual clock, whose advance fires the timers that come due, so each test can step through hover
 * delays and the Copied time to the hundredth of a second.
 */
#include "app/views/agent_prompt.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

#include <filesystem>
#include <functional>
#include <vector>

#include "tests/app_support/manual_view_clock.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

TEST(AgentPromptTest, TheToolLiesBesideTheProgramFolderCleanedAsText) {
    struct Case {
        const char* folder;
        const char* path;
    };
    // The cases cover a plain folder, one with a trailing slash and spaces, and one with ".." and
    // "." segments, which are folded as text without touching the disk.
    for (const Case& c : {Case{"/usr/bin", "/usr/libexec/brimvaler/brimvaler"},
                          Case{"/opt/My Apps \xc3\xa9t\xc3\xa9/bin/", "/opt/My Apps \xc3\xa9t\xc3\xa9/libexec/brimvaler/brimvaler"},
                          Case{"/home/a/../b/./bin", "/home/b/libexec/brimvaler/brimvaler"}}) {
        EXPECT_EQ(helperToolPath(QString::fromUtf8(c.folder)).toStdString(), c.path) << c.folder;
    }
}

TEST(AgentPromptTest, ThePromptQuotesThePathAndNamesTheTrash) {
    const QString path = QStringLiteral("/opt/My Apps \u00e9/libexec/brimvaler/brimvaler");
    const QString prompt = agentPrompt(path);
    // 534 is the fixed text's byte count; the path's bytes are counted separately, so a path with
    // multi-byte characters still matches.
    EXPECT_EQ(prompt.toUtf8().size(), 534 + path.toUtf8().size());
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("Use Brimvaler to make images, PDFs, videos and documents smaller.")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("full path:\n\n\"") + path + QStringLiteral("\"\n\n- Read its --help")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n- Originals go to the Trash.\n")));
    EXPECT_TRUE(prompt.endsWith(QStringLiteral("- More than 50 files needs --yes. Ask me first.")));
}

// The tool as an installation lays it out: bin/ beside libexec/brimvaler/brimvaler.
class AgentPromptStateTest : public ::testing::Test {
protected:
    // The tool is written and made executable before setProgramFolder, because that call runs the
    // check; with the order swapped toolAvailable would start false.
    AgentPromptStateTest() {
        std::filesystem::create_directories(tool.parent_path());
        std::filesystem::create_directories(dir / "Brim Apps \u00f8/bin");
        testing_support::writeFile(tool, "#!/bin/sh\n");
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
        state.setClock(clock);
        state.setProgramFolder(QString::fromStdString((dir / "Brim Apps \u00f8/bin").string()));
    }

    QString toolPath() const { return QString::fromStdString(tool.string()); }

    testing_support::TempDir dir;
    // Declared after dir, so dir exists when this path is built from it; state is declared last
    // and first checks the running program's own folder.
    std::filesystem::path tool = dir / "Brim Apps \u00f8/libexec/brimvaler/brimvaler";
    std::shared_ptr<testing_support::ManualViewClock> clock =
        std::make_shared<testing_support::ManualViewClock>();
    AgentPromptState state;
};

TEST_F(AgentPromptStateTest, TheButtonIsOfferedOnlyWhileAnExecutableToolIsThere) {
    EXPECT_TRUE(state.toolAvailable());
    struct Case {
        const char* what;
        std::function<void()> make;
        bool available;
    };
    // The cases run in order and build on each other: "gone" removes the empty folder that "a
    // folder" left in the tool's place.
    const std::vector<Case> cases{
        {"not executable", [&] { std::filesystem::permissions(tool, std::filesystem::perms::owner_read); },
         false},
        {"executable again", [&] { std::filesystem::permissions(tool, std::filesystem::perms::owner_all); },
         true},
        {"a folder",
         [&] {
             std::filesystem::remove(tool);
             std::filesystem::create_directory(tool);
         },
         false},
        {"gone", [&] { std::filesystem::remove(tool); }, false},
    };
    for (const Case& c : cases) {
        c.make();
        state.refresh();
        EXPECT_EQ(state.toolAvailable(), c.available) << c.what;
    }
    // With the tool gone, copyPrompt must neither write the clipboard nor set the mark.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    state.copyPrompt();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "kept") << "a prompt for a missing tool";
    EXPECT_FALSE(state.justCopied());
    // Setting the folder checks at once, without a refresh call.
    state.setProgramFolder(QStringLiteral("/nonexistent/bin"));
    EXPECT_FALSE(state.toolAvailable());
}

TEST_F(AgentPromptStateTest, ACopyReplacesEverythingTheClipboardHeld) {
    // setMimeData takes ownership of this object, so it is not deleted here.
    auto* held = new QMimeData;
    held->setHtml(QStringLiteral("<b>old</b>"));
    held->setData(QStringLiteral("application/x-other"), "bytes");
    QGuiApplication::clipboard()->setMimeData(held);

    state.copyPrompt();
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->text(), agentPrompt(toolPath()));
    EXPECT_FALSE(now->hasHtml());
    EXPECT_FALSE(now->hasFormat(QStringLiteral("application/x-other")));
}

TEST_F(AgentPromptStateTest, TheCardShowsAfterTheRestAndAQuickPassShowsNothing) {
    // A 0.39 s rest, then leaving, cancels the reveal; a full second later the card is still
    // hidden.
    state.hover(true);
    clock->advance(0.39);
    state.hover(false);
    clock->advance(1);
    EXPECT_FALSE(state.showsCard());

    state.hover(true);
    clock->advance(0.39);
    EXPECT_FALSE(state.showsCard());
    // 0.39 + 0.01 reaches the 0.4 s delay, so the reveal fires.
    clock->advance(0.01);
    EXPECT_TRUE(state.showsCard());
    EXPECT_EQ(state.cardTitle().toStdString(), "Copy Agent Prompt");
    state.hover(false);
    EXPECT_FALSE(state.showsCard());
}

TEST_F(AgentPromptStateTest, AfterAClickLeavingHidesTheCardAndTheMarkLastsItsTime) {
    state.hover(true);
    // The click cancels the reveal started just before, which pendingCount confirms at the end;
    // the card shows because the click itself sets it.
    state.copyPrompt();
    EXPECT_TRUE(state.showsCard());
    EXPECT_TRUE(state.justCopied());
    EXPECT_EQ(state.cardTitle().toStdString(), "Copied");
    clock->advance(0.5);
    state.hover(false);
    EXPECT_FALSE(state.showsCard());
    EXPECT_TRUE(state.justCopied());
    // The copy came at 0, so the mark lasts to 1.5: at 0.5 + 0.99 = 1.49 it holds, and 0.01 later
    // it clears.
    clock->advance(0.99);
    EXPECT_TRUE(state.justCopied());
    clock->advance(0.01);
    EXPECT_FALSE(state.justCopied());
    EXPECT_EQ(clock->pendingCount(), 0) << "the cancelled reveal never fires";
}

TEST_F(AgentPromptStateTest, ANewClickStartsTheCopiedTimeAfreshAndTheCardStaysWhileThePointerIs) {
    state.hover(true);
    clock->advance(0.4);
    // Clicks at 0.4 and 1.4 would end at 1.9 and 2.9; still holding at 2.89 proves the first timer
    // was dropped.
    state.copyPrompt();
    clock->advance(1);
    state.copyPrompt();
    clock->advance(1.49);
    EXPECT_TRUE(state.justCopied()) << "the first click's reset was dropped";
    clock->advance(0.01);
    EXPECT_FALSE(state.justCopied());
    // The timer clears only the mark, so the card stays up with its plain title while the pointer
    // is over it.
    EXPECT_TRUE(state.showsCard());
    EXPECT_EQ(state.cardTitle().toStdString(), "Copy Agent Prompt");
}

TEST_F(AgentPromptStateTest, AClickWithoutThePointerShowsTheCardUntilThePointerComesAndGoes) {
    // With no hover, the click alone shows the card, and it stays after the mark clears; only a
    // later leave hides it.
    state.copyPrompt();
    clock->advance(5);
    EXPECT_TRUE(state.showsCard());
    state.hover(true);
    clock->advance(1);
    EXPECT_TRUE(state.showsCard());
    state.hover(false);
    EXPECT_FALSE(state.showsCard());
    EXPECT_EQ(state.accessibleName().toStdString(), "Copy Agent Prompt");
    EXPECT_EQ(state.accessibleDescription().toStdString(),
              "Send this prompt to your AI agent so it can use Brimvaler.");
}

}  // namespace
}  // namespace brimvaler
