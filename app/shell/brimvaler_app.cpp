#include "app/shell/brimvaler_app.h"

#include <malloc.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QDBusConnection>
#include <QEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSessionManager>
#include <QThread>
#include <QTimer>

#include "app/model/application_id.h"
#include "app/requests/finder_requests.h"
#include "app/shell/application_bus.h"
#include "app/shell/desktop_appearance.h"
#include "app/shell/desktop_services.h"
#include "app/shell/launcher_entry.h"
#include "app/shell/process_memory.h"
#include "app/shell/quit_signal_watcher.h"
#include "app/shell/shell_model.h"
#include "app/shell/status_item_controller.h"
#include "app/shell/tray_icon.h"
#include "app/updates/updater.h"
#include "app/views/about_view.h"
#include "app/views/content_view_state.h"
#include "app/views/palette.h"
#include "app/views/qml_engine_setup.h"
#include "engine/files/file_collector.h"
#include "engine/files/scratch_directory.h"
#include "engine/service/standard_compression_service.h"

Q_IMPORT_QML_PLUGIN(Brimvaler_ViewsPlugin)

namespace brimvaler {

QIcon applicationIcon() {
    return QIcon(QStringLiteral(":/brimvaler/com.quendalworks.brimvaler.svg"));
}

BrimvalerApp::BrimvalerApp(ServiceFactory makeCompressionService, std::shared_ptr<Settings> settings,
                           Shell shell, QObject* parent)
    : QObject(parent),
      makeService_(std::move(makeCompressionService)),
      settings_(std::move(settings)),
      fileManagerIntegration_(shell.fileManagerIntegration ? std::move(shell.fileManagerIntegration)
                                                           : std::make_shared<FileManagerIntegration>()),
      engine_(std::make_unique<QQmlEngine>()),
      acknowledgementsRoot_(std::move(shell.acknowledgementsRoot)),
      commands_(std::make_unique<AppCommands>([this](AppCommands::Command command) { run(command); },
                                              Updater::shared().controller().hasUpdateChannel())),
      delegate_(std::make_unique<AppDelegate>(std::move(shell.delegate))) {
    addViewsImportPath(*engine_);
    QuitController::Neighbours quit = std::move(shell.quit);
    quit.model = [this] { return delegate_->model(); };
    quit.hasVisibleMainWindow = [this] { return mainWindow_ && mainWindow_->isVisible(); };
    quit.openMainWindow = [this] { openWindow(QStringLiteral("main")); };
    quit.alertParent = [this]() -> QWindow* { return mainWindow(); };
    quit_ = std::make_unique<QuitController>(std::move(quit));
    connect(this, &BrimvalerApp::lastWindowClosed, this, [this] { quit_->requestQuit(); });
    // The update chip's restart goes through the same quit question as any other quit.
    Updater::shared().delegate().setQuitRequest(
        [app = QPointer<BrimvalerApp>(this)](std::function<void()> step) {
            if (app) app->quit_->requestQuit(std::move(step));
        });
}

BrimvalerApp::~BrimvalerApp() {
    delete aboutWindow_.data();
    delete mainWindow_.data();
}

std::shared_ptr<CompressionServicing> BrimvalerApp::makeCompressionService() {
    return std::make_shared<EngineCompressionService>(zorvane::makeStandardCompressionService(true));
}

CompressionModel& BrimvalerApp::model() {
    if (!model_) {
        model_ = makeModel();
        shellModel_ = std::make_unique<CompressionShellModel>(*model_);
        connect(model_.get(), &CompressionModel::cleared, this, &BrimvalerApp::releaseMemory);
    }
    return *model_;
}

void BrimvalerApp::releaseMemory() {
    // Once the list has let go of its rows, the script heap collects their delegates' leftovers
    // and the renderer drops what it kept for them; a thousand rows leave their memory scattered
    // over the allocator's arenas, whose free pages then go back to the system.
    QTimer::singleShot(releaseDelay, this, [this] {
        engine_->collectGarbage();
        if (mainWindow_) mainWindow_->releaseResources();
        QTimer::singleShot(releaseDelay, this, [] { ::malloc_trim(0); });
    });
}

std::unique_ptr<CompressionModel> BrimvalerApp::makeModel() {
    if (QThread::currentThread() != thread()) qFatal("The window model is made on the GUI thread");
    const auto collect = [](const std::vector<CompressionModel::Path>& urls) {
        return zorvane::FileCollector::collect(urls, zorvane::FileCollector::Mode::compress);
    };
    return std::make_unique<CompressionModel>(makeService_(), collect, &revealFilesInFinder, settings_);
}

QQuickWindow* BrimvalerApp::openWindow(const QString& id) {
    if (id == QLatin1String("about")) {
        if (!aboutWindow_) aboutWindow_ = makeAboutWindow();
        bringForward(*aboutWindow_, std::exchange(activationToken_, {}));
        return aboutWindow_;
    }
    if (id != QLatin1String("main")) return nullptr;
    if (!mainWindow_) mainWindow_ = makeMainWindow();
    bringForward(*mainWindow_, std::exchange(activationToken_, {}));
    connectDelegate();
    return mainWindow_;
}

QQuickWindow* BrimvalerApp::mainWindow() const {
    return mainWindow_;
}

ContentViewState* BrimvalerApp::mainContentState() const {
    return mainWindow_
               ? mainWindow_->contentItem()->findChild<ContentViewState*>(QStringLiteral("contentViewState"))
               : nullptr;
}

QQuickWindow* BrimvalerApp::aboutWindow() const {
    return aboutWindow_;
}

bool BrimvalerApp::hasVisibleWindow() const {
    return (mainWindow_ && mainWindow_->isVisible()) || (aboutWindow_ && aboutWindow_->isVisible());
}

void BrimvalerApp::connectDelegate() {
    model();
    delegate_->setOpenMainWindow([this] { openWindow(QStringLiteral("main")); });
    delegate_->setRevealArrival([this](AppMode mode) {
        if (ContentViewState* state = mainContentState()) state->revealNextArrival(mode);
    });
    delegate_->connectModel(*shellModel_);
    // The dock's progress, with or without a tray.
    if (!launcher_) {
        launcher_ = std::make_unique<LauncherEntry>(QDBusConnection::sessionBus());
        launcher_->setModel(shellModel_.get());
    }
}

QQuickView* BrimvalerApp::makeWindow(const QString& title, const QString& source,
                                     const QVariantMap& properties) {
    auto* view = new QQuickView(engine_.get(), nullptr);
    view->setTitle(title);
    view->setColor(Palette::shared().paper());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setInitialProperties(properties);
    view->setSource(QUrl(source));
    if (view->status() == QQuickView::Error) {
        for (const auto& error : view->errors()) qCritical("%s", qPrintable(error.toString()));
    }
    connect(&Palette::shared(), &Palette::changed, view,
            [view] { view->setColor(Palette::shared().paper()); });
    // The application's commands, and a closed window goes: opening it again makes a new one.
    view->installEventFilter(this);
    return view;
}

QQuickView* BrimvalerApp::makeMainWindow() {
    QQuickView* view = makeWindow(
        tr("Brimvaler"), QStringLiteral("qrc:/qt/qml/Brimvaler/Views/ContentView.qml"),
        {{QStringLiteral("model"), QVariant::fromValue(&model())},
         {QStringLiteral("fileManagerIntegration"), QVariant::fromValue(fileManagerIntegration_.get())},
         {QStringLiteral("settings"), QVariant::fromValue(settings_.get())},
         {QStringLiteral("commands"), QVariant::fromValue(commands_.get())}});
    view->resize(mainWindowWidth, mainWindowHeight);
    // What the views make over several frames (the list's rows) is made in this window's spare
    // time, whichever window the engine met first.
    engine_->setIncubationController(view->incubationController());
    return view;
}

QQuickView* BrimvalerApp::makeAboutWindow() {
    QQuickView* view =
        makeWindow(AboutTexts::windowTitle(), QStringLiteral("qrc:/qt/qml/Brimvaler/Views/AboutView.qml"),
                   {{QStringLiteral("settings"), QVariant::fromValue(settings_.get())},
                    {QStringLiteral("resourceRoot"), acknowledgementsRoot_}});
    // Its content has one size, and so has the window: the desktop keeps it to the size hints,
    // and the content keeps its size whatever the window is given.
    view->setResizeMode(QQuickView::SizeViewToRootObject);
    const QSize size(AboutViewState::windowWidth, AboutViewState::windowHeight);
    view->setMinimumSize(size);
    view->setMaximumSize(size);
    // A window of one size offers no maximize.
    view->setFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    view->resize(size);
    if (const QScreen* screen = view->screen()) {
        const QRect area = screen->availableGeometry();
        view->setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    return view;
}

void BrimvalerApp::run(AppCommands::Command command) {
    switch (command) {
        case AppCommands::Command::about:
            openWindow(QStringLiteral("about"));
            break;
        case AppCommands::Command::enableFileManagerExtension:
            fileManagerIntegration_->openSettings(commandWindow());
            break;
        // The mode commands switch the model's mode only: they open nothing and stop nothing.
        case AppCommands::Command::compress:
            model().setMode(AppMode::compress);
            break;
        case AppCommands::Command::convert:
            model().setMode(AppMode::convert);
            break;
        case AppCommands::Command::quit:
            quit_->requestQuit();
            break;
    }
}

QWindow* BrimvalerApp::commandWindow() const {
    QWindow* focused = QGuiApplication::focusWindow();
    if (focused && (focused == mainWindow_ || focused == aboutWindow_)) return focused;
    return mainWindow_;
}

bool BrimvalerApp::runCommand(const QKeyEvent& key) {
    // The keypad's digits count as the digits.
    const QKeySequence pressed(QKeyCombination(key.modifiers() & ~Qt::KeypadModifier, Qt::Key(key.key())));
    if (const auto command = AppCommands::commandForKey(pressed)) {
        run(*command);
    } else if (pressed == QKeySequence(Qt::CTRL | Qt::Key_O)) {
        // The same panel as a click on the empty window, in the current mode.
        if (ContentViewState* state = mainContentState()) state->choose();
    } else {
        return false;
    }
    return true;
}

bool BrimvalerApp::eventFilter(QObject* watched, QEvent* event) {
    // Key presses reach a window's filters before its items, so the commands work whichever item
    // has the focus.
    const bool isOurs = watched && (watched == mainWindow_ || watched == aboutWindow_);
    if (event->type() == QEvent::KeyPress && isOurs && runCommand(*static_cast<QKeyEvent*>(event))) {
        return true;
    }
    // About closes as a panel does: Escape, or the desktop's close key.
    if (event->type() == QEvent::KeyPress && aboutWindow_ && watched == aboutWindow_) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) ||
            key->matches(QKeySequence::Close) ||
            (key->key() == Qt::Key_W && key->modifiers() == Qt::ControlModifier)) {
            aboutWindow_->close();
            return true;
        }
    }
    if (event->type() == QEvent::Close && isOurs) {
        watched->deleteLater();
        // Once the close has gone through: was it the last window?
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!hasVisibleWindow()) emit lastWindowClosed();
            },
            Qt::QueuedConnection);
    }
    return QObject::eventFilter(watched, event);
}

