// The delegate: opened files and requests held until the model and the window are there, then
// handed over in arrival order; exports and the main window; the menu-bar item's model.

#include "app/shell/app_delegate.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFileDialog>
#include <QMenu>
#include <QTest>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "app/shell/status_item_controller.h"
#include "app/views/file_picker.h"
#include "tests/app_support/manual_view_clock.h"

namespace brimvaler {
namespace {

using shell_testing::FakeShellModel;
using Request = FinderRequests::Request;
using Calls = std::vector<std::string>;
using zorvane::ExportFormat;

// takePending hands out the front list of waiting on each call and an empty list once waiting is
// empty. A later drain therefore sees only what was pushed after the earlier one.
class AppDelegateTest : public ::testing::Test {
protected:
    AppDelegateTest() {
        neighbours.takePending = [this] {
            std::vector<Request> next;
            if (!waiting.empty()) {
                next = std::move(waiting.front());
                waiting.pop_front();
            }
            return next;
        };
    }

    // The delegate copies neighbours at this point, so makeStatusItem must be set before make() is
    // called. The window callback writes "open window" into the model's call log, which lets tests
    // check the order of window and model calls.
    AppDelegate& make() {
        delegate = std::make_unique<AppDelegate>(neighbours);
        delegate->setOpenMainWindow([this] { model.calls.push_back("open window"); });
        return *delegate;
    }

