// The row's signs of life: the spinner's and the label's formulas at sample times, their still
// pictures under reduce motion, and the status dot's colours and breath.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/views/compressing_label.h"
#include "app/views/funnel_spinner.h"
#include "app/views/palette.h"
#include "app/views/status_dot.h"
#include "tests/app_support/manual_view_clock.h"

namespace brimvaler {
namespace {

using Tone = OutcomePresentation::Tone;

// The rings that show: distinct radii among dots with any opacity.
std::set<long> visibleRings(const std::vector<SpinnerDot>& dots, double width, double height) {
    std::set<long> rings;
    for (const auto& dot : dots) {
        if (dot.opacity <= 0) continue;
        rings.insert(std::lround(std::hypot(dot.x - width / 2, dot.y - height / 2) * 1000));
    }
    return rings;
}

TEST(FunnelSpinnerTest, FourRingsOfFourteenTravelInward) {
    struct Sample {
        double t;
        int ring;
        double radius;  // of the ring, in the 40-pt frame
        double opacity;
        double dotRadius;
        double angle;  // of the ring's first dot
    };
    // Ring g at t: h = 1 − frac(0.25 g + 0.35 t); ρ = 13.6 h + 6.4.
    const Sample samples[] = {
        {0, 1, 13.6 * 0.75 + 6.4, 0.75, 0.45 * 0.75 + 0.35, 0.5 / 14 * 2 * M_PI + 0.6 * 0.25},
        {0, 2, 13.6 * 0.5 + 6.4, 0.75, 0.45 * 0.5 + 0.35, 0.6 * 0.5},
        {0, 3, 13.6 * 0.25 + 6.4, 0.75 * 0.625, 0.45 * 0.25 + 0.35, 0.5 / 14 * 2 * M_PI + 0.6 * 0.75},
        {1, 0, 13.6 * 0.65 + 6.4, 0.75, 0.45 * 0.65 + 0.35, 0.5 + 0.6 * 0.35},
        {2, 0, 13.6 * 0.3 + 6.4, 0.75 * 0.75, 0.45 * 0.3 + 0.35, 1.0 + 0.6 * 0.7},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(testing::Message() << "t " << s.t << " ring " << s.ring);
        const auto dots = spinnerDots(s.t, 40, 40);
        ASSERT_EQ(dots.size(), 56u);
        const SpinnerDot& first = dots[static_cast<std::size_t>(s.ring) * 14];
        EXPECT_NEAR(std::hypot(first.x - 20, first.y - 20), s.radius, 1e-9);
        EXPECT_NEAR(first.opacity, s.opacity, 1e-9);
        EXPECT_NEAR(first.radius, s.dotRadius, 1e-9);
        EXPECT_NEAR(std::remainder(std::atan2(first.y - 20, first.x - 20) - s.angle, 2 * M_PI), 0, 1e-9);
    }
}

TEST(FunnelSpinnerTest, ReduceMotionStandsStillWithThreeRings) {
    auto shared = std::make_shared<testing_support::ManualViewClock>();
    FunnelSpinner spinner;
    spinner.setClock(shared);
    spinner.setReduceMotion(true);
    shared->advance(5);
    spinner.step();
    EXPECT_EQ(spinner.time(), 0);
    EXPECT_EQ(visibleRings(spinnerDots(spinner.time(), 40, 40), 40, 40).size(), 3u);

    spinner.setReduceMotion(false);
    shared->advance(0.1);  // a time at which no ring sits on the rim
    spinner.step();
    EXPECT_EQ(spinner.time(), shared->now());
    EXPECT_EQ(visibleRings(spinnerDots(spinner.time(), 40, 40), 40, 40).size(), 4u);
}

TEST(CompressingLabelTest, DotsFlashInTurnAndStandStillUnderReduceMotion) {
    struct Sample {
        double t;
        int index;
        double opacity;
    };
    // p = (t / 1.2 − 0.18 i) mod 1; opacity = 0.25 + 0.75 max(0, 1 − 1.6 p) max(0, cos 2πp).
    const Sample samples[] = {
        {0, 0, 1},
        {0.3, 0, 0.25},  // p = 0.25: cos is 0
        {0.6, 0, 0.25},
        {0.216, 1, 1},  // the second dot's flash, 0.18 of a cycle later
        {0.12, 0, 0.25 + 0.75 * 0.84 * std::cos(0.2 * M_PI)},
        {0, 1, 0.25 + 0.75 * 1.288 * std::cos(0.36 * M_PI)},  // p = −0.18: the remainder keeps its sign
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(testing::Message() << "t " << s.t << " dot " << s.index);
        EXPECT_NEAR(compressingDotOpacity(s.t, s.index, false), s.opacity, 1e-9);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(compressingDotOpacity(0.3, i, true), 1);

    CompressingLabel label;
    EXPECT_EQ(label.text(), "Compressing");
    EXPECT_EQ(label.accessibleText(), "Compressing\u2026");
    label.setIsConverting(true);
    EXPECT_EQ(label.text(), "Converting");
    EXPECT_EQ(label.accessibleText(), "Converting\u2026");
}

TEST(StatusDotTest, UnchangedAndProblemGiveTheSameDot) {
    const QColor primary = inkColor(ColorScheme::dark);
    EXPECT_EQ(statusDotColor(std::nullopt, primary), primary);
    EXPECT_EQ(statusDotColor(Tone::saved, primary), savedGreen());
    EXPECT_EQ(statusDotColor(Tone::unchanged, primary), attentionOrange());
    EXPECT_EQ(statusDotColor(Tone::problem, primary), statusDotColor(Tone::unchanged, primary));
    EXPECT_NE(savedGreen(), attentionOrange());
}

TEST(StatusDotTest, BreathesWhileWaitingAndSettlesWhenAToneComes) {
    DotBreath breath;
    breath.setBreathing(true, 10, false);
    struct Sample {
        double at;
        double opacity;
    };
    for (const Sample& s : {Sample{10, 1}, Sample{10.4, 0.625}, Sample{10.8, 0.25}, Sample{11.6, 1}}) {
        EXPECT_NEAR(breath.opacityAt(s.at, false), s.opacity, 1e-9) << s.at;
    }
    EXPECT_EQ(breath.opacityAt(10.4, true), 0.25) << "reduce motion: still, faint";
    EXPECT_FALSE(breath.isMoving(10.4, true));

    breath.setBreathing(false, 10.8, false);
    EXPECT_NEAR(breath.opacityAt(10.8, false), 0.25, 1e-9);
    EXPECT_GT(breath.opacityAt(11.0, false), 0.25);
    EXPECT_EQ(breath.opacityAt(10.8 + DotBreath::settleSeconds, false), 1);
    EXPECT_FALSE(breath.isMoving(10.8 + DotBreath::settleSeconds + 0.01, false));
}

}  // namespace
}  // namespace brimvaler
