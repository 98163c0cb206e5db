// Every road out of the application, with a fake model: at once when idle, the question while it
// works, and the waits for commits and reverts before the end.

#include "app/shell/quit_controller.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "app/shell/quit_signal_watcher.h"
#include "app/shell/shell_test_support.h"
#include "engine/files/scratch_directory.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using shell_testing::FakeShellModel;
using Calls = std::vector<std::string>;
using Answer = QuitController::Answer;
using Reply = QuitController::Reply;

using testing_support::waitFor;

// Fixture whose fake neighbours read its fields when they are called, not when make() runs,
// because each lambda captures this; a test may change windowShown, answer or duringQuestion after
// make() and the controller sees the new value.
class QuitControllerTest : public ::testing::Test {
protected:
    // A controller whose every outside step lands in model.calls.
    QuitController& make(bool modelExists = true) {
        // Every outside step the controller takes goes through these callbacks, so the test sees
        // each one as an entry in model.calls or in a fixture field.
        QuitController::Neighbours neighbours;
        // A null model stands for the start of the application, before any model is made; the idle
        // and signal tests cover quitting from there.
        neighbours.model = [this, modelExists]() -> ShellModel* { return modelExists ? &model : nullptr; };
        // Records the question and an "ask" call, then runs duringQuestion while the question
        // counts as open, so a test can call back into the controller from inside it before the
        // fixture's answer is returned.
        neighbours.ask = [this](const QuitController::Question& question) {
            asked.push_back(question);
            model.calls.push_back("ask");
            if (duringQuestion) duringQuestion();
            return answer;
        };
        // Read on each call, so one controller can be checked with the window both shown and
        // hidden.
        neighbours.hasVisibleMainWindow = [this] { return windowShown; };
        neighbours.openMainWindow = [this] { model.calls.push_back("open window"); };
        // With fakeCommitWait off, waitForCommits keeps the value Neighbours starts with; the
        // commit test relies on that to wait on real scratch folders.
        if (fakeCommitWait) {
            // Returns at once and only keeps the limit it was given; the stop test expects that
            // limit to be ten seconds.
            neighbours.waitForCommits = [this](std::chrono::steady_clock::duration limit) {
                waitLimit = limit;
            };
        }
        // Terminating only records a call, so the test process goes on and terminated() can look
        // for it.
        neighbours.terminate = [this] { model.calls.push_back("terminate"); };
        // The controller reads this clock and never the real one, so the revert test passes its
        // deadline by moving now forward instead of sleeping.
        neighbours.now = [this] { return now; };
        // Each make() destroys the previous controller; the returned reference holds only until
        // the next make() or the end of the test.
        quit = std::make_unique<QuitController>(std::move(neighbours));
        return *quit;
    }
    // The install step only records itself, so its place against "ask", the stops and "terminate"
    // shows in model.calls.
    std::function<void()> installStep() {
        return [this] { model.calls.push_back("install"); };
    }
    // True once "terminate" appears anywhere in model.calls, whatever came before it.
    bool terminated() const {
        return std::find(model.calls.begin(), model.calls.end(), "terminate") != model.calls.end();
    }

    FakeShellModel model;
    Answer answer = Answer::keepWorking;
    bool windowShown = true;
    bool fakeCommitWait = true;
    std::optional<std::chrono::steady_clock::duration> waitLimit;
    // Starts one hour past the steady clock's epoch; tests add to it to reach the revert deadline.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::vector<QuitController::Question> asked;
    std::function<void()> duringQuestion;
    std::unique_ptr<QuitController> quit;
};

// With no work running, the quit needs no question: the install step runs, the controller
// terminates, and the reply is now, with or without a model.
TEST_F(QuitControllerTest, IdleQuitsAtOnceAlsoBeforeTheModelExists) {
    for (const bool modelExists : {false, true}) {
        model.calls.clear();
        EXPECT_EQ(make(modelExists).requestQuit(installStep()), Reply::now);
        EXPECT_EQ(model.calls, (Calls{"install", "terminate"})) << modelExists;
        EXPECT_EQ(quit->phase(), QuitController::Phase::quitting);
    }
}

