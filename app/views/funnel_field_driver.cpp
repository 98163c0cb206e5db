/*
 * Turns the QML inputs into the field's states and frames. Every setter goes through store, which
 * emits inputsChanged only on a real change. Setters whose inputs affect awake or paused then call
 * statesUpdated, which re-keys the coast and the software slow-down before emitting statesChanged.
 * isInside and isConvert instead restart the dive or morph timer, but only once start has run.
 * step feeds the clock and the inputs into the shared motion and keeps the returned sample for the
 * shader.
 */
#include "app/views/funnel_field_driver.h"

namespace brimvaler {

FunnelFieldDriver::FunnelFieldDriver(QObject* parent) : FunnelFieldDriver(ViewClock::standard(), parent) {}

FunnelFieldDriver::FunnelFieldDriver(std::shared_ptr<ViewClock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

FunnelFieldDriver::~FunnelFieldDriver() = default;

template <class T>
bool FunnelFieldDriver::store(T& field, T value) {
    // Returns whether the value changed, so callers react only to real changes.
    if (field == value) return false;
    field = value;
    emit inputsChanged();
    return true;
}

void FunnelFieldDriver::setMotion(SharedFieldMotion* motion) {
    store(motion_, motion);
}

void FunnelFieldDriver::setWindowShown(bool shown) {
    if (store(windowShown_, shown)) statesUpdated();
}

void FunnelFieldDriver::setIsTargeted(bool targeted) {
    if (store(isTargeted_, targeted)) statesUpdated();
}

void FunnelFieldDriver::setIsHovered(bool hovered) {
    if (store(isHovered_, hovered)) statesUpdated();
}

void FunnelFieldDriver::setIsInside(bool inside) {
    // Before start the value is only stored; start's first dive then uses it.
    if (store(isInside_, inside) && started_) startDiveTimer();
}

void FunnelFieldDriver::setIsConvert(bool convert) {
    if (store(isConvert_, convert) && started_) startMorphTimer();
}

void FunnelFieldDriver::setReduceMotion(bool reduce) {
    if (!store(reduceMotion_, reduce)) return;
    // Only turning reduced motion on draws a still frame; from then on paused is true whatever
    // else holds.
    if (reduce && started_) step();
    statesUpdated();
}

void FunnelFieldDriver::setHasDragLocation(bool has) {
    if (store(hasDragLocation_, has)) statesUpdated();
}

void FunnelFieldDriver::setDragLocation(QPointF location) {
    store(dragLocation_, location);
}

void FunnelFieldDriver::setOrigin(QPointF origin) {
    store(origin_, origin);
}

void FunnelFieldDriver::setSoftwareRendered(bool software) {
    if (store(softwareRendered_, software)) statesUpdated();
}

bool FunnelFieldDriver::onlyHoverWakes() const {
    return softwareRendered_ && isHovered_ && !isTargeted_ && !isDiving_ && !isMorphing_ && !hasDragLocation_;
}

void FunnelFieldDriver::followSlowing() {
    const bool key = onlyHoverWakes();
    if (slowKey_ == key) return;
    slowKey_ = key;
    // Resetting the timer cancels any pending slow-down, so a key that flips back gives the
    // pointer a whole new fullRateSeconds span.
    slowTimer_.reset();
    isSlowed_ = false;
    if (key) {
        slowTimer_ = clock_->after(fullRateSeconds, [this] {
            isSlowed_ = true;
            emit statesChanged();
        });
    }
}

bool FunnelFieldDriver::awake() const {
    return isTargeted_ || isHovered_ || isDiving_ || isMorphing_;
}

bool FunnelFieldDriver::paused() const {
    // Example: after the first dive and coast with nothing over the field, awake and isCoasting
    // are both false, so paused is true. A settled dive pauses even under the pointer.
    return (!awake() && !isCoasting_) || isSettled_ || !windowShown_ || reduceMotion_;
}

void FunnelFieldDriver::start() {
    if (started_) return;
    started_ = true;
    startDiveTimer();
    startMorphTimer();
    statesUpdated();
}

void FunnelFieldDriver::startDiveTimer() {
    // The inside value is captured now. A later change replaces diveTimer_ and cancels this one,
    // so the callback always settles with the value that started it.
    const bool inside = isInside_;
    isSettled_ = false;
    isDiving_ = true;
    diveTimer_ = clock_->after(diveSeconds, [this, inside] {
        isDiving_ = false;
        // The field settles only when a dive ends inside; a rise ends unsettled, so a coast can
        // still follow it.
        isSettled_ = inside;
        // One last frame shows where the dive ends, even when frames stop now.
        if (motion_) {
            motion_->motion.finishDive(inside);
            step();
        }
        statesUpdated();
    });
    // Without frames, the still field shows the new state at once.
    if (reduceMotion_) step();
    statesUpdated();
}

void FunnelFieldDriver::startMorphTimer() {
    isMorphing_ = true;
    if (reduceMotion_) step();
    morphTimer_ = clock_->after(morphSeconds, [this] {
        isMorphing_ = false;
        statesUpdated();
    });
    statesUpdated();
}

void FunnelFieldDriver::startAwakeTimer() {
    // A new key cancels any coast in progress before deciding.
    awakeTimer_.reset();
    if (awake()) {
        isCoasting_ = false;
        return;
    }
    // Losing awake starts coastSeconds of further frames before paused can turn true.
    isCoasting_ = true;
    awakeTimer_ = clock_->after(coastSeconds, [this] {
        isCoasting_ = false;
        statesUpdated();
    });
}

void FunnelFieldDriver::statesUpdated() {
    // awakeKey_ starts empty, so the first call after start always keys the coast timer; before
    // start nothing is keyed.
    if (started_ && awakeKey_ != awake()) {
        awakeKey_ = awake();
        startAwakeTimer();
    }
    if (started_) followSlowing();
    emit statesChanged();
}

void FunnelFieldDriver::step() {
    if (!motion_) return;
    // With hasDragLocation false the motion gets no drag point, even if dragLocation still holds
    // an old one.
    const std::optional<QPointF> drag =
        hasDragLocation_ ? std::optional<QPointF>(dragLocation_) : std::nullopt;
    sample_ = motion_->motion.step(clock_->now(), awake(), drag, isTargeted_, origin_, isInside_, isConvert_,
                                   reduceMotion_);
    // frames counts every step, including reduced motion's still frames and the last frame of a
    // dive.
    ++frames_;
    emit frameChanged();
}

}  // namespace brimvaler
