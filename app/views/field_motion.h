#pragma once

// The motion state of one animated backdrop. The host writes where the pointer is and when the
// drop zone was pressed; the field advances the rest one step per drawn frame. A plain object:
// writing it never redraws anything by itself.

#include <QPointF>

#include <optional>

namespace brimvaler {

// What one step hands the shader.
struct FieldSample {
    QPointF well;
    double strength = 0;
    double squeeze = 0;
    double time = 0;
    double drift = 0;
    double turn = 0;
    double swirl = 0;
    double dive = 0;
    double pressAge = -1;  // seconds since the last press, or -1 when there is none to show

    bool operator==(const FieldSample&) const = default;
};

struct FieldMotion {
    std::optional<QPointF> pointer;  // in the host's root space; none while the pointer is outside
    QPointF well;                    // the attractor, in the field's own points
    double strength = 0;             // the attractor's pull
    double squeeze = 0;              // tension while files are dragged over the window
    double time = 0;                 // the field's own clock, advanced at its pace
    double drift = 0;
    double turn = 0;
    double swirl = 0;                 // 0 the compress look, 1 the convert look
    double diveProgress = 0;          // 0 at the surface, 1 fully dived
    double paceProgress = 1;          // how awake the field is
    std::optional<double> pressDate;  // seconds on the view clock
    std::optional<double> lastDate;

    // One frame at now (seconds on the view clock). dragLocation and origin are in the host's
    // root space; origin is the field's top-left corner.
    FieldSample step(double now, bool awake, std::optional<QPointF> dragLocation, bool isTargeted,
                     QPointF origin, bool isInside, bool isConvert, bool reduceMotion);
    // The dive's time is over: the field stands fully dived (or risen), however few frames were
    // drawn on the way. Each step moves at most 0.05 s, so a slow renderer would stop half-way.
    void finishDive(bool isInside) { diveProgress = isInside ? 1 : 0; }
};

}  // namespace brimvaler
