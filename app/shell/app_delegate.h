#pragma once

// The application's delegate: it runs the launch steps (the shared open panel, the menu-bar item,
// the request listener), receives files opened with the application and requests from the file
// manager, holds those that arrive before the window model or the main window is ready and hands
// them over in arrival order once they are. GUI thread only.

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/requests/finder_requests.h"
#include "app/shell/shell_model.h"
#include "engine/vocabulary/export_format.h"

namespace brimvaler {

class StatusItemController;

class AppDelegate final : public QObject {
    Q_OBJECT
public:
    using Path = std::filesystem::path;
    using OpenHandler = std::function<void(const std::vector<Path>& urls)>;

    // What the delegate needs of the rest of the application; each one left empty does nothing.
    struct Neighbours {
        // The pending requests of the request folder. Production: FinderRequests::takePending.
        std::function<std::vector<FinderRequests::Request>()> takePending;
        // Makes the menu-bar item with its two callbacks, or none where there is no tray.
        std::function<std::unique_ptr<StatusItemController>(OpenHandler onDrop,
                                                            std::function<void()> onOpenWindow)>
            makeStatusItem;
    };

    explicit AppDelegate(Neighbours neighbours = {}, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Launch, before the windows: the one place where the shared open panel is made.
    void willFinishLaunching();
    // Launch, after it: the menu-bar item, and the requests already waiting.
    void didFinishLaunching();

    // Files opened with the application, dropped on the menu-bar item, or sent by a compress
    // request: only absolute paths are kept; handed to onOpen, which brings the main window
    // forward, or held until it is set.
    void open(const std::vector<Path>& urls);
    void showMainWindow();
    // Takes the waiting requests and obeys them in order.
    void drainFinderRequests();

    // The main window's content was shown with this model: opened files go to it (those held
    // first), and held exports start.
    void connectModel(ShellModel& model);

    void setOnOpen(OpenHandler onOpen);
    void setModel(ShellModel* model);
    void setOpenMainWindow(std::function<void()> openMainWindow) {
        openMainWindow_ = std::move(openMainWindow);
    }
    // Told, once the window is forward, that handed-over files are about to reach a mode, so that
    // the window shows where they arrive.
    void setRevealArrival(std::function<void(AppMode mode)> revealArrival) {
        revealArrival_ = std::move(revealArrival);
    }

    ShellModel* model() const { return model_; }
    StatusItemController* statusItem() const { return statusItem_.get(); }
    const std::vector<std::vector<Path>>& pendingOpenRequests() const { return pendingOpenRequests_; }
    const std::vector<std::pair<zorvane::ExportFormat, std::vector<Path>>>& pendingExports() const {
        return pendingExports_;
    }

private:
    void connectStatusItem();

    Neighbours neighbours_;
    OpenHandler onOpen_;
    std::vector<std::vector<Path>> pendingOpenRequests_;
    std::vector<std::pair<zorvane::ExportFormat, std::vector<Path>>> pendingExports_;
    std::function<void()> openMainWindow_;
    std::function<void(AppMode mode)> revealArrival_;
    QPointer<ShellModel> model_;
    std::unique_ptr<StatusItemController> statusItem_;
};

}  // namespace brimvaler
