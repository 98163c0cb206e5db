/*
 * Routes files and file-manager requests to the window model and the main window, holding them in
 * two queues until their receiver exists. open() keeps only absolute paths and either hands them
 * to the open handler, then brings the window forward and reveals compress mode, or queues them.
 * setOnOpen and setModel each replay their queue in arrival order. The status item's callbacks and
 * the model handler capture QPointers, so once the delegate or the model is gone they do nothing.
 * connectStatusItem runs both at launch and in setModel, so the item gets the model whichever of
 * the two comes first.
 */
#include "app/shell/app_delegate.h"

#include "app/shell/status_item_controller.h"
#include "app/views/file_picker.h"

namespace brimvaler {

AppDelegate::AppDelegate(Neighbours neighbours, QObject* parent)
    : QObject(parent), neighbours_(std::move(neighbours)) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::willFinishLaunching() {
    // The shared open panel is made here, so the first click does not wait for it.
    FilePicker::prepareFilePicker();
}

void AppDelegate::didFinishLaunching() {
    if (neighbours_.makeStatusItem) {
        // The item's callbacks hold the delegate weakly.
        const QPointer<AppDelegate> self(this);
        statusItem_ = neighbours_.makeStatusItem(
            [self](const std::vector<Path>& urls) {
                if (self) self->open(urls);
            },
            [self] {
                if (self) self->showMainWindow();
            });
    }
    connectStatusItem();
    drainFinderRequests();
}

// Relative paths are dropped without notice: {"relative.png", "/b.png"} keeps only "/b.png". A
// list with no absolute path is not even held, so {"relative-only.png"} leaves nothing behind.
void AppDelegate::open(const std::vector<Path>& urls) {
    std::vector<Path> kept;
    for (const Path& url : urls) {
        if (url.is_absolute()) kept.push_back(url);
    }
    if (kept.empty()) return;
    if (onOpen_) {
        onOpen_(kept);
        // The user handed the files over: the window comes forward to show them.
        if (openMainWindow_) openMainWindow_();
        if (revealArrival_) revealArrival_(AppMode::compress);
    } else {
        pendingOpenRequests_.push_back(std::move(kept));
    }
}

void AppDelegate::showMainWindow() {
    // Showing the window also raises and activates it: the desktop has no application to activate.
    if (openMainWindow_) openMainWindow_();
}

void AppDelegate::drainFinderRequests() {
    if (!neighbours_.takePending) return;
    // Requests are obeyed in list order. A compress request goes through open(), so it joins the
    // same queue as opened files. An export that comes before any model is held together with its
    // format.
    for (FinderRequests::Request& request : neighbours_.takePending()) {
        if (request.kind == FinderRequests::Request::Kind::compress) {
            open(request.urls);
        } else if (model_) {
            if (openMainWindow_) openMainWindow_();
            if (revealArrival_) revealArrival_(AppMode::convert);
            model_->exportFiles(request.urls, request.format);
        } else {
            pendingExports_.emplace_back(request.format, std::move(request.urls));
        }
    }
}

void AppDelegate::connectModel(ShellModel& model) {
    const QPointer<ShellModel> target(&model);
    setOnOpen([target](const std::vector<Path>& urls) {
        if (!target) return;
        target->setMode(AppMode::compress);
        target->addFilesToCompress(urls);
    });
    setModel(&model);
}

void AppDelegate::setOnOpen(OpenHandler onOpen) {
    onOpen_ = std::move(onOpen);
    if (!onOpen_) return;
    // The queue is emptied before the replay, so a later setOnOpen, or a handler that calls open()
    // again, does not repeat files that were already handed over.
    const auto held = std::exchange(pendingOpenRequests_, {});
    for (const auto& urls : held) onOpen_(urls);
}

void AppDelegate::setModel(ShellModel* model) {
    model_ = model;
    connectStatusItem();
    if (!model_) return;
    const auto held = std::exchange(pendingExports_, {});
    for (const auto& [format, urls] : held) model_->exportFiles(urls, format);
}

void AppDelegate::connectStatusItem() {
    if (!statusItem_ || !model_) return;
    statusItem_->setModel(model_);
    statusItem_->observeModel();
}

}  // namespace brimvaler
