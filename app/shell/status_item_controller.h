#pragma once

// The menu-bar item (a tray icon here): its face follows the window model's work (idle, a ring
// filled to the progress, a spinning quarter arc while no progress is known, a check for 1.5 s
// after a busy period in which files ended compressed or converted), and its menu opens the main
// window, picks the level and quits. The state machine shows its faces through a sink and times
// its steps on a clock it is given, so it runs without a tray and on a test's clock. GUI thread
// only.

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/shell/shell_model.h"
#include "app/shell/status_item_faces.h"
#include "app/views/view_clock.h"

class QMenu;

namespace brimvaler {

class StatusItemController final : public QObject {
    Q_OBJECT
public:
    // Shows the faces: the tray icon, or a test's recorder.
    class IconSink {
    public:
        virtual ~IconSink() = default;
        virtual void show(const StatusFace& face) = 0;
        // The menu that clicking the item opens.
        virtual void attachMenu(QMenu* menu) { (void)menu; }
    };

    struct Callbacks {
        // Files dropped on the item; tray hosts carry no drops, so nothing calls it yet.
        std::function<void(const std::vector<std::filesystem::path>&)> onDrop;
        std::function<void()> onOpenWindow;
        std::function<void()> onQuit;
    };

    // Seconds.
    static constexpr double spinnerTick = 0.033;
    static constexpr int ticksPerTurn = 30;
    static constexpr double doneDuration = 1.5;

    // The timed steps run on the clock: the views' clock in production, a test's own in tests.
    StatusItemController(std::unique_ptr<IconSink> sink, std::shared_ptr<ViewClock> clock,
                         Callbacks callbacks, QObject* parent = nullptr);
    ~StatusItemController() override;

    // Held weakly; the caller then starts observing with observeModel.
    void setModel(ShellModel* model);
    ShellModel* model() const { return model_; }
    // Reads the model now, and again after each of its changes, while it exists.
    void observeModel();

    // The state machine: busy (working or scanning), the overall progress, and the count of
    // files that ended compressed or converted.
    void applyModelState(bool busy, std::optional<double> progress, int compressedCount);

    // The menu as it is about to open: "Open Brimvaler", the levels while the model exists, and
    // "Quit Brimvaler".
    void rebuildMenu();
    QMenu& menu() { return *menu_; }

    // The face shown now, and the state behind it.
    const StatusFace& face() const { return face_; }
    bool isBusy() const { return isBusy_; }
    bool showsDone() const { return showsDone_; }
    bool isSpinning() const { return spinner_ != nullptr; }
    double spinPhase() const { return spinPhase_; }

private:
    void refreshFromModel();
    void updateIcon();
    void show(const StatusFace& face);
    void spin();
    void chooseLevel(const QString& rawValue);

    std::unique_ptr<IconSink> sink_;
    std::shared_ptr<ViewClock> clock_;
    Callbacks callbacks_;
    std::unique_ptr<QMenu> menu_;
    QPointer<ShellModel> model_;
    QMetaObject::Connection modelChanged_;

    bool isBusy_ = false;
    std::optional<double> workProgress_;
    int compressedAtStart_ = 0;
    bool showsDone_ = false;
    std::unique_ptr<ViewClock::Timer> doneTimer_;
    std::unique_ptr<ViewClock::Timer> spinner_;
    double spinPhase_ = 0;
    StatusFace face_;
};

}  // namespace brimvaler
