/*
 * Drives the menu-bar item's face and menu from a ShellModel. Model changes arrive coalesced
 * through onChangesCoalesced and are read as busy, progress and compressed count. These become a
 * face: a ring when progress is known, a spinner when busy without progress, and a done face for
 * doneDuration after a busy spell that raised the count. Timers come from the injected ViewClock,
 * and their handles are kept in spinner_ and doneTimer_. The menu is rebuilt each time it is about
 * to show, so the checked level matches the model.
 */
#include "app/shell/status_item_controller.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <cmath>

#include "app/model/selectable_levels.h"
#include "app/views/outcome_presentation.h"

namespace brimvaler {

StatusItemController::StatusItemController(std::unique_ptr<IconSink> sink, std::shared_ptr<ViewClock> clock,
                                           Callbacks callbacks, QObject* parent)
    : QObject(parent),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      callbacks_(std::move(callbacks)),
      menu_(std::make_unique<QMenu>()) {
    // Tooltips are enabled so each level item can show its explanation.
    menu_->setToolTipsVisible(true);
    connect(menu_.get(), &QMenu::aboutToShow, this, &StatusItemController::rebuildMenu);
    // Built once now so the sink has a menu to attach before the first time it is opened.
    rebuildMenu();
    updateIcon();
    sink_->attachMenu(menu_.get());
}

StatusItemController::~StatusItemController() = default;

void StatusItemController::setModel(ShellModel* model) {
    if (model_ == model) return;
    // The old model's connection is dropped first, so its changes no longer reach this controller.
    disconnect(modelChanged_);
    model_ = model;
    // Attaching does not read the model; the face changes only on its next changed signal.
    if (!model_) return;
    // Every change schedules one fresh reading on the GUI thread; a burst of changes reads once.
    modelChanged_ = onChangesCoalesced(*model_, *this, [this] { observeModel(); });
}

void StatusItemController::observeModel() {
    // Guards against a read that was queued before the model was cleared.
    if (model_) refreshFromModel();
}

void StatusItemController::refreshFromModel() {
    // Scanning alone also counts as busy.
    const bool busy = model_->isWorking() || model_->isScanningAny();
    applyModelState(busy, model_->workProgress(), model_->compressedFileCount());
}

void StatusItemController::applyModelState(bool busy, std::optional<double> progress, int compressedCount) {
    // Entering busy records the count as a baseline and cancels any pending done face.
    if (busy && !isBusy_) {
        compressedAtStart_ = compressedCount;
        doneTimer_.reset();
        showsDone_ = false;
    } else if (!busy && isBusy_ && compressedCount > compressedAtStart_) {
        showsDone_ = true;
        doneTimer_ = clock_->after(doneDuration, [this] {
            showsDone_ = false;
            updateIcon();
        });
    }
    isBusy_ = busy;
    workProgress_ = progress;
    updateIcon();
}

void StatusItemController::updateIcon() {
    // Only busy work with unknown progress needs ticking; a ring has no use for the spinner.
    if (!isBusy_ || workProgress_) {
        spinner_.reset();
    } else if (!spinner_) {
        spinner_ = clock_->after(spinnerTick, [this] { spin(); });
    }

    StatusFace face;
    if (isBusy_) {
        face.kind = workProgress_ ? StatusFace::Kind::ring : StatusFace::Kind::spinning;
        face.progress = workProgress_;
        face.phase = spinPhase_;
    } else if (showsDone_) {
        face.kind = StatusFace::Kind::done;
    }
    show(face);
}

void StatusItemController::spin() {
    // The phase is never reset: a spinner that stops and starts again goes on from where it was.
    spinPhase_ = std::fmod(spinPhase_ + 1.0 / ticksPerTurn, 1.0);
    show(StatusFace{StatusFace::Kind::spinning, std::nullopt, spinPhase_});
    // Each tick arms the next one; updateIcon resetting spinner_ ends the chain.
    spinner_ = clock_->after(spinnerTick, [this] { spin(); });
}

void StatusItemController::show(const StatusFace& face) {
    face_ = face;
    sink_->show(face);
}

void StatusItemController::rebuildMenu() {
    // The previous actions and their connections go away with the clear before the new ones are
    // added.
    menu_->clear();
    QAction* open = menu_->addAction(tr("Open Brimvaler"));
    connect(open, &QAction::triggered, this, [this] {
        if (callbacks_.onOpenWindow) callbacks_.onOpenWindow();
    });
    // Level items appear only while a model is attached.
    if (model_) {
        menu_->addSeparator();
        for (const zorvane::CompressionLevel level : selectableLevels) {
            QAction* item = menu_->addAction(OutcomeTexts::title(level));
            // The raw value is captured by value, so the handler can find the level again after a
            // rebuild.
            const QString raw =
                QString::fromLatin1(level.rawValue().data(), static_cast<qsizetype>(level.rawValue().size()));
            item->setData(raw);
            item->setCheckable(true);
            item->setChecked(model_->level() == level);
            item->setToolTip(OutcomeTexts::explanation(level));
            connect(item, &QAction::triggered, this, [this, raw] { chooseLevel(raw); });
        }
    }
    menu_->addSeparator();
    QAction* quit = menu_->addAction(tr("Quit Brimvaler"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, this, [this] {
        if (callbacks_.onQuit) callbacks_.onQuit();
    });
}

void StatusItemController::chooseLevel(const QString& rawValue) {
    // The level is found by its raw value; an unmatched string or a missing model changes nothing.
    for (const zorvane::CompressionLevel level : selectableLevels) {
        if (rawValue.toStdString() != level.rawValue()) continue;
        if (model_) model_->setLevel(level);
        return;
    }
}

}  // namespace brimvaler
