// The backdrop's keyed timers and the rule that stops its frames, on a clock the test moves.

#include <gtest/gtest.h>

#include <memory>

#include "app/views/funnel_field_driver.h"
#include "tests/app_support/manual_view_clock.h"

namespace brimvaler {
namespace {

class FunnelFieldDriverTest : public ::testing::Test {
protected:
    std::shared_ptr<testing_support::ManualViewClock> clock =
        std::make_shared<testing_support::ManualViewClock>();
    SharedFieldMotion motion;
    FunnelFieldDriver driver{clock};

    void SetUp() override { driver.setMotion(&motion); }
};

TEST_F(FunnelFieldDriverTest, OnFirstShowItDivesAndMorphsThenCoastsToAStopInAnInactiveWindow) {
    driver.start();
    EXPECT_TRUE(driver.isDiving());
    EXPECT_TRUE(driver.isMorphing());
    EXPECT_FALSE(driver.paused());

    clock->advance(0.8);
    EXPECT_FALSE(driver.isMorphing());
    EXPECT_TRUE(driver.isDiving());

    clock->advance(0.3);  // 1.1 s: the rise is over, nothing keeps the field awake
    EXPECT_FALSE(driver.isDiving());
    EXPECT_FALSE(driver.isSettled());
    EXPECT_FALSE(driver.awake());
    EXPECT_TRUE(driver.isCoasting());
    EXPECT_FALSE(driver.paused());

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
    clock->advance(1.1 + 1.4 + 0.01);
    EXPECT_FALSE(driver.awake());
    EXPECT_TRUE(driver.paused());

    driver.setIsHovered(true);
    EXPECT_TRUE(driver.awake());
    EXPECT_FALSE(driver.paused());
    clock->advance(10);
    EXPECT_FALSE(driver.paused()) << "the pointer over it keeps it moving";

    driver.setWindowShown(false);
    EXPECT_TRUE(driver.paused()) << "a minimised window draws";
    driver.setWindowShown(true);
    EXPECT_FALSE(driver.paused());

    const int drawn = driver.frames();
    driver.setReduceMotion(true);
    EXPECT_TRUE(driver.paused());
    EXPECT_EQ(driver.frames(), drawn + 1) << "one still frame for the new state";
    driver.setIsConvert(true);
    EXPECT_EQ(driver.frames(), drawn + 2);
    EXPECT_DOUBLE_EQ(driver.swirl(), 1) << "the still frame shows the convert look";
}

// A busy or software-rendered window may draw only a few frames during the dive; each moves the
// field at most 0.05 s, yet the dive ends fully dived, and the rise fully risen.
TEST_F(FunnelFieldDriverTest, ADiveWithOnlyTwoFramesEndsDivedAndARiseEndsRisen) {
    driver.start();
    clock->advance(2);
    driver.setIsInside(true);
    driver.step();
    clock->advance(0.5);
    driver.step();
    EXPECT_LT(driver.dive(), 0.01);
    const int drawn = driver.frames();
    clock->advance(0.6);
    EXPECT_TRUE(driver.isSettled());
    EXPECT_TRUE(driver.paused());
    EXPECT_DOUBLE_EQ(motion.motion.diveProgress, 1);
    EXPECT_DOUBLE_EQ(driver.dive(), 1) << "the shader was left half-way";
    EXPECT_EQ(driver.frames(), drawn + 1);

    driver.setIsInside(false);
    driver.step();
    clock->advance(1.1);
    EXPECT_DOUBLE_EQ(motion.motion.diveProgress, 0);
    EXPECT_DOUBLE_EQ(driver.dive(), 0);

    driver.setReduceMotion(true);
    driver.setIsInside(true);
    clock->advance(1.1);
    EXPECT_DOUBLE_EQ(driver.dive(), 1);
}

TEST_F(FunnelFieldDriverTest, ADiveSettlesAfterItsTimeAndStopsFramesEvenUnderThePointer) {
    driver.setIsHovered(true);
    driver.start();
    clock->advance(2);
    driver.setIsInside(true);
    EXPECT_TRUE(driver.isDiving());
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
    QObject::connect(&driver, &FunnelFieldDriver::statesChanged, [&] { everSettled |= driver.isSettled(); });
    clock->advance(0.5);
    driver.setIsInside(true);
    clock->advance(0.5);
    driver.setIsInside(false);
    clock->advance(1.09);  // 1.1 s after the last change is the end of the dive
    EXPECT_TRUE(driver.isDiving());
    clock->advance(0.02);
    EXPECT_FALSE(driver.isDiving());
    clock->advance(5);
    EXPECT_FALSE(everSettled);
    EXPECT_FALSE(driver.isSettled());
}

TEST_F(FunnelFieldDriverTest, AModeSwitchInAnInactiveWindowMorphsThenCoastsThenStops) {
    driver.start();
    clock->advance(5);
    ASSERT_TRUE(driver.paused());

    driver.setIsConvert(true);
    EXPECT_TRUE(driver.isMorphing());
    EXPECT_FALSE(driver.paused());
    clock->advance(0.81);
    EXPECT_FALSE(driver.isMorphing());
    EXPECT_TRUE(driver.isCoasting());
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
    EXPECT_FALSE(driver.isCoasting());
    driver.setIsHovered(false);
    EXPECT_TRUE(driver.isCoasting());
    EXPECT_FALSE(driver.paused());
}

TEST_F(FunnelFieldDriverTest, AStepAdvancesTheSharedMotionOnTheClock) {
    motion.motion.pointer = QPointF(30, 40);
    driver.setOrigin(QPointF(10, 10));
    driver.step();
    EXPECT_EQ(motion.motion.lastDate, clock->now());
    EXPECT_EQ(driver.well(), QPointF(20, 30));
    EXPECT_EQ(driver.frames(), 1);
    EXPECT_EQ(driver.pressAge(), -1);
}

}  // namespace
}  // namespace brimvaler
