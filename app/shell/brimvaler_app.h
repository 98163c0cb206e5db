#pragma once

// The application: makes the compression service and the one window model, and shows the main
// window. The model is made once, on first use, and outlives the window: closing the window and
// opening it again shows the same rows.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include "app/model/compression_model.h"
#include "app/model/compression_servicing.h"
#include "app/model/settings.h"

class QQmlEngine;
class QQuickView;
class QQuickWindow;

namespace brimvaler {

class BrimvalerApp final : public QObject {
    Q_OBJECT
public:
    using ServiceFactory = std::function<std::shared_ptr<CompressionServicing>()>;

    static constexpr int mainWindowWidth = 480;
    static constexpr int mainWindowHeight = 560;

    explicit BrimvalerApp(ServiceFactory makeCompressionService = &BrimvalerApp::makeCompressionService,
                          std::shared_ptr<Settings> settings = Settings::standard(),
                          QObject* parent = nullptr);
    ~BrimvalerApp() override;

    // The engine's standard service, committing its replacements.
    static std::shared_ptr<CompressionServicing> makeCompressionService();

    // The one window model, made on first use; GUI thread only.
    CompressionModel& model();
    // Shows the window with this id, making it when it is closed, bringing it forward when open.
    // "main" is the main window; any other id shows nothing.
    QQuickWindow* openWindow(const QString& id);
    // The main window while it is open.
    QQuickWindow* mainWindow() const;

    // The process: the application's main loop with the main window shown.
    static int main(int argc, char** argv);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::unique_ptr<CompressionModel> makeModel();
    QQuickView* makeMainWindow();

    ServiceFactory makeService_;
    std::shared_ptr<Settings> settings_;
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<CompressionModel> model_;
    QPointer<QQuickView> mainWindow_;
};

}  // namespace brimvaler
