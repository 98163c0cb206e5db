// The backdrop's keyed timers and the rule that stops its frames, on a clock the test moves.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "app/views/funnel_field_driver.h"
#include "app/views/render_kind.h"
#include "tests/app_support/manual_view_clock.h"

namespace brimvaler {
namespace {

// Each test runs the driver on a manual clock, so timers fire only inside clock->advance and every
// time below is exact.
class FunnelFieldDriverTest : public ::testing::Test {
protected:
    std::shared_ptr<testing_support::ManualViewClock> clock =
        std::make_shared<testing_support::ManualViewClock>();
    SharedFieldMotion motion;
    FunnelFieldDriver driver{clock};

    // Without motion, step returns early and frames would never count.
    void SetUp() override { driver.setMotion(&motion); }
};

TEST_F(FunnelFieldDriverTest, OnFirstShowItDivesAndMorphsThenCoastsToAStopInAnInactiveWindow) {
    driver.start();
    EXPECT_TRUE(driver.isDiving());
    EXPECT_TRUE(driver.isMorphing());
    EXPECT_FALSE(driver.paused());

    // 0.8 s is morphSeconds, so only the morph timer has fired.
    clock->advance(0.8);
    EXPECT_FALSE(driver.isMorphing());
    EXPECT_TRUE(driver.isDiving());

    clock->advance(0.3);  // 1.1 s: the rise is over, nothing keeps the field awake
    EXPECT_FALSE(driver.isDiving());
    EXPECT_FALSE(driver.isSettled());
    EXPECT_FALSE(driver.awake());
    // With nothing awake when the dive ends, the 1.4 s coast begins.
    EXPECT_TRUE(driver.isCoasting());
    EXPECT_FALSE(driver.paused());

    // At 1.39 s into the coast frames still run; 0.02 s more passes coastSeconds and the field
    // pauses.
    clock->advance(1.39);
    EXPECT_FALSE(driver.paused());
    clock->advance(0.02);
    EXPECT_FALSE(driver.isCoasting());
    EXPECT_TRUE(driver.paused());
}

// An idle window draws nothing: once the first dive is over it coasts to rest and stops; the
// pointer over it wakes it again, and a minimised window or reduced motion draws no frames.
TEST_F(FunnelFieldDriverTest, AFieldAtRestDrawsNoFramesAndThePointerWakesIt) {
    driver.start();
    // Dive plus coast plus a margin: the field has come to rest.
    clock->advance(1.1 + 1.4 + 0.01);
    EXPECT_FALSE(driver.awake());
    EXPECT_TRUE(driver.paused());

    driver.setIsHovered(true);
    EXPECT_TRUE(driver.awake());
    EXPECT_FALSE(driver.paused());
    // Hover keeps awake true, so no coast timer is keyed and the field never pauses on its own.
    clock->advance(10);
    EXPECT_FALSE(driver.paused()) << "the pointer over it keeps it moving";

    driver.setWindowShown(false);
    EXPECT_TRUE(driver.paused()) << "a minimised window draws";
    driver.setWindowShown(true);
    EXPECT_FALSE(driver.paused());

    const int drawn = driver.frames();
    // Turning reduced motion on steps once, and the morph that setIsConvert starts steps once
    // more.
    driver.setReduceMotion(true);
    EXPECT_TRUE(driver.paused());
    EXPECT_EQ(driver.frames(), drawn + 1) << "one still frame for the new state";
    driver.setIsConvert(true);
    EXPECT_EQ(driver.frames(), drawn + 2);
    // The still frame is drawn after isConvert is stored, so it already carries the convert look.
    EXPECT_DOUBLE_EQ(driver.swirl(), 1) << "the still frame shows the convert look";
}

// A busy or software-rendered window may draw only a few frames during the dive; each moves the
// field at most 0.05 s, yet the dive ends fully dived, and the rise fully risen.
TEST_F(FunnelFieldDriverTest, ADiveWithOnlyTwoFramesEndsDivedAndARiseEndsRisen) {
    driver.start();
    // Past dive and coast, so the new dive starts from rest.
    clock->advance(2);
    driver.setIsInside(true);
    driver.step();
    clock->advance(0.5);
    driver.step();
    // Two frames half a second apart leave dive near 0.
    EXPECT_LT(driver.dive(), 0.01);
    const int drawn = driver.frames();
    // 0.5 + 0.6 = 1.1 s after setIsInside, the dive timer fires, calls finishDive and steps once
    // more.
    clock->advance(0.6);
    EXPECT_TRUE(driver.isSettled());
    EXPECT_TRUE(driver.paused());
    EXPECT_DOUBLE_EQ(motion.motion.diveProgress, 1);
    EXPECT_DOUBLE_EQ(driver.dive(), 1) << "the shader was left half-way";
    EXPECT_EQ(driver.frames(), drawn + 1);

    // The rise restarts the timer with inside false, so after 1.1 s finishDive(false) leaves
    // progress at 0.
    driver.setIsInside(false);
    driver.step();
    clock->advance(1.1);
    EXPECT_DOUBLE_EQ(motion.motion.diveProgress, 0);
    EXPECT_DOUBLE_EQ(driver.dive(), 0);

    // With reduced motion no frames run between states, yet the timer's final step still draws the
    // dived state.
    driver.setReduceMotion(true);
    driver.setIsInside(true);
    clock->advance(1.1);
    EXPECT_DOUBLE_EQ(driver.dive(), 1);
}

TEST_F(FunnelFieldDriverTest, ADiveSettlesAfterItsTimeAndStopsFramesEvenUnderThePointer) {
    // Hover set before start keeps the field awake throughout, so only isSettled can pause it.
    driver.setIsHovered(true);
    driver.start();
    clock->advance(2);
    driver.setIsInside(true);
    EXPECT_TRUE(driver.isDiving());
    // 1.09 s is just short of diveSeconds; 0.02 s more passes it.
    clock->advance(1.09);
    EXPECT_FALSE(driver.isSettled());
    clock->advance(0.02);
    EXPECT_TRUE(driver.isSettled());
    EXPECT_TRUE(driver.paused());

    // Rising again clears the settled state at once.
    driver.setIsInside(false);
    EXPECT_FALSE(driver.isSettled());
    EXPECT_FALSE(driver.paused());
}

TEST_F(FunnelFieldDriverTest, InsideOnAndOffWithinTheDiveNeverSettles) {
    driver.start();
    bool everSettled = false;
    // Records whether any states signal ever saw a settled field, which would catch a settle that
    // was later undone.
    QObject::connect(&driver, &FunnelFieldDriver::statesChanged, [&] { everSettled |= driver.isSettled(); });
    clock->advance(0.5);
    // This re-keys the running first dive with inside true, and the next change re-keys it again
    // with false.
    driver.setIsInside(true);
    clock->advance(0.5);
    driver.setIsInside(false);
    clock->advance(1.09);  // 1.1 s after the last change is the end of the dive
    EXPECT_TRUE(driver.isDiving());
    clock->advance(0.02);
    EXPECT_FALSE(driver.isDiving());
    clock->advance(5);
    // The timer keyed with inside true was cancelled before it fired, so no settled state ever
    // appeared.
    EXPECT_FALSE(everSettled);
    EXPECT_FALSE(driver.isSettled());
}

TEST_F(FunnelFieldDriverTest, AModeSwitchInAnInactiveWindowMorphsThenCoastsThenStops) {
    driver.start();
    // 5 s covers the dive and the coast, so the field is paused before the switch.
    clock->advance(5);
    ASSERT_TRUE(driver.paused());

    driver.setIsConvert(true);
    EXPECT_TRUE(driver.isMorphing());
    EXPECT_FALSE(driver.paused());
    // Passing morphSeconds ends awake, which starts the coast.
    clock->advance(0.81);
    EXPECT_FALSE(driver.isMorphing());
    EXPECT_TRUE(driver.isCoasting());
    // The coast began when the morph ended at 0.8 s and runs to 2.2 s, which lies between 0.81 +
    // 1.38 and that plus 0.02.
    clock->advance(1.38);
    EXPECT_FALSE(driver.paused());
    clock->advance(0.02);
    EXPECT_TRUE(driver.paused());
}

TEST_F(FunnelFieldDriverTest, HoverWakesTheFieldAndLeavingCoasts) {
    driver.start();
    clock->advance(5);
    driver.setIsHovered(true);
    EXPECT_TRUE(driver.awake());
    // Being awake again makes startAwakeTimer drop the coast at once.
    EXPECT_FALSE(driver.isCoasting());
    driver.setIsHovered(false);
    // Leaving starts a coast right away, so the field keeps drawing.
    EXPECT_TRUE(driver.isCoasting());
    EXPECT_FALSE(driver.paused());
}

TEST_F(FunnelFieldDriverTest, AStepAdvancesTheSharedMotionOnTheClock) {
    // The well is the pointer measured from the origin: (30 − 10, 40 − 10) = (20, 30).
    motion.motion.pointer = QPointF(30, 40);
    driver.setOrigin(QPointF(10, 10));
    driver.step();
    EXPECT_EQ(motion.motion.lastDate, clock->now());
    EXPECT_EQ(driver.well(), QPointF(20, 30));
    EXPECT_EQ(driver.frames(), 1);
    EXPECT_EQ(driver.pressAge(), -1);
}

// On a software renderer a pointer resting over the field slows it after its first seconds;
// anything else that moves the field, or a graphics card, keeps every frame.
TEST_F(FunnelFieldDriverTest, ARestingPointerOnASoftwareRendererSlowsTheFieldAfterItsFirstSeconds) {
    driver.setSoftwareRendered(true);
    driver.start();
    // Rest first, so the hover is the only thing waking the field.
    clock->advance(1.1 + 1.4 + 0.01);
    driver.setIsHovered(true);
    EXPECT_FALSE(driver.isSlowed());
    EXPECT_EQ(driver.frameMilliseconds(), 0);
    // fullRateSeconds after the hover began, the slow timer fires and isSlowed turns true.
    clock->advance(FunnelFieldDriver::fullRateSeconds - 0.01);
    EXPECT_FALSE(driver.isSlowed());
    clock->advance(0.02);
    EXPECT_TRUE(driver.isSlowed());
    EXPECT_EQ(driver.frameMilliseconds(), FunnelFieldDriver::slowFrameMilliseconds);
    EXPECT_EQ(driver.renderScale(), FunnelFieldDriver::slowRenderScale);
    EXPECT_FALSE(driver.paused()) << "slowed, not stopped";

    struct Case {
        const char* what;
        std::function<void(bool)> set;
    };
    // Each waker makes onlyHoverWakes false, which cancels the slow-down. When the waker ends, the
    // key flips back and a fresh full-rate span starts.
    const std::vector<Case> wakers{
        {"a drag", [&](bool on) { driver.setIsTargeted(on); }},
        {"a drag's location", [&](bool on) { driver.setHasDragLocation(on); }},
        {"a morph", [&](bool on) {
             // A morph is switched on by flipping the mode and off by letting morphSeconds pass.
             if (on) driver.setIsConvert(!driver.isConvert());
             else clock->advance(FunnelFieldDriver::morphSeconds + 0.01);
         }},
    };
    for (const Case& c : wakers) {
        c.set(true);
        EXPECT_FALSE(driver.isSlowed()) << c.what << " runs at full rate";
        EXPECT_EQ(driver.renderScale(), 1.0) << c.what;
        c.set(false);
        EXPECT_FALSE(driver.isSlowed()) << "the first seconds again after " << c.what;
        clock->advance(FunnelFieldDriver::fullRateSeconds + 0.01);
        EXPECT_TRUE(driver.isSlowed()) << c.what;
    }

    // Leaving drops the slow-down; hovering again on a non-software renderer never keys it.
    driver.setIsHovered(false);
    EXPECT_FALSE(driver.isSlowed());
    driver.setIsHovered(true);
    driver.setSoftwareRendered(false);
    clock->advance(60);
    EXPECT_FALSE(driver.isSlowed()) << "a graphics card draws every frame";
    EXPECT_EQ(driver.frameMilliseconds(), 0);
}

// Only the name decides. A name that mentions LLVM is not enough, since a graphics card's name can
// carry it too.
TEST(RenderKindTest, TheDriversThatDrawOnTheProcessorAreKnownByName) {
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "Gallium 0.4 on softpipe", "Software Rasterizer",
                             "Mesa DRI swrast", "SwiftShader Device (LLVM 10.0.0)", "Lavapipe"}) {
        EXPECT_TRUE(isSoftwareRendererName(QString::fromLatin1(name))) << name;
    }
    for (const char* name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)",
                             "NVIDIA GeForce GTX 1060/PCIe/SSE2", ""}) {
        EXPECT_FALSE(isSoftwareRendererName(QString::fromLatin1(name))) << name;
    }
}

}  // namespace
}  // namespace brimvaler
