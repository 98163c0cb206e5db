#pragma once

// The C++ half of the animated backdrop: decides when the field is awake, runs its three keyed
// timers (dive, coast, morph), says when frames must stop, and advances the motion state one step
// per frame into the values the shader draws.
//
// Frames cost a software renderer much of a core, so the field draws only while something moves
// it: a pointer or a drag over it, a dive, a morph, the coast to rest after them. An active window
// alone does not keep it awake, and a minimised or hidden window, or reduced motion, draws none;
// with reduced motion each change of state draws one still frame.
//
// Where the scene graph is drawn in software, a pointer that only rests over the field would keep a
// core busy for ever: after its first seconds the field slows to a few frames a second, drawn at
// half size, until something else moves it (a drag, a dive, a morph) or the pointer leaves.
//
// The keyed timers start when the field is first shown and again whenever their key changes; a new
// key cancels the running timer, and a cancelled timer changes nothing.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointF>
#include <QQmlParserStatus>
#include <QSizeF>

#include <memory>
#include <optional>

#include "app/views/field_motion.h"
#include "app/views/shared_field_motion.h"
#include "app/views/view_clock.h"

namespace brimvaler {

class FunnelFieldDriver : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)

    // Inputs.
    Q_PROPERTY(brimvaler::SharedFieldMotion* motion READ motion WRITE setMotion NOTIFY inputsChanged)
    Q_PROPERTY(bool windowShown READ windowShown WRITE setWindowShown NOTIFY inputsChanged)
    Q_PROPERTY(bool isTargeted READ isTargeted WRITE setIsTargeted NOTIFY inputsChanged)
    Q_PROPERTY(bool isHovered READ isHovered WRITE setIsHovered NOTIFY inputsChanged)
    Q_PROPERTY(bool isInside READ isInside WRITE setIsInside NOTIFY inputsChanged)
    Q_PROPERTY(bool isConvert READ isConvert WRITE setIsConvert NOTIFY inputsChanged)
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY inputsChanged)
    Q_PROPERTY(bool hasDragLocation READ hasDragLocation WRITE setHasDragLocation NOTIFY inputsChanged)
    Q_PROPERTY(QPointF dragLocation READ dragLocation WRITE setDragLocation NOTIFY inputsChanged)
    Q_PROPERTY(QPointF origin READ origin WRITE setOrigin NOTIFY inputsChanged)
    Q_PROPERTY(bool softwareRendered READ softwareRendered WRITE setSoftwareRendered NOTIFY inputsChanged)

    // The field's own states.
    Q_PROPERTY(bool isSettled READ isSettled NOTIFY statesChanged)
    Q_PROPERTY(bool isDiving READ isDiving NOTIFY statesChanged)
    Q_PROPERTY(bool isCoasting READ isCoasting NOTIFY statesChanged)
    Q_PROPERTY(bool isMorphing READ isMorphing NOTIFY statesChanged)
    Q_PROPERTY(bool awake READ awake NOTIFY statesChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY statesChanged)
    Q_PROPERTY(bool isSlowed READ isSlowed NOTIFY statesChanged)
    // 0: a frame for every frame of the window; else the time between frames.
    Q_PROPERTY(int frameMilliseconds READ frameMilliseconds NOTIFY statesChanged)
    // The size the field is drawn at, as a part of its size on screen.
    Q_PROPERTY(double renderScale READ renderScale NOTIFY statesChanged)

    // The last frame's sample, as the shader takes it.
    Q_PROPERTY(double time READ time NOTIFY frameChanged)
    Q_PROPERTY(double drift READ drift NOTIFY frameChanged)
    Q_PROPERTY(double turn READ turn NOTIFY frameChanged)
    Q_PROPERTY(double swirl READ swirl NOTIFY frameChanged)
    Q_PROPERTY(QPointF well READ well NOTIFY frameChanged)
    Q_PROPERTY(double strength READ strength NOTIFY frameChanged)
    Q_PROPERTY(double squeeze READ squeeze NOTIFY frameChanged)
    Q_PROPERTY(double dive READ dive NOTIFY frameChanged)
    Q_PROPERTY(double pressAge READ pressAge NOTIFY frameChanged)
    Q_PROPERTY(int frames READ frames NOTIFY frameChanged)

