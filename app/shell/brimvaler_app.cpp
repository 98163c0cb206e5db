#include "app/shell/brimvaler_app.h"

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QEvent>
#include <QQmlEngine>
#include <QQuickView>
#include <QThread>

#include "app/model/application_id.h"
#include "app/shell/desktop_appearance.h"
#include "app/shell/desktop_services.h"
#include "app/views/palette.h"
#include "app/views/qml_engine_setup.h"
#include "engine/files/file_collector.h"
#include "engine/service/standard_compression_service.h"

Q_IMPORT_QML_PLUGIN(Brimvaler_ViewsPlugin)

namespace brimvaler {

BrimvalerApp::BrimvalerApp(ServiceFactory makeCompressionService, std::shared_ptr<Settings> settings,
                           QObject* parent)
    : QObject(parent),
      makeService_(std::move(makeCompressionService)),
      settings_(std::move(settings)),
      engine_(std::make_unique<QQmlEngine>()) {
    addViewsImportPath(*engine_);
}

BrimvalerApp::~BrimvalerApp() {
    delete mainWindow_.data();
}

std::shared_ptr<CompressionServicing> BrimvalerApp::makeCompressionService() {
    return std::make_shared<EngineCompressionService>(zorvane::makeStandardCompressionService(true));
}

CompressionModel& BrimvalerApp::model() {
    if (!model_) model_ = makeModel();
    return *model_;
}

std::unique_ptr<CompressionModel> BrimvalerApp::makeModel() {
    if (QThread::currentThread() != thread()) qFatal("The window model is made on the GUI thread");
    const auto collect = [](const std::vector<CompressionModel::Path>& urls) {
        return zorvane::FileCollector::collect(urls, zorvane::FileCollector::Mode::compress);
    };
    return std::make_unique<CompressionModel>(makeService_(), collect, &revealFilesInFinder, settings_);
}

QQuickWindow* BrimvalerApp::openWindow(const QString& id) {
    if (id != QLatin1String("main")) return nullptr;
    if (!mainWindow_) mainWindow_ = makeMainWindow();
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
    return mainWindow_;
}

QQuickWindow* BrimvalerApp::mainWindow() const {
    return mainWindow_;
}

QQuickView* BrimvalerApp::makeMainWindow() {
    auto* view = new QQuickView(engine_.get(), nullptr);
    view->setTitle(tr("Brimvaler"));
    view->setColor(Palette::shared().paper());
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    view->setInitialProperties({{QStringLiteral("model"), QVariant::fromValue(&model())}});
    view->setSource(QUrl(QStringLiteral("qrc:/qt/qml/Brimvaler/Views/ContentView.qml")));
    if (view->status() == QQuickView::Error) {
        for (const auto& error : view->errors()) qCritical("%s", qPrintable(error.toString()));
    }
    view->resize(mainWindowWidth, mainWindowHeight);
    connect(&Palette::shared(), &Palette::changed, view,
            [view] { view->setColor(Palette::shared().paper()); });
    // A closed window goes; opening it again makes a new one over the same model.
    view->installEventFilter(this);
    return view;
}

bool BrimvalerApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched == mainWindow_) mainWindow_->deleteLater();
    return QObject::eventFilter(watched, event);
}

int BrimvalerApp::main(int argc, char** argv) {
    QApplication::setApplicationName(QStringLiteral("brimvaler"));
    QApplication::setApplicationDisplayName(QStringLiteral("Brimvaler"));
    QApplication::setDesktopFileName(QString::fromLatin1(applicationId));
    QApplication application(argc, argv);
    DesktopAppearance appearance;
    BrimvalerApp app;
    app.openWindow(QStringLiteral("main"));
    return QApplication::exec();
}

}  // namespace brimvaler