// The wording depends on onlyConvert: true names conversion, false names compression; the stop
// button and the informative text are the same in both cases.
TEST_F(QuitControllerTest, TheQuestionNamesTheWorkThatRuns) {
    const struct {
        bool onlyConvert;
        const char* message;
        const char* keep;
    } cases[] = {
        {true, "Conversion is still running", "Keep Converting"},
        {false, "Compression is still running", "Keep Compressing"},
    };
    for (const auto& c : cases) {
        asked.clear();
        model.working = true;
        model.onlyConvert = c.onlyConvert;
        // The default answer is keepWorking, so the quit is cancelled after the question is asked.
        EXPECT_EQ(make().requestQuit(), Reply::cancel);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].message.toStdString(), c.message);
        EXPECT_EQ(asked[0].keepButton.toStdString(), c.keep);
        EXPECT_EQ(asked[0].stopButton.toStdString(), "Stop and Quit");
        EXPECT_EQ(asked[0].informativeText.toStdString(),
                  "If you quit now, files that aren't finished yet stay as they were.");

        // makeAlert turns the question into a message box; its default button is Stop and Quit, so
        // pressing Return quits.
        const QuitController::Alert alert = QuitController::makeAlert(asked[0]);
        EXPECT_EQ(alert.box->text(), asked[0].message);
        EXPECT_EQ(alert.box->informativeText(), asked[0].informativeText);
        EXPECT_EQ(alert.stop->text(), asked[0].stopButton);
        EXPECT_EQ(alert.keep->text(), asked[0].keepButton);
        EXPECT_EQ(alert.box->defaultButton(), alert.stop);
    }
}

// Keeping on cancels the quit and leaves the controller running; the install step passed in is
// never run, and the main window opens only when none is shown.
TEST_F(QuitControllerTest, KeepingOnShowsTheMainWindowOnlyWhenNoneIsShownAndDropsTheInstallStep) {
    model.working = true;
    for (const bool shown : {true, false}) {
        windowShown = shown;
        model.calls.clear();
        EXPECT_EQ(make().requestQuit(installStep()), Reply::cancel);
        EXPECT_EQ(model.calls, shown ? Calls{"ask"} : (Calls{"ask", "open window"}));
        EXPECT_EQ(quit->phase(), QuitController::Phase::running);
        // The next quit asks again.
        EXPECT_EQ(quit->requestQuit(), Reply::cancel);
    }
    EXPECT_FALSE(terminated());

    // Ctrl+Q again while the question is open neither asks twice nor decides.
    windowShown = true;
    model.calls.clear();
    // The inner request comes while the outer question is open; it must return cancel at once
    // without asking again.
    duringQuestion = [&] { EXPECT_EQ(quit->requestQuit(), Reply::cancel); };
    EXPECT_EQ(quit->requestQuit(), Reply::cancel);
    // Only one "ask" shows that the re-entrant request neither opened a second question nor
    // decided anything.
    EXPECT_EQ(model.calls, Calls{"ask"});
}

// Stop and Quit stops compression first, then conversion, and replies later; the install step
// waits until the work has ended and runs just before terminate.
TEST_F(QuitControllerTest, StopAndQuitStopsBothModesWaitsAndRunsTheInstallStepLast) {
    model.working = true;
    answer = Answer::stopAndQuit;
    QuitController& controller = make();
    EXPECT_EQ(controller.requestQuit(installStep()), Reply::later);
    EXPECT_EQ(model.calls, (Calls{"ask", "stop compress", "stop convert"}))
        << "the step ran before the answer";
    // A quit asked for again meanwhile neither asks nor stops again.
    EXPECT_EQ(controller.requestQuit(), Reply::later);

    // The stop and the wait happen after requestQuit returns, so the test waits until terminate is
    // called.
    ASSERT_TRUE(waitFor([&] { return terminated(); }));
    EXPECT_EQ(model.calls, (Calls{"ask", "stop compress", "stop convert", "install", "terminate"}));
    // The fake commit wait records the limit handed to it: ten seconds.
    EXPECT_EQ(waitLimit, std::chrono::steady_clock::duration(std::chrono::seconds(10)));
}

