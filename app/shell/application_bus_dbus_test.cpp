// The application on a session bus of the test's own: one instance, a second start that hands over
// its files, and the request signal from another connection.

#include "app/shell/application_bus.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QTest>

#include <filesystem>
#include <string>
#include <vector>

#include "app/requests/finder_requests.h"
#include "app/shell/app_delegate.h"
#include "app/shell/shell_test_support.h"
#include "platform/plist/property_list.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

using Calls = std::vector<std::string>;

// Gives every wait on the bus up to 60000 ms, a wide margin because a second process has to start,
// reach the bus and have its call answered while the condition is polled.
bool waitOnBus(const std::function<bool()>& condition) {
    return testing_support::waitFor(condition, std::chrono::milliseconds(60000));
}

// Each test holds the well-known name through `bus` on the default session connection, while
// `other` is a second connection to the same bus, so calls and signals sent on it reach `bus` as
// if from another process. The handlers record each token and route the work to a real
// AppDelegate, whose fake model logs every call as a string, so tests compare call order and
// tokens.
class ApplicationBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails at once without a session bus, since start would then answer noBus and no test
        // below could run.
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
            << "no session bus: run under dbus-run-session";
        delegate.setOpenMainWindow([this] { model.calls.push_back("open window"); });
        delegate.connectModel(model);
        // Start must answer owned: if the name were already held elsewhere, every call in these
        // tests would reach that other process instead of this fixture.
        ASSERT_EQ(bus.start({[this](const auto& paths, const ActivationToken& token) {
                                 tokens.push_back(token);
                                 delegate.open(paths);
                             },
                             [this](const ActivationToken& token) {
                                 tokens.push_back(token);
                                 delegate.showMainWindow();
                             },
                             [this] { delegate.drainFinderRequests(); }}),
                  ApplicationBus::Claim::owned);
    }
    // Drops the named "other" connection, because connectToBus with a name already in use returns
    // that same connection, and the next test's fixture must get a fresh one.
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("other")); }

    // The program started again with the arguments, from the folder; its exit code.
    int startAgain(const QStringList& arguments, const std::filesystem::path& folder,
                   const ActivationToken& token = {}) {
        QProcess second;
        second.setWorkingDirectory(QString::fromStdString(folder.string()));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Inherited token variables are cleared first, so the second start carries only the token
        // the test passes and the comparisons of received tokens do not depend on the runner's
        // environment.
        environment.remove(QStringLiteral("XDG_ACTIVATION_TOKEN"));
        environment.remove(QStringLiteral("DESKTOP_STARTUP_ID"));
        if (!token.activationToken.isEmpty())
            environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), token.activationToken);
        if (!token.startupId.isEmpty())
            environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), token.startupId);
        second.setProcessEnvironment(environment);
        second.start(QString::fromStdString(testing_support::builtFile(BRIMVALER_PROGRAM).string()),
                     arguments);
        // The event loop turns meanwhile: the first instance's answer comes from here.
        EXPECT_TRUE(waitOnBus([&] { return second.state() == QProcess::NotRunning; }))
            << "the second start lingers";
        // A crash of the second start would show here, with its error output attached.
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << second.readAllStandardError().toStdString();
        return second.exitCode();
    }

    shell_testing::FakeShellModel model;
    std::vector<ActivationToken> tokens;
    AppDelegate delegate{AppDelegate::Neighbours{[] { return FinderRequests::takePending(); }, {}}};
    ApplicationBus bus{QDBusConnection::sessionBus()};
    QDBusConnection other =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
};

TEST_F(ApplicationBusTest, ASecondStartHandsItsFilesMadeAbsoluteToTheFirstAndEnds) {
    testing_support::TempDir folder;
    EXPECT_EQ(startAgain({QStringLiteral("a.png"), (folder / "sub/b.jpg").c_str()}, folder.path()), 0);
    // Three calls are expected: the switch to compress mode, the compress itself and the window
    // opening.
    ASSERT_TRUE(waitOnBus([&] { return model.calls.size() >= 3; }));
    EXPECT_EQ(model.calls,
              (Calls{"setMode compress",
                     "compress " + (folder / "a.png").string() + " " + (folder / "sub/b.jpg").string(),
                     "open window"}))
        << "the files came in behind the user's back";

    // Without files it asks the first to show itself.
    model.calls.clear();
    // No arguments, so the second start calls Activate: only the window opens, with no mode
    // change.
    EXPECT_EQ(startAgain({}, folder.path()), 0);
    ASSERT_TRUE(waitOnBus([&] { return !model.calls.empty(); }));
    EXPECT_EQ(model.calls, Calls{"open window"});
}