    // What each drain takes, one list per drain.
    std::deque<std::vector<Request>> waiting;
    AppDelegate::Neighbours neighbours;
    FakeShellModel model;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, RequestsAndOpensBeforeTheWindowAreAddedInArrivalOrderOneCallEach) {
    waiting.push_back({Request::compress({"/r/one.png"}), Request::compress({"/r/two.png", "/r/three.png"})});
    // didFinishLaunching takes both waiting requests between the first and second open, so four
    // lists are held: a.png, one.png, two.png with three.png, then b.png. relative.png is dropped,
    // and the relative-only list is never held.
    AppDelegate& app = make();
    app.willFinishLaunching();
    app.open({"/opened/a.png"});
    app.didFinishLaunching();
    app.open({"relative.png", "/opened/b.png"});
    app.open({"relative-only.png"});
    EXPECT_TRUE(model.calls.empty());
    ASSERT_EQ(app.pendingOpenRequests().size(), 4u);

    app.connectModel(model);
    // Each held list turns into one setMode and one compress call. No "open window" appears,
    // because setOnOpen replays through the handler directly and not through open()'s window
    // branch.
    EXPECT_EQ(model.calls,
              (Calls{"setMode compress", "compress /opened/a.png", "setMode compress", "compress /r/one.png",
                     "setMode compress", "compress /r/two.png /r/three.png", "setMode compress",
                     "compress /opened/b.png"}));
    EXPECT_TRUE(app.pendingOpenRequests().empty());

    // Shown again: the same model, a new handler, nothing held to repeat; files handed over now
    // bring the window forward.
    model.calls.clear();
    // A fresh handler finds the queue already empty and replays nothing. open() now takes the
    // direct branch, so the window call comes after the files.
    app.connectModel(model);
    app.open({"/later.png"});
    EXPECT_EQ(model.calls, (Calls{"setMode compress", "compress /later.png", "open window"}));
}

TEST_F(AppDelegateTest, TheOpenPanelIsMadeOnceWhileLaunchingAndNotShown) {
    AppDelegate& app = make();
    app.willFinishLaunching();
    QFileDialog* panel = FilePicker::panel();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(panel->windowTitle().toStdString(), "Choose files to compress");
    // A second launch step must return the same panel pointer, which shows that the panel is made
    // only once.
    app.willFinishLaunching();
    EXPECT_EQ(FilePicker::panel(), panel) << "made again";
}

TEST_F(AppDelegateTest, AHeldExportStartsWhenTheModelComesAndOpensNoWindow) {
    waiting.push_back({Request::exportFiles(ExportFormat::png, {"/a.heic"}),
                       Request::exportFiles(ExportFormat::mp4, {"/b.gif"})});
    AppDelegate& app = make();
    app.didFinishLaunching();
    EXPECT_TRUE(model.calls.empty());
    // With no model yet, both exports are held with their formats. connectModel starts them in
    // order through setModel, without opening any window.
    ASSERT_EQ(app.pendingExports().size(), 2u);

    app.connectModel(model);
    EXPECT_EQ(model.calls, (Calls{"export png /a.heic", "export mp4 /b.gif"}));
    EXPECT_TRUE(app.pendingExports().empty());
}

TEST_F(AppDelegateTest, WhileRunningAnExportOpensTheMainWindowFirstAndACompressRequestAfterItsFiles) {
    AppDelegate& app = make();
    app.didFinishLaunching();
    app.connectModel(model);
    waiting.push_back({Request::exportFiles(ExportFormat::jpeg, {"/x.png"}), Request::compress({"/y.png"})});
    // With the model present, an export opens the window before it starts. A compress request goes
    // through open(), which calls the handler first and opens the window after.
    app.drainFinderRequests();
    EXPECT_EQ(model.calls, (Calls{"open window", "export jpeg /x.png", "setMode compress", "compress /y.png",
                                  "open window"}));

    // No requests: nothing happens.
    model.calls.clear();
    // waiting is empty by now, so takePending returns nothing and no call is logged.
    app.drainFinderRequests();
    EXPECT_TRUE(model.calls.empty());
}

// The window, once forward, shows where handed-over files arrive: the mode is named before an
// export makes its rows, and after compressed files start their collection.
TEST_F(AppDelegateTest, HandedOverFilesAreShownInTheModeTheyReach) {
    AppDelegate& app = make();
    // The reveal callback logs to the same list, so its place between the window call and the
    // model calls is checked: before the export, after the compressed files.
    app.setRevealArrival([this](AppMode mode) {
        model.calls.push_back(mode == AppMode::convert ? "reveal convert" : "reveal compress");
    });
    app.didFinishLaunching();
    app.connectModel(model);
    waiting.push_back({Request::exportFiles(ExportFormat::jpeg, {"/x.png"}), Request::compress({"/y.png"})});
    app.drainFinderRequests();
    app.open({"/z.png"});
    EXPECT_EQ(model.calls, (Calls{"open window", "reveal convert", "export jpeg /x.png", "setMode compress",
                                  "compress /y.png", "open window", "reveal compress", "setMode compress",
                                  "compress /z.png", "open window", "reveal compress"}));
}

TEST_F(AppDelegateTest, TheMenuBarItemGetsTheModelWhicheverComesFirstAndOpensWhatTheDelegateOpens) {
    // Runs twice. When the model comes after launch, setModel gives it to the item. When it comes
    // before, didFinishLaunching's connectStatusItem does.
    for (const bool modelFirst : {false, true}) {
        StatusItemController* made = nullptr;
        // Set before make(), since the delegate copies its neighbours when it is made.
        neighbours.makeStatusItem = [&](AppDelegate::OpenHandler onDrop, std::function<void()> onOpenWindow) {
            auto item = std::make_unique<StatusItemController>(
                std::make_unique<shell_testing::RecordingSink>(std::make_shared<std::vector<StatusFace>>()),
                std::make_shared<testing_support::ManualViewClock>(),
                StatusItemController::Callbacks{std::move(onDrop), std::move(onOpenWindow), {}});
            made = item.get();
            return item;
        };
        model.calls.clear();
        AppDelegate& app = make();
        if (modelFirst) app.connectModel(model);
        app.didFinishLaunching();
        ASSERT_EQ(app.statusItem(), made);
        if (!modelFirst) {
            EXPECT_EQ(made->model(), nullptr);
            app.connectModel(model);
        }
        EXPECT_EQ(made->model(), &model) << modelFirst;

        // The item must turn busy within 20 seconds through observeModel alone. The flag is reset
        // afterwards so the next round starts idle.
        model.set(model.working, true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return made->isBusy(); }, 20000))
            << "the item does not follow the model";
        model.set(model.working, false);

        // The menu's "Open Brimvaler" shows the main window.
        model.calls.clear();
        // The menu's first action is expected to reach onOpenWindow, which calls showMainWindow
        // through the delegate's weak pointer.
        made->menu().actions().front()->trigger();
        EXPECT_EQ(model.calls, Calls{"open window"});
    }
}

}  // namespace
}  // namespace brimvaler