// A quit that follows Stop and Quit removes scratch folders that are idle, but keeps the process
// alive while a folder is committing, until that folder ends its commit.
TEST_F(QuitControllerTest, AQuitEndsOnlyAfterTheCommittingFolderHasCommitted) {
    // Must be set before make(), which reads it when the neighbours are built.
    fakeCommitWait = false;  // the engine's own registry
    testing_support::TempDir dir;
    zorvane::ScratchDirectory committing(dir / "a.png", zorvane::ScratchDirectory::Use::compression);
    zorvane::ScratchDirectory idle(dir / "b.png", zorvane::ScratchDirectory::Use::compression);
    // Only this folder is committing; the other stays idle and may be removed at once.
    ASSERT_TRUE(committing.beginCommitting());

    model.working = true;
    answer = Answer::stopAndQuit;
    EXPECT_EQ(make().requestQuit(), Reply::later);
    // The sweep takes the idle folder at once and leaves the committing one.
    ASSERT_TRUE(waitFor([&] { return !std::filesystem::exists(idle.url()); }));
    EXPECT_TRUE(std::filesystem::exists(committing.url()));
    EXPECT_FALSE(terminated());

    // Ending the commit is the only thing the quit still waits for, so termination must follow.
    committing.endCommitting();
    EXPECT_TRUE(waitFor([&] { return terminated(); }));
}

// A revert under way holds the quit in waitingForReverts, whether or not work was running, and the
// controller polls the model until the revert ends or ten seconds pass on the fake clock.
TEST_F(QuitControllerTest, ARevertUnderWayKeepsTheProcessUntilItEndsOrTheTimeIsUp) {
    for (const bool working : {false, true}) {
        model.calls.clear();
        model.working = working;
        model.reverting = true;
        answer = Answer::stopAndQuit;
        EXPECT_EQ(make().requestQuit(), Reply::later);
        ASSERT_TRUE(waitFor([&] { return quit->phase() == QuitController::Phase::waitingForReverts; }));
        // Two more reads of the revert flag than before show the controller keeps polling while it
        // waits, rather than checking once.
        const int polls = model.revertReads;
        ASSERT_TRUE(waitFor([&] { return model.revertReads > polls + 1; })) << "no poll";
        EXPECT_FALSE(terminated()) << working;
        model.reverting = false;
        EXPECT_TRUE(waitFor([&] { return terminated(); })) << working;
    }

    // answer is still stopAndQuit from the loop, but with no work running there is no question to
    // ask.
    model.calls.clear();
    model.working = false;
    model.reverting = true;
    EXPECT_EQ(make().requestQuit(), Reply::later);
    ASSERT_TRUE(waitFor([&] { return quit->phase() == QuitController::Phase::waitingForReverts; }));
    // From one hour to one hour plus 9.999 s the deadline has not come, so the polls continue
    // without terminating.
    now += std::chrono::milliseconds(9999);
    const int polls = model.revertReads;
    ASSERT_TRUE(waitFor([&] { return model.revertReads > polls + 1; })) << "no poll";
    EXPECT_FALSE(terminated());
    // One more millisecond makes exactly 10 s since the quit began, and the controller gives up on
    // the revert and terminates.
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(waitFor([&] { return terminated(); })) << "a revert that never ends holds the quit past 10 s";
}

// SIGTERM reaches the controller through QuitSignalWatcher on the GUI thread and calls
// stopAndQuit, which stops both kinds of work with no question; no install step was passed, so
// none runs.
TEST_F(QuitControllerTest, ATerminationSignalTakesTheStopRoadWithoutAQuestion) {
    model.working = true;
    QuitController& controller = make();
    QuitSignalWatcher watcher([&](int signal) {
        model.calls.push_back(signal == SIGTERM ? "SIGTERM" : "other signal");
        controller.stopAndQuit();
    });
    // The signal is sent to this test process; the watcher's handler sends it on so the controller
    // receives it instead of the default action.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return terminated(); }));
    EXPECT_EQ(model.calls, (Calls{"SIGTERM", "stop compress", "stop convert", "terminate"}));

    // Before the model exists it ends at once.
    model.calls.clear();
    // With no model there is nothing to stop, so the controller terminates at once.
    make(false).stopAndQuit();
    EXPECT_EQ(model.calls, Calls{"terminate"});
}

// endSession(true) may ask: when idle it agrees at once, and when working it asks and, with the
// default keepWorking answer, refuses; endSession(false) may not ask, so it stops the work,
// terminates and agrees.
TEST_F(QuitControllerTest, TheSessionsEndAsksOnlyWhenItMayAndWaitsForTheWork) {
    EXPECT_TRUE(make().endSession(true)) << "idle: nothing to wait for";
    EXPECT_TRUE(model.calls.empty());

    model.working = true;
    EXPECT_FALSE(make().endSession(true));
    EXPECT_EQ(model.calls, Calls{"ask"});

    model.calls.clear();
    EXPECT_TRUE(make().endSession(false));
    EXPECT_EQ(model.calls, (Calls{"stop compress", "stop convert", "terminate"}));
}

}  // namespace
}  // namespace brimvaler
