// One step of the backdrop's motion, over the edge cases that decide how the field feels.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "app/views/field_motion.h"

namespace brimvaler {
namespace {

struct Frame {
    double now = 0;
    bool awake = true;
    std::optional<QPointF> drag;
    bool targeted = false;
    QPointF origin;
    bool inside = false;
    bool convert = false;
    bool reduce = false;
};

// A frame at now, changed by tweak.
Frame at(double now, const std::function<void(Frame&)>& tweak = {}) {
    Frame frame;
    frame.now = now;
    if (tweak) tweak(frame);
    return frame;
}

struct Case {
    const char* name;
    std::function<void(FieldMotion&)> setup;
    std::vector<Frame> frames;
    std::function<void(const FieldMotion&, const FieldSample&)> check;
};

double eased(double rate, double dt) {
    return 1 - std::exp(-rate * dt);
}

// A motion that has run before: last frame at 0, the pull already on.
void running(FieldMotion& m) {
    m.lastDate = 0.0;
}

const Case cases[] = {
    {"the first step eases nothing but jumps the well to the pointer",
     [](FieldMotion& m) { m.pointer = QPointF(10, 20); },
     {at(5,
         [](Frame& f) {
             f.targeted = true;
             f.origin = QPointF(2, 3);
             f.inside = true;
             f.convert = true;
         })},
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_EQ(m.well, QPointF(8, 17));
         EXPECT_EQ(m.strength, 0);
         EXPECT_EQ(m.squeeze, 0);
         EXPECT_EQ(m.swirl, 0);
         EXPECT_EQ(m.diveProgress, 0);
         EXPECT_EQ(s.time, 0);
         EXPECT_EQ(s.drift, 0);
         EXPECT_EQ(s.turn, 0);
         EXPECT_EQ(m.lastDate, 5.0);
         EXPECT_EQ(m.paceProgress, 1);
     }},
    {"with reduced motion the first step jumps swirl and dive to their targets",
     nullptr,
     {at(5,
         [](Frame& f) {
             f.inside = true;
             f.convert = true;
             f.reduce = true;
         })},
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_EQ(m.swirl, 1);
         EXPECT_EQ(s.dive, 1);
         EXPECT_EQ(s.pressAge, -1);
     }},
    {"a pointer under a pull already on is followed at rate 10",
     [](FieldMotion& m) {
         running(m);
         m.strength = 0.5;
         m.pointer = QPointF(100, 0);
     },
     {at(0.05)},
     [](const FieldMotion& m, const FieldSample&) {
         EXPECT_DOUBLE_EQ(m.well.x(), 100 * eased(10, 0.05));
         EXPECT_DOUBLE_EQ(m.strength, 0.5 + eased(6, 0.05) * 0.5);
     }},
    {"when the pointer leaves the pull decays at rate 3 and the well stays",
     [](FieldMotion& m) {
         running(m);
         m.strength = 1;
         m.well = QPointF(40, 40);
     },
     {at(0.05)},
     [](const FieldMotion& m, const FieldSample&) {
         EXPECT_EQ(m.well, QPointF(40, 40));
         EXPECT_DOUBLE_EQ(m.strength, 1 - eased(3, 0.05));
     }},
    {"a drag overrides the pointer and pulls at 1.7",
     [](FieldMotion& m) {
         running(m);
         m.strength = 1;
         m.pointer = QPointF(5, 5);
     },
     {at(0.05, [](Frame& f) { f.drag = QPointF(50, 60); })},
     [](const FieldMotion& m, const FieldSample&) {
         EXPECT_DOUBLE_EQ(m.strength, 1 + eased(6, 0.05) * 0.7);
         EXPECT_DOUBLE_EQ(m.well.x(), 50 * eased(10, 0.05));
         EXPECT_DOUBLE_EQ(m.well.y(), 60 * eased(10, 0.05));
     }},
    {"after a stall the field advances at most 0.05 s",
     running,
     {at(10)},
     [](const FieldMotion& m, const FieldSample&) { EXPECT_DOUBLE_EQ(m.time, 0.05); }},
    {"with reduced motion time stands, squeeze falls during a drag, and a press only lifts the pull",
     [](FieldMotion& m) {
         running(m);
         m.time = 3;
         m.drift = 2;
         m.turn = 1;
         m.squeeze = 0.5;
         m.strength = 0.25;
         m.pressDate = 0.05 - 0.08;  // at the peak of the pulse
     },
     {at(0.05,
         [](Frame& f) {
             f.targeted = true;
             f.reduce = true;
         })},
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_EQ(s.time, 3);
         EXPECT_EQ(s.drift, 2);
         EXPECT_EQ(s.turn, 1);
         EXPECT_DOUBLE_EQ(m.squeeze, 0.5 - eased(4, 0.05) * 0.5);
         EXPECT_DOUBLE_EQ(s.squeeze, m.squeeze);
         EXPECT_NEAR(s.strength, m.strength + 0.4, 1e-9);
         EXPECT_EQ(s.pressAge, -1);
     }},
    {"a press peaks at 0.08 s in both the pull and the squeeze",
     [](FieldMotion& m) {
         running(m);
         m.squeeze = 0.5;
         m.pressDate = 0.05 - 0.08;
     },
     {at(0.05, [](Frame& f) { f.targeted = true; })},
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_NEAR(s.pressAge, 0.08, 1e-12);
         EXPECT_NEAR(s.strength, m.strength + 0.8, 1e-9);
         EXPECT_NEAR(s.squeeze, m.squeeze + 0.3 * (1 - m.squeeze), 1e-9);
     }},
    {"a press older than 1.3 s is forgotten after its last frame",
     [](FieldMotion& m) {
         running(m);
         m.pressDate = 0.05 - 1.31;
     },
     {at(0.05)},
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_NEAR(s.pressAge, 1.31, 1e-12);
         EXPECT_FALSE(m.pressDate);
     }},
    {"once forgotten a press shows as -1",
     [](FieldMotion& m) {
         running(m);
         m.pressDate = 0.05 - 1.31;
     },
     {at(0.05), at(0.1)},
     [](const FieldMotion&, const FieldSample& s) { EXPECT_EQ(s.pressAge, -1); }},
    {"a press in the future gives no pulse and an age of 0",
     [](FieldMotion& m) {
         running(m);
         m.pressDate = 1.0;
     },
     {at(0.05)},
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_EQ(s.pressAge, 0);
         EXPECT_DOUBLE_EQ(s.strength, m.strength);
     }},
    {"a dive takes 0.9 s and the shader sees it cubed", running,
     std::vector<Frame>(9, at(0, [](Frame& f) { f.inside = true; })),
     [](const FieldMotion& m, const FieldSample& s) {
         EXPECT_NEAR(m.diveProgress, 0.5, 1e-9);
         EXPECT_NEAR(s.dive, 0.125, 1e-9);
     }},
    {"asleep, the pace falls to still over 1.4 s",
     running,
     {at(0.05, [](Frame& f) { f.awake = false; })},
     [](const FieldMotion& m, const FieldSample&) { EXPECT_DOUBLE_EQ(m.paceProgress, 1 - 0.05 / 1.4); }},
};

TEST(FieldMotionTest, Step) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FieldMotion motion;
        if (c.setup) c.setup(motion);
        std::vector<Frame> frames = c.frames;
        // Frames without a date follow each other 0.05 s apart.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].now == 0) frames[i].now = 0.05 * static_cast<double>(i + 1);
        }
        FieldSample sample;
        for (const Frame& f : frames) {
            sample = motion.step(f.now, f.awake, f.drag, f.targeted, f.origin, f.inside, f.convert, f.reduce);
        }
        c.check(motion, sample);
    }
}

}  // namespace
}  // namespace brimvaler
