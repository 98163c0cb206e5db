#pragma once

// The real main window as the program makes it: the application over a scripted compression
// service, the colour scheme chosen by the test, shown and rendered. Screens go to
// build/screens/NAME.png for a person to look at, and come back for pixel probes.

#include <QImage>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <filesystem>
#include <memory>
#include <vector>

#include "app/model/compression_model.h"
#include "app/shell/brimvaler_app.h"
#include "app/views/appearance.h"
#include "app/views/content_view_state.h"
#include "tests/app_support/screens.h"
#include "tests/app_support/scripted_compression_service.h"
#include "tests/support/test_support.h"

namespace testing_support {

// Waits until the window has drawn, then saves its screen as NAME.png and returns it.
QImage captureWindow(QQuickWindow& window, const QString& name);
// An item of the window by its object name, also one a repeater or a popup made; none when absent.
QQuickItem* findItem(QQuickWindow& window, const QString& objectName);

// Runs the script engine of the object's window as it may run at any moment, until what it frees
// is gone.
void collectScriptGarbage(QObject* object);

class MainWindowHarness {
public:
    // The window over the given service, or over one that cancels every file, with the shell's
    // neighbours given (by default the quit question is the real alert, a quit ends nothing, and
    // the file manager's menu is off). With files, the application is launched with them, as a start
    // from the file manager.
    explicit MainWindowHarness(brimvaler::ColorScheme scheme = brimvaler::ColorScheme::dark,
                               std::shared_ptr<ScriptedCompressionService> service = nullptr,
                               brimvaler::BrimvalerApp::Shell shell = {},
                               const std::vector<std::filesystem::path>& launchedWith = {});
    // Lets the service's held calls go and waits for the model's work to end.
    ~MainWindowHarness();

    brimvaler::BrimvalerApp& app() { return *app_; }
    brimvaler::CompressionModel& model() { return app_->model(); }
    ScriptedCompressionService& service() { return *service_; }
    brimvaler::Settings& settings() { return *settings_; }
    // The open main window, opened when it is not.
    QQuickWindow& window();
    brimvaler::ContentViewState& state();
    // An item of the window by its object name; fails the test when there is none.
    QQuickItem* item(const char* objectName);
    // The backdrop's driver (its motion: isSettled, isMorphing); fails the test when there is none.
    QObject* fieldDriver();
    // The centre of an item in window coordinates.
    QPointF centreOf(QQuickItem* item);
    // How often the application made its compression service.
    int servicesMade() const { return *servicesMade_; }

    // Waits until the window has drawn, then saves the screen as NAME.png and returns it.
    QImage capture(const QString& name);

private:
    TempDir dir_;
    std::shared_ptr<ScriptedCompressionService> service_;
    std::shared_ptr<int> servicesMade_ = std::make_shared<int>(0);
    std::shared_ptr<brimvaler::Settings> settings_;
    std::unique_ptr<brimvaler::BrimvalerApp> app_;
};

}  // namespace testing_support