void BrimvalerApp::launch(const std::vector<std::filesystem::path>& openedFiles) {
    delegate_->willFinishLaunching();
    delegate_->open(openedFiles);
    openWindow(QStringLiteral("main"));
    delegate_->didFinishLaunching();
}

namespace {

// The program's file arguments, absolute against the current folder.
std::vector<std::filesystem::path> fileArguments() {
    std::vector<std::filesystem::path> files;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const std::string argument = arguments[i].toStdString();
        if (argument.empty()) continue;
        std::error_code error;
        const std::filesystem::path absolute = std::filesystem::absolute(argument, error);
        if (!error) files.push_back(absolute);
    }
    return files;
}

}  // namespace

int BrimvalerApp::main(int argc, char** argv) {
    keepLargeBuffersReturnable();
    QApplication::setApplicationName(QStringLiteral("brimvaler"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brimvaler"));
    QApplication::setDesktopFileName(QString::fromLatin1(applicationId));
    // Read before the application object uses it up: a second start hands it over.
    const ActivationToken activationToken = startActivationToken();
    QApplication application(argc, argv);
    QApplication::setWindowIcon(applicationIcon());
    // Closing the last window asks the quit controller instead.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const std::vector<std::filesystem::path> openedFiles = fileArguments();

    QuitController* quit = nullptr;
    Shell shell;
    shell.delegate.takePending = [] { return FinderRequests::takePending(); };
    shell.delegate.makeStatusItem =
        [&quit](AppDelegate::OpenHandler onDrop,
                std::function<void()> onOpenWindow) -> std::unique_ptr<StatusItemController> {
        auto tray = TrayIcon::makeIfAvailable();
        if (!tray) return nullptr;
        return std::make_unique<StatusItemController>(
            std::move(tray), ViewClock::standard(),
            StatusItemController::Callbacks{std::move(onDrop), std::move(onOpenWindow), [&quit] {
                                                if (quit) quit->requestQuit();
                                            }});
    };
    BrimvalerApp app(&BrimvalerApp::makeCompressionService, Settings::standard(), std::move(shell));
    quit = &app.quitController();
    AppDelegate& delegate = app.delegate();

    ApplicationBus bus(QDBusConnection::sessionBus());
    const ApplicationBus::Claim claim = bus.start({
        [&app, &delegate](const std::vector<std::filesystem::path>& paths, const ActivationToken& token) {
            app.setActivationToken(token);
            delegate.open(paths);
        },
        [&app, &delegate](const ActivationToken& token) {
            app.setActivationToken(token);
            delegate.showMainWindow();
        },
        [&delegate] { delegate.drainFinderRequests(); },
    });
    if (claim == ApplicationBus::Claim::alreadyRuns) {
        if (ApplicationBus::forward(QDBusConnection::sessionBus(), openedFiles, activationToken)) return 0;
        qCritical("Brimvaler already runs, but did not take the files.");
        return 1;
    }

    DesktopAppearance appearance;
    connect(&application, &QGuiApplication::commitDataRequest, &app, [quit](QSessionManager& session) {
        const bool mayAsk = session.allowsInteraction();
        if (!quit->endSession(mayAsk)) session.cancel();
        if (mayAsk) session.release();
    });
    // Whatever road the quit took, no scratch folder outlives the process; a committing one is
    // never taken.
    connect(&application, &QCoreApplication::aboutToQuit, &app,
            [] { zorvane::ScratchDirectory::discardAll(); });
    QuitSignalWatcher signalWatcher([quit](int) { quit->stopAndQuit(); });

    app.launch(openedFiles);
    return QApplication::exec();
}

}  // namespace brimvaler
