// The dock's progress on a session bus of the test's own: a listener on another connection hears
// the launcher entry's updates while the model works, and their end.

#include "app/shell/launcher_entry.h"

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

#include <cmath>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

using testing_support::waitFor;

// What a dock hears: every Update of the launcher-entry interface, from any sender.
class DockStandIn : public QObject {
    Q_OBJECT
public:
    // Empty service and path match any sender. The listener is on its own connection, apart from
    // the entry's.
    explicit DockStandIn(QDBusConnection bus) : bus_(std::move(bus)) {
        bus_.connect(QString(), QString(), LauncherEntry::interfaceName, QStringLiteral("Update"), this,
                     SLOT(update(QDBusMessage)));
    }
    std::vector<QVariantList> heard;

public slots:
    // Each signal's arguments: the application URI first, then the property map.
    void update(const QDBusMessage& message) { heard.push_back(message.arguments()); }

private:
    QDBusConnection bus_;
};

class LauncherEntryTest : public ::testing::Test {
protected:
    // The test cannot run without a session bus, so it stops at once rather than waiting for
    // signals.
    void SetUp() override { ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus"; }
    // Closes the named "dock" connection so the next test's fixture can open a new one under the
    // same name.
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("dock")); }

    // The map arrives as a D-Bus argument, so `qdbus_cast` unpacks it.
    QVariantMap last() { return qdbus_cast<QVariantMap>(dock.heard.back().at(1)); }

    // Declared before `entry`, so the listener is connected before the entry can send anything.
    DockStandIn dock{QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("dock"))};
    shell_testing::FakeShellModel model;
    LauncherEntry entry{QDBusConnection::sessionBus()};
};

TEST_F(LauncherEntryTest, TheDockHearsProgressAndCountWhileABatchRunsAndTheirEnd) {
    model.compressed = 4;  // from an earlier batch
    entry.setModel(&model);
    model.set(model.working, true);
    // The first signal comes only once the model works, since idle states before any busy period
    // are not sent.
    ASSERT_TRUE(waitFor([&] { return !dock.heard.empty(); }));
    EXPECT_EQ(dock.heard.back().at(0).toString(),
              QStringLiteral("application://com.quendalworks.brimvaler.desktop"));
    EXPECT_EQ(last().value(QStringLiteral("progress-visible")).toBool(), true);
    // No progress set yet, so the missing value reads as 0.
    EXPECT_EQ(last().value(QStringLiteral("progress")).toDouble(), 0.0) << "no progress known yet";
    EXPECT_EQ(last().value(QStringLiteral("count-visible")).toBool(), false);

    // Many changes in one turn reach the dock once, as the last of them.
    const std::size_t before = dock.heard.size();
    model.set(model.progress, 0.1);
    model.set(model.progress, 0.25);
    model.set(model.compressed, 5);
    ASSERT_TRUE(waitFor([&] { return dock.heard.size() > before; }));
    // Gives any second, unwanted signal time to arrive before counting.
    QTest::qWait(100);
    EXPECT_EQ(dock.heard.size(), before + 1);
    EXPECT_DOUBLE_EQ(last().value(QStringLiteral("progress")).toDouble(), 0.25);
    // 5 compressed now minus the 4 present when the work began.
    EXPECT_EQ(last().value(QStringLiteral("count")).toLongLong(), 1) << "files of this run only";
    EXPECT_EQ(last().value(QStringLiteral("count-visible")).toBool(), true);

    model.set(model.working, false);
    // Ending the work sends the state with progress and count hidden.
    ASSERT_TRUE(waitFor([&] { return !last().value(QStringLiteral("progress-visible")).toBool(); }));
    EXPECT_FALSE(last().value(QStringLiteral("count-visible")).toBool());
}

TEST(LauncherEntryState, ProgressStaysWithinZeroAndOne) {
    struct Case {
        bool busy;
        std::optional<double> progress;
        int ended;
        LauncherEntry::State expected;
    };
    // Not busy gives the default state whatever the inputs. Progress that is missing, negative or
    // NaN gives 0, and 1.25 gives 1. Count 0 stays hidden.
    const std::vector<Case> cases{
        {false, 0.5, 3, {}},
        {true, std::nullopt, 0, {0, true, 0, false}},
        {true, 0.5, 2, {0.5, true, 2, true}},
        {true, 1.25, 1, {1, true, 1, true}},
        {true, -0.5, 0, {0, true, 0, false}},
        {true, std::nan(""), 0, {0, true, 0, false}},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(LauncherEntry::stateFor(entry.busy, entry.progress, entry.ended), entry.expected)
            << entry.busy << " " << entry.progress.value_or(-9) << " " << entry.ended;
    }
}

}  // namespace
}  // namespace brimvaler

#include "launcher_entry_dbus_test.moc"
