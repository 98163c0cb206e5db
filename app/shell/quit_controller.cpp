/*
 * Routes each way of quitting through one phase machine: running, waitingForCommits,
 * waitingForReverts, quitting. With no work it runs the pending install step and terminates at
 * once. While the model works it asks through the injected ask function and then either cancels or
 * stops both modes. Stopping waits for scratch commits on a detached task, then polls reverts on
 * the GUI thread every 20 ms, with both waits bounded by one deadline before quitNow. endSession
 * blocks in a local event loop until phaseChanged reports quitting.
 */
#include "app/shell/quit_controller.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include "app/model/gui_thread.h"
#include "app/shell/shell_model.h"
#include "engine/files/scratch_directory.h"
#include "platform/runtime/task.h"

namespace brimvaler {

namespace {

QuitController::Answer askWithAlert(const QuitController::Question& question, QWindow* parent) {
    QuitController::Alert alert = QuitController::makeAlert(question, parent);
    // exec runs the box modally. Any close other than the Stop button, such as Escape (mapped to
    // keep) or closing the box, counts as keepWorking.
    alert.box->exec();
    return alert.box->clickedButton() == alert.stop ? QuitController::Answer::stopAndQuit
                                                    : QuitController::Answer::keepWorking;
}

// Every neighbour left empty gets its production form.
QuitController::Neighbours withDefaults(QuitController::Neighbours neighbours) {
    // A null model is read by requestQuit as no work, so the application quits without asking.
    if (!neighbours.model) neighbours.model = [] { return static_cast<ShellModel*>(nullptr); };
    if (!neighbours.ask) {
        // alertParent is called when the question is asked, not when the controller is built, so
        // the alert belongs to the window that exists at that moment.
        neighbours.ask = [parent = neighbours.alertParent](const QuitController::Question& question) {
            return askWithAlert(question, parent ? parent() : nullptr);
        };
    }
    if (!neighbours.hasVisibleMainWindow) neighbours.hasVisibleMainWindow = [] { return false; };
    if (!neighbours.openMainWindow) neighbours.openMainWindow = [] {};
    if (!neighbours.waitForCommits)
        neighbours.waitForCommits = &zorvane::ScratchDirectory::discardAllAfterCommits;
    if (!neighbours.terminate) neighbours.terminate = [] { QCoreApplication::quit(); };
    if (!neighbours.now) neighbours.now = &std::chrono::steady_clock::now;
    return neighbours;
}

}  // namespace

// The convert wording is used only when convert alone works. With both modes at work, the
// compression wording is used.
QuitController::Question QuitController::question(bool onlyConvertWorks) {
    Question question;
    question.message =
        onlyConvertWorks ? tr("Conversion is still running") : tr("Compression is still running");
    question.informativeText = tr("If you quit now, files that aren't finished yet stay as they were.");
    question.stopButton = tr("Stop and Quit");
    question.keepButton = onlyConvertWorks ? tr("Keep Converting") : tr("Keep Compressing");
    return question;
}

QuitController::Alert QuitController::makeAlert(const Question& question, QWindow* parent) {
    Alert alert;
    alert.box = std::make_unique<QMessageBox>();
    alert.box->setWindowIcon(QGuiApplication::windowIcon());
    if (parent) {
        // The main window is a Quick window, not a widget: the alert's own window names it.
        alert.box->setWindowModality(Qt::WindowModal);
        // Forces the native window to be created, so that windowHandle() is non-null and the
        // transient parent can be set.
        alert.box->winId();
        if (QWindow* own = alert.box->windowHandle()) own->setTransientParent(parent);
    }
    alert.box->setIcon(QMessageBox::Warning);
    alert.box->setWindowTitle(tr("Brimvaler"));
    alert.box->setText(question.message);
    alert.box->setInformativeText(question.informativeText);
    alert.stop = alert.box->addButton(question.stopButton, QMessageBox::AcceptRole);
    alert.keep = alert.box->addButton(question.keepButton, QMessageBox::RejectRole);
    // Enter picks Stop and Quit; Escape picks the keep button.
    alert.box->setDefaultButton(alert.stop);
    alert.box->setEscapeButton(alert.keep);
    return alert;
}

QuitController::QuitController(Neighbours neighbours, QObject* parent)
    : QObject(parent), neighbours_(withDefaults(std::move(neighbours))) {}

QuitController::~QuitController() = default;

// Returns now when termination has run, later while commits or reverts are still awaited, and
// cancel when no quit goes ahead.
QuitController::Reply QuitController::requestQuit(std::function<void()> installStep) {
    if (phase_ != Phase::running) {
        // A quit already goes ahead; the step runs with it.
        if (installStep) installStep_ = std::move(installStep);
        return phase_ == Phase::quitting ? Reply::now : Reply::later;
    }
    ShellModel* model = neighbours_.model();
    if (!model || !model->isWorking()) {
        installStep_ = std::move(installStep);
        if (model && model->isReverting()) {
            // A revert counts as no work, yet ending between its two moves would lose the file.
            stopAndWait(false);
            return Reply::later;
        }
        quitNow();
        return Reply::now;
    }

    // While the question is open it alone decides.
    if (asking_) return Reply::cancel;
    const Answer answer = ask(*model);
    // Another road (a signal) may have started the quit while the question was open.
    if (phase_ != Phase::running) {
        if (installStep) installStep_ = std::move(installStep);
        return phase_ == Phase::quitting ? Reply::now : Reply::later;
    }
    if (answer == Answer::stopAndQuit) {
        installStep_ = std::move(installStep);
        stopAndWait(true);
        return Reply::later;
    }
    // On keepWorking the installStep argument is simply dropped, and installStep_ is left
    // unchanged.
    if (!neighbours_.hasVisibleMainWindow()) neighbours_.openMainWindow();
    return Reply::cancel;
}

void QuitController::stopAndQuit() {
    if (phase_ != Phase::running) return;
    if (!neighbours_.model()) {
        quitNow();
        return;
    }
    stopAndWait(true);
}

bool QuitController::endSession(bool mayAsk) {
    if (phase_ == Phase::running) {
        ShellModel* model = neighbours_.model();
        const bool working = model && model->isWorking();
        // With no work and no revert, the session may end. No phase change is made here.
        if (!working && !(model && model->isReverting())) return true;
        if (working && mayAsk && !asking_ && ask(*model) == Answer::keepWorking && phase_ == Phase::running) {
            return false;
        }
        // Work is stopped only when it was running; a revert alone is only waited for.
        if (phase_ == Phase::running) stopAndWait(working);
    }
    // The session waits for this answer: the work's commits end first.
    if (phase_ != Phase::quitting) {
        // The nested loop keeps the GUI thread handling events, including the posted continuation
        // of the commit wait, until quitNow sets quitting.
        QEventLoop loop;
        connect(this, &QuitController::phaseChanged, &loop, [this, &loop] {
            if (phase_ == Phase::quitting) loop.quit();
        });
        loop.exec();
    }
    return true;
}

QuitController::Answer QuitController::ask(const ShellModel& model) {
    asking_ = true;
    const Answer answer = neighbours_.ask(question(model.isWorkingOnlyInConvert()));
    asking_ = false;
    return answer;
}

void QuitController::stopAndWait(bool stopWork) {
    // The phase changes before the work is stopped, so any request arriving meanwhile gets later
    // instead of starting a second quit.
    setPhase(Phase::waitingForCommits);
    if (stopWork) {
        if (ShellModel* model = neighbours_.model()) {
            model->stop(AppMode::compress);
            model->stop(AppMode::convert);
        }
    }
    // One limit for both waits: the commits, then the reverts.
    deadline_ = neighbours_.now() + waitLimit;
    // If the controller is destroyed while the task waits, the QPointer is null and the posted
    // callback does nothing.
    platform::Task::detached([wait = neighbours_.waitForCommits, self = QPointer(this)] {
        wait(waitLimit);
        postToGuiThread([self] {
            if (self) self->waitForReverts();
        });
    });
}

void QuitController::waitForReverts() {
    setPhase(Phase::waitingForReverts);
    ShellModel* model = neighbours_.model();
    // Polling continues only while a revert runs and the deadline has not passed. A null model
    // also quits at once.
    if (model && model->isReverting() && neighbours_.now() < deadline_) {
        QTimer::singleShot(revertPollInterval, this, &QuitController::waitForReverts);
        return;
    }
    quitNow();
}

void QuitController::quitNow() {
    setPhase(Phase::quitting);
    // The step is cleared before it runs, so it runs at most once.
    if (auto step = std::exchange(installStep_, {})) step();
    neighbours_.terminate();
}

void QuitController::setPhase(Phase phase) {
    // While reverts are polled, waitingForReverts is set again on each tick, but phaseChanged
    // fires only on the first.
    if (phase_ == phase) return;
    phase_ = phase;
    emit phaseChanged();
}

}  // namespace brimvaler
