#pragma once

// Every quit of the application goes through here: the last window closing, "Quit Brimvaler"
// (Ctrl+Q), the session ending, a termination signal, and the update chip's install step. With no
// work it quits at once. While the model works it asks first; "Stop and Quit" stops compress, then
// convert, and quits once no scratch folder is being committed and no original is being put back,
// or after 10 seconds; the other answer keeps working and shows the main window if none is shown.
// The waits never block the GUI thread. GUI thread only.

#include <QCoreApplication>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QMessageBox;
class QPushButton;
class QWindow;

namespace brimvaler {

class ShellModel;

class QuitController final : public QObject {
    Q_OBJECT
public:
    enum class Reply { now, cancel, later };
    enum class Answer { stopAndQuit, keepWorking };
    enum class Phase { running, waitingForCommits, waitingForReverts, quitting };

    // The question while the model works.
    struct Question {
        QString message;
        QString informativeText;
        QString stopButton;
        QString keepButton;
        bool operator==(const Question&) const = default;
    };
    static Question question(bool onlyConvertWorks);

    // The alert that asks it.
    struct Alert {
        std::unique_ptr<QMessageBox> box;
        QPushButton* stop = nullptr;
        QPushButton* keep = nullptr;
    };
    // A child of the main window when there is one: it stays over it and goes with it.
    static Alert makeAlert(const Question& question, QWindow* parent = nullptr);

    struct Neighbours {
        // The window model once it exists, else null.
        std::function<ShellModel*()> model;
        // Asks the question. Production: the alert, run modally.
        std::function<Answer(const Question&)> ask;
        // A window of the application is shown that can become the main window.
        std::function<bool()> hasVisibleMainWindow;
        std::function<void()> openMainWindow;
        // The window the production alert belongs to, or null.
        std::function<QWindow*()> alertParent;
        // Sweeps idle scratch folders and waits while any is committing, up to the limit; runs on
        // a task. Production: ScratchDirectory::discardAllAfterCommits.
        std::function<void(std::chrono::steady_clock::duration limit)> waitForCommits;
        // Ends the application. Production: QCoreApplication::quit.
        std::function<void()> terminate;
        std::function<std::chrono::steady_clock::time_point()> now;
    };

    static constexpr std::chrono::seconds waitLimit{10};
    static constexpr std::chrono::milliseconds revertPollInterval{20};

    explicit QuitController(Neighbours neighbours, QObject* parent = nullptr);
    ~QuitController() override;

    // A quit asked for by the user. installStep, when given, runs once the quit goes ahead, just
    // before the application ends; it is dropped when the quit is cancelled.
    Reply requestQuit(std::function<void()> installStep = {});
    // A termination signal: nobody may be there to answer, so no question; work is stopped and
    // waited for as after "Stop and Quit".
    void stopAndQuit();
    // The desktop session is ending. Returns false when the user chose to keep working (the end
    // is to be cancelled); otherwise returns once the application is about to quit.
    bool endSession(bool mayAsk);

    Phase phase() const { return phase_; }

signals:
    void phaseChanged();

private:
    Answer ask(const ShellModel& model);
    // Stops the work when asked to, then waits for commits and reverts before quitting.
    void stopAndWait(bool stopWork);
    void waitForReverts();
    void quitNow();
    void setPhase(Phase phase);

    Neighbours neighbours_;
    Phase phase_ = Phase::running;
    bool asking_ = false;
    std::function<void()> installStep_;
    std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace brimvaler
