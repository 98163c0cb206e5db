#pragma once

// The application: makes the compression service and the one window model, shows the main window,
// and carries the delegate (opened files, requests, the menu-bar item) and the quit controller. The
// model is made once, on first use, and outlives the window: closing the window and opening it
// again shows the same rows. Closing the last window asks the quit controller to quit.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "app/model/compression_model.h"
#include "app/model/compression_servicing.h"
#include "app/model/settings.h"
#include "app/shell/app_delegate.h"
#include "app/shell/quit_controller.h"
#include "app/shell/window_activation.h"
#include "app/views/app_commands.h"
#include "app/views/file_manager_integration.h"

class QIcon;
class QQmlEngine;
class QQuickView;
class QQuickWindow;
class QKeyEvent;

namespace brimvaler {

class ContentViewState;
class LauncherEntry;
class ShellModel;

// The application's icon, the one the desktop entry names.
QIcon applicationIcon();

class BrimvalerApp final : public QObject {
    Q_OBJECT
public:
    using ServiceFactory = std::function<std::shared_ptr<CompressionServicing>()>;

    static constexpr int mainWindowWidth = 480;
    static constexpr int mainWindowHeight = 560;

    // The delegate's and the quit controller's neighbours; the quit controller's model, window
    // check and window opener are always this application's. The window reads the file manager's
    // menu through the integration (by default the installed module's). The About window reads
    // its licence files from the folder given (by default the build's resources).
    struct Shell {
        AppDelegate::Neighbours delegate;
        QuitController::Neighbours quit;
        std::shared_ptr<FileManagerIntegration> fileManagerIntegration;
        QString acknowledgementsRoot;
    };

    explicit BrimvalerApp(ServiceFactory makeCompressionService = &BrimvalerApp::makeCompressionService,
                          std::shared_ptr<Settings> settings = Settings::standard(), Shell shell = {},
                          QObject* parent = nullptr);
    ~BrimvalerApp() override;

    // The engine's standard service, committing its replacements.
    static std::shared_ptr<CompressionServicing> makeCompressionService();

    // The one window model, made on first use; GUI thread only.
    CompressionModel& model();
    // Shows the window with this id, making it when it is closed, bringing it forward (restored,
    // raised and focused) when open. "main" is the main window, "about" the About window; any
    // other id shows nothing.
    QQuickWindow* openWindow(const QString& id);
    // The desktop's token for the next bringing forward: a second start's, handed over the bus.
    void setActivationToken(ActivationToken token) { activationToken_ = std::move(token); }
    // The main window while it is open.
    QQuickWindow* mainWindow() const;
    // The About window while it is open.
    QQuickWindow* aboutWindow() const;
    // Some window of the application is shown.
    bool hasVisibleWindow() const;
    // The commands of the menu and the keys.
    AppCommands& commands() { return *commands_; }
    // A command of the menu or its key.
    void run(AppCommands::Command command);

    AppDelegate& delegate() { return *delegate_; }
    QuitController& quitController() { return *quit_; }

    // The launch: the delegate's early steps, the files the program was started with, the main
    // window, then the delegate's later steps.
    void launch(const std::vector<std::filesystem::path>& openedFiles);

    // The process: one instance per session (a second start hands its files to the first), the
    // application's main loop with the main window shown.
    static int main(int argc, char** argv);

signals:
    // The last window of the application was closed.
    void lastWindowClosed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // How long after a clear the views have let go of the rows' memory.
    static constexpr int releaseDelay = 1000;

    std::unique_ptr<CompressionModel> makeModel();
    // After a clear: the renderer's caches and the allocator's free pages go back.
    void releaseMemory();
    QQuickView* makeMainWindow();
    QQuickView* makeAboutWindow();
    // A window of the application, a main or an About window, made over the engine.
    QQuickView* makeWindow(const QString& title, const QString& source, const QVariantMap& properties);
    // The main window's content is shown: the delegate gets the model and the window opener.
    void connectDelegate();
    // The view state of the main window's content while the window is open.
    ContentViewState* mainContentState() const;
    // The window a command came from, for the boxes it opens: the focused window of the
    // application, else the main window; none when neither is open.
    QWindow* commandWindow() const;
    // Ctrl+1, Ctrl+2, Ctrl+O and Ctrl+Q pressed in a window of the application; false for any other key.
    bool runCommand(const QKeyEvent& key);

    ServiceFactory makeService_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<FileManagerIntegration> fileManagerIntegration_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<CompressionModel> model_;
    std::unique_ptr<ShellModel> shellModel_;
    QString acknowledgementsRoot_;
    std::unique_ptr<AppCommands> commands_;
    QPointer<QQuickView> mainWindow_;
    QPointer<QQuickView> aboutWindow_;
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<QuitController> quit_;
    std::unique_ptr<LauncherEntry> launcher_;
    ActivationToken activationToken_;
};

}  // namespace brimvaler
