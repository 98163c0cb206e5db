#include "app/views/field_motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brimvaler {

namespace {

// How far an exponential ease at rate covers in dt.
double ease(double rate, double dt) {
    return 1 - std::exp(-rate * dt);
}

}  // namespace

FieldSample FieldMotion::step(double now, bool awake, std::optional<QPointF> dragLocation, bool isTargeted,
                              QPointF origin, bool isInside, bool isConvert, bool reduceMotion) {
    // After a pause the field advances at most 0.05 s, so it never jumps.
    const double dt = lastDate ? std::clamp(now - *lastDate, 0.0, 0.05) : 0.0;
    lastDate = now;

    // The attractor follows a drag before the pointer.
    std::optional<QPointF> point;
    double targetStrength = 0;
    double rate = 3;
    if (dragLocation) {
        point = dragLocation;
        targetStrength = 1.7;
        rate = 6;
    } else if (pointer) {
        point = pointer;
        targetStrength = 1.0;
        rate = 6;
    }
    if (point) {
        const QPointF local = *point - origin;
        if (strength < 0.02) {
            well = local;
        } else {
            well += ease(10, dt) * (local - well);
        }
    }
    strength += ease(rate, dt) * (targetStrength - strength);

    squeeze += ease(4, dt) * ((isTargeted && !reduceMotion ? 1.0 : 0.0) - squeeze);

    const double swirlTarget = isConvert ? 1.0 : 0.0;
    swirl = reduceMotion ? swirlTarget : swirl + ease(5.5, dt) * (swirlTarget - swirl);

    paceProgress = awake ? std::min(1.0, paceProgress + dt / 0.6) : std::max(0.0, paceProgress - dt / 1.4);

    double pulse = 0;
    double pressAge = -1;
    if (pressDate) {
        const double age = now - *pressDate;
        pressAge = std::max(age, 0.0);
        if (age < 0) {
            pulse = 0;
        } else if (age < 0.08) {
            const double u = age / 0.08;
            pulse = (3 - 2 * u) * u * u;
        } else {
            pulse = std::exp(-4 * (age - 0.08));
        }
        if (age > 1.3) pressDate.reset();
    }

    const double diveTarget = isInside ? 1.0 : 0.0;
    if (reduceMotion) {
        diveProgress = diveTarget;
        return {well, strength + 0.4 * pulse, squeeze, time, drift, turn, swirl, diveProgress, -1};
    }

    const double p = paceProgress;
    const double paced = (3 - 2 * p) * p * p;
    const double reach = dt / 0.9;
    diveProgress = diveProgress < diveTarget ? std::min(diveTarget, diveProgress + reach)
                                             : std::max(diveTarget, diveProgress - reach);
    time += dt * paced;
    const double burst = 9 * std::sin(std::numbers::pi * diveProgress);
    const double speed = (1 + 3 * squeeze + 2 * pulse + burst) * dt * paced;
    drift += 0.05 * (1 - swirl) * speed + 0.05 * swirl * burst * dt * paced;
    turn += (0.01 + 0.032 * swirl) * speed;
    return {well,
            strength + 0.8 * pulse,
            squeeze + 0.3 * pulse * (1 - squeeze),
            time,
            drift,
            turn,
            swirl,
            diveProgress * diveProgress * diveProgress,
            pressAge};
}

}  // namespace brimvaler