public:
    static constexpr double diveSeconds = 1.1;
    static constexpr double coastSeconds = 1.4;
    static constexpr double morphSeconds = 0.8;
    // Software rendering: full rate for the pointer's first seconds, then slow frames at half size.
    static constexpr double fullRateSeconds = 3.0;
    static constexpr int slowFrameMilliseconds = 1000;
    static constexpr double slowRenderScale = 0.5;

    explicit FunnelFieldDriver(QObject* parent = nullptr);
    FunnelFieldDriver(std::shared_ptr<ViewClock> clock, QObject* parent = nullptr);
    ~FunnelFieldDriver() override;

    SharedFieldMotion* motion() const { return motion_; }
    void setMotion(SharedFieldMotion* motion);
    // The window is on screen: neither minimised nor hidden.
    bool windowShown() const { return windowShown_; }
    void setWindowShown(bool shown);
    bool isTargeted() const { return isTargeted_; }
    void setIsTargeted(bool targeted);
    bool isHovered() const { return isHovered_; }
    void setIsHovered(bool hovered);
    bool isInside() const { return isInside_; }
    void setIsInside(bool inside);
    bool isConvert() const { return isConvert_; }
    void setIsConvert(bool convert);
    bool reduceMotion() const { return reduceMotion_; }
    void setReduceMotion(bool reduce);
    bool hasDragLocation() const { return hasDragLocation_; }
    void setHasDragLocation(bool has);
    QPointF dragLocation() const { return dragLocation_; }
    void setDragLocation(QPointF location);
    QPointF origin() const { return origin_; }
    void setOrigin(QPointF origin);
    bool softwareRendered() const { return softwareRendered_; }
    void setSoftwareRendered(bool software);

    bool isSettled() const { return isSettled_; }
    bool isDiving() const { return isDiving_; }
    bool isCoasting() const { return isCoasting_; }
    bool isMorphing() const { return isMorphing_; }
    // A drag or the pointer is over the field, or a dive or morph is under way.
    bool awake() const;
    // No frames: neither awake nor coasting, the dive has settled, the window is not on screen, or
    // motion is reduced.
    bool paused() const;
    bool isSlowed() const { return isSlowed_; }
    int frameMilliseconds() const { return isSlowed_ ? slowFrameMilliseconds : 0; }
    double renderScale() const { return isSlowed_ ? slowRenderScale : 1.0; }

    double time() const { return sample_.time; }
    double drift() const { return sample_.drift; }
    double turn() const { return sample_.turn; }
    double swirl() const { return sample_.swirl; }
    QPointF well() const { return sample_.well; }
    double strength() const { return sample_.strength; }
    double squeeze() const { return sample_.squeeze; }
    double dive() const { return sample_.dive; }
    double pressAge() const { return sample_.pressAge; }
    int frames() const { return frames_; }

    // The field is shown: the three timers start.
    void start();
    // One frame now.
    Q_INVOKABLE void step();

    void classBegin() override {}
    void componentComplete() override { start(); }

signals:
    void inputsChanged();
    void statesChanged();
    void frameChanged();

private:
    void startDiveTimer();
    void startAwakeTimer();
    void startMorphTimer();
    // Only the resting pointer keeps the field awake, on a software renderer.
    bool onlyHoverWakes() const;
    // Starts or drops the slow-down as onlyHoverWakes changes.
    void followSlowing();
    // Re-keys the awake timer when awake changed; signals the states.
    void statesUpdated();
    template <class T>
    bool store(T& field, T value);

    std::shared_ptr<ViewClock> clock_;
    SharedFieldMotion* motion_ = nullptr;
    bool windowShown_ = true;
    bool isTargeted_ = false;
    bool isHovered_ = false;
    bool isInside_ = false;
    bool isConvert_ = false;
    bool reduceMotion_ = false;
    bool hasDragLocation_ = false;
    QPointF dragLocation_;
    QPointF origin_;

    bool started_ = false;
    bool isSettled_ = false;
    bool isDiving_ = false;
    bool isCoasting_ = false;
    bool isMorphing_ = false;
    bool softwareRendered_ = false;
    bool isSlowed_ = false;
    std::optional<bool> slowKey_;
    std::unique_ptr<ViewClock::Timer> slowTimer_;
    std::optional<bool> awakeKey_;
    std::unique_ptr<ViewClock::Timer> diveTimer_;
    std::unique_ptr<ViewClock::Timer> awakeTimer_;
    std::unique_ptr<ViewClock::Timer> morphTimer_;

    FieldSample sample_;
    int frames_ = 0;
};

}  // namespace brimvaler