// The desktop's token of the second start reaches the first, so its window may come forward.
TEST_F(ApplicationBusTest, ASecondStartPassesTheDesktopsActivationTokenOn) {
    testing_support::TempDir folder;
    const ActivationToken token{QStringLiteral("wayland-7f3a"), QStringLiteral("nautilus-2-host-0_TIME4242")};
    EXPECT_EQ(startAgain({QStringLiteral("a.png")}, folder.path(), token), 0);
    ASSERT_TRUE(waitOnBus([&] { return !tokens.empty(); }));
    EXPECT_EQ(tokens.back(), token);
    // Only the startup id is set here, so startAgain leaves XDG_ACTIVATION_TOKEN unset; the test
    // expects startupTimestamp to read 9 from "id_TIME9".
    EXPECT_EQ(startAgain({}, folder.path(), {{}, QStringLiteral("id_TIME9")}), 0);
    ASSERT_TRUE(waitOnBus([&] { return tokens.size() == 2; }));
    EXPECT_EQ(tokens.back(), (ActivationToken{{}, QStringLiteral("id_TIME9")}));
    EXPECT_EQ(startupTimestamp(tokens.back().startupId), 9u);

    // Whatever else a caller puts there is no token.
    QDBusMessage call =
        QDBusMessage::createMethodCall(ApplicationBus::serviceName, ApplicationBus::objectPath,
                                       ApplicationBus::interfaceName, QStringLiteral("Activate"));
    // A token string containing a space and a startup id that is an integer rather than a string:
    // the test expects both to be ignored, leaving an empty token.
    call << QVariantMap{{QStringLiteral("activation-token"), QStringLiteral("two words")},
                        {QStringLiteral("desktop-startup-id"), 7}};
    ASSERT_TRUE(other.send(call));
    ASSERT_TRUE(waitOnBus([&] { return tokens.size() == 3; }));
    EXPECT_TRUE(tokens.back().empty());
}

TEST_F(ApplicationBusTest, TheNameHasOneOwnerAndOpenTakesAbsolutePathsOnly) {
    // A second ApplicationBus on `other`, which is the same bus, finds the name taken and gets
    // alreadyRuns; a connection named "nowhere" was never connected, which gives noBus.
    ApplicationBus second(other);
    EXPECT_EQ(second.start({}), ApplicationBus::Claim::alreadyRuns);
    ApplicationBus unconnected(QDBusConnection(QStringLiteral("nowhere")));
    EXPECT_EQ(unconnected.start({}), ApplicationBus::Claim::noBus);

    QDBusMessage call =
        QDBusMessage::createMethodCall(ApplicationBus::serviceName, ApplicationBus::objectPath,
                                       ApplicationBus::interfaceName, QStringLiteral("Open"));
    // A relative path, an absolute one and an empty string go through the one-argument Open; only
    // "/abs/c.png" is expected to reach the model.
    call << QStringList{QStringLiteral("relative.png"), QStringLiteral("/abs/c.png"), QString()};
    ASSERT_TRUE(other.send(call));
    ASSERT_TRUE(waitOnBus([&] { return model.calls.size() >= 3; }));
    EXPECT_EQ(model.calls, (Calls{"setMode compress", "compress /abs/c.png", "open window"}));
}

TEST_F(ApplicationBusTest, ARequestSignalFromAnotherConnectionDrainsTheFolder) {
    const std::filesystem::path folder = *FinderRequests::folder();
    std::filesystem::create_directories(folder);
    ::chmod(folder.parent_path().c_str(), 0700);
    ::chmod(folder.c_str(), 0700);
    // A binary property list that asks for one JPEG export, left in the request folder before the
    // signal announces it.
    testing_support::writeFile(folder / "A1B2.plist",
                               platform::plist::writeBinary(platform::plist::Dictionary{
                                   {"exportJPEG", platform::plist::Array{"/photos/a.png"}}}));

    // The signal has no destination, so it reaches every listener; the application hears it
    // because it listens to this interface from any sender.
    QDBusMessage signal = QDBusMessage::createSignal(
        ApplicationBus::objectPath, ApplicationBus::interfaceName, QStringLiteral("RequestPosted"));
    ASSERT_TRUE(other.send(signal));
    ASSERT_TRUE(waitOnBus([&] { return model.calls.size() >= 2; }));
    // The window opens before the export is run, and the drained request file is removed
    // afterwards.
    EXPECT_EQ(model.calls, (Calls{"open window", "export jpeg /photos/a.png"}));
    EXPECT_FALSE(std::filesystem::exists(folder / "A1B2.plist"));
}

}  // namespace
}  // namespace brimvaler
