// The request helper on a session bus of the test's own: what it leaves in the request folder and
// what the application, or a stand-in owning its name, hears from it.

#include "file-manager-extension/request-helper/request_helper.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTimer>

#include <string>
#include <vector>

#include "app/model/application_id.h"
#include "app/shell/application_bus.h"
#include "tests/app_support/main_window_harness.h"
#include "tests/app_support/wait_for.h"
#include "tests/support/test_support.h"

namespace brimvaler {

// What the application's name owner hears: method calls and the request signal, in order.
class StandIn final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.quendalworks.brimvaler")
public:
    // Only scriptable slots are exported, so Activate can be called over the bus while
    // requestPosted cannot. The signal match names no sender, so a RequestPosted from any
    // connection on that path and interface is heard.
    explicit StandIn(QDBusConnection bus) : bus_(std::move(bus)) {
        bus_.registerObject(QString::fromLatin1(applicationObjectPath), this,
                            QDBusConnection::ExportScriptableSlots);
        bus_.connect(QString(), QString::fromLatin1(applicationObjectPath),
                     QString::fromLatin1(applicationId), QStringLiteral("RequestPosted"), this,
                     SLOT(requestPosted()));
    }
    // True only when this connection became the name's owner; any other registration answer counts
    // as failure.
    bool takeName() {
        return bus_.interface()->registerService(QString::fromLatin1(applicationId)).value() ==
               QDBusConnectionInterface::ServiceRegistered;
    }

    std::vector<std::string> heard;

public slots:
    Q_SCRIPTABLE void Activate() { heard.push_back("Activate"); }

private slots:
    void requestPosted() { heard.push_back("RequestPosted"); }

private:
    QDBusConnection bus_;
};

namespace {

using Path = std::filesystem::path;
using Heard = std::vector<std::string>;

QString requestProgram() {
    return QString::fromStdString(testing_support::builtFile(BRIMVALER_REQUEST_PROGRAM).string());
}

// lstat reports a symlink's own mode rather than its target's, and the mask keeps the permission
// bits without the file type.
mode_t permissionsOf(const Path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The error_code overload turns a missing folder into an empty list instead of an exception.
std::vector<Path> entriesOf(const Path& folder) {
    std::vector<Path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        found.push_back(entry.path());
    return found;
}

class RequestHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected())
            << "no session bus: run under dbus-run-session";
    }
    void TearDown() override {
        ::umask(previousMask);
        QDBusConnection::disconnectFromBus(QStringLiteral("standIn"));
    }

    // The helper, the alerts it showed kept.
    RequestHelper helper(const Path& application = "/bin/true",
                         std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        // The default program starts and exits at once, so a start that succeeds need not bring up
        // any application.
        return RequestHelper(
            QDBusConnection::sessionBus(), {application, wait}, [this](const RequestHelper::Alert& alert) {
                alerts.push_back(alert.title.toStdString() + " | " + alert.message.toStdString());
            });
    }
    // The stand-in's calls, once count of them have come.
    Heard heardAfter(std::size_t count) {
        // With a count of 0 the wait ends at once and only the 300 ms pause remains, which is how
        // a test checks that nothing was heard.
        testing_support::waitFor([&] { return standIn.heard.size() >= count; });
        // Anything more would come right after.
        QTest::qWait(300);
        return standIn.heard;
    }

    mode_t previousMask = ::umask(0);
    testing_support::TempDir runtime;
    testing_support::ScopedEnvVar runtimeVariable{"XDG_RUNTIME_DIR", runtime.path().string()};
    Path folder = runtime / "brimvaler/requests";
    StandIn standIn{QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("standIn"))};
    std::vector<std::string> alerts;
};

TEST_F(RequestHelperTest, ARunningApplicationIsActivatedThenToldOfOnePrivateRequest) {
    ASSERT_TRUE(standIn.takeName());
    EXPECT_EQ(helper().run({"compress", "--", "/f", "/a.png", "/b.png"}), RequestHelper::sent);

    const auto written = entriesOf(folder);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].extension(), ".plist");
    EXPECT_EQ(written[0].stem().string().size(), 36u);
    EXPECT_EQ(permissionsOf(written[0]), 0600);
    EXPECT_EQ(permissionsOf(folder), 0700);
    EXPECT_EQ(FinderRequests::takePending(),
              std::vector{FinderRequests::Request::compress({"/f", "/a.png", "/b.png"})});
    // Activate has to come before the signal.
    EXPECT_EQ(heardAfter(2), (Heard{"Activate", "RequestPosted"}));
    EXPECT_TRUE(alerts.empty());
}

// The timer fires from inside waitForName's event loop, so the name appears about a second into
// the helper's wait, after /bin/true was started. Only RequestPosted is heard because post is told
// not to activate, and with no one draining the folder the request file stays.
TEST_F(RequestHelperTest, AStartedApplicationIsToldOnceItsNameAppears) {
    QTimer::singleShot(1000, &standIn, [this] { EXPECT_TRUE(standIn.takeName()); });
    EXPECT_EQ(helper().run({"export", "exportMP4", "--", "/v/a.mov"}), RequestHelper::sent);
    EXPECT_EQ(heardAfter(1), Heard{"RequestPosted"});
    EXPECT_EQ(entriesOf(folder).size(), 1u);
}

TEST_F(RequestHelperTest, AnApplicationThatCannotStartLeavesNoRequestAndAnAlert) {
    // No one owns the name, so the helper writes the request and then fails to start the missing
    // program; the written file is removed and one alert is recorded.
    EXPECT_EQ(helper(runtime / "missing/brimvaler").run({"compress", "--", "/a.png"}), RequestHelper::failed);
    EXPECT_TRUE(entriesOf(folder).empty());
    EXPECT_EQ(alerts, std::vector<std::string>{
                          "Couldn’t open Brimvaler | Open Brimvaler, then try again from the file manager."});
}

TEST_F(RequestHelperTest, WithoutADisplayTheAlertGoesToStandardError) {
    // The tests' QApplication would show a box: the texts are read from a process of its own.
    QProcess process;
    // The child keeps the fixture's XDG_RUNTIME_DIR, so it meets the same folder. Without either
    // display variable, main builds only a QCoreApplication and presentAlert writes to standard
    // error.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    // A folder others may write to: nothing can be written, the alert is the answer.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    process.setProcessEnvironment(environment);
    process.start(requestProgram(), {"compress", "--", "/a.png"});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), RequestHelper::failed);
    EXPECT_EQ(process.readAllStandardError().toStdString(),
              "Couldn’t open Brimvaler\nOpen Brimvaler, then try again from the file manager.\n");
    EXPECT_TRUE(entriesOf(folder).empty());
}

TEST_F(RequestHelperTest, UnsafeFoldersGetNothing) {
    ASSERT_TRUE(standIn.takeName());
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0770);
    EXPECT_EQ(helper().run({"compress", "--", "/a.png"}), RequestHelper::failed);
    EXPECT_TRUE(entriesOf(folder).empty());

    std::filesystem::remove(folder);
    testing_support::TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), folder);
    EXPECT_EQ(helper().run({"compress", "--", "/a.png"}), RequestHelper::failed);
    EXPECT_TRUE(entriesOf(elsewhere.path()).empty());
    EXPECT_EQ(alerts.size(), 2u);
    EXPECT_EQ(heardAfter(0), Heard{});
}

TEST_F(RequestHelperTest, AnyOtherFormOfArgumentsExitsTwoAndWritesNothing) {
    // Each form fails one check of parse: no words, no "--", no path after it, a path not starting
    // with '/', a missing or unaccepted export key, or an unknown first word.
    const std::vector<std::vector<std::string>> forms{
        {},
        {"compress"},
        {"compress", "--"},
        {"compress", "/a.png"},
        {"compress", "--", "a.png"},
        {"compress", "--", "/a.png", "b.png"},
        {"export", "--", "/a.png"},
        {"export", "exportGIF", "--", "/a.png"},
        {"export", "exportPNG", "/a.png"},
        {"trash", "--", "/a.png"},
    };
    for (const auto& form : forms) {
        EXPECT_EQ(helper().run(form), RequestHelper::badArguments) << ::testing::PrintToString(form);
    }
    EXPECT_EQ(RequestHelper::parse({"export", "extractAudio", "--", "/v/a.mp4"}),
              FinderRequests::Request::exportFiles(zorvane::ExportFormat::extractAudio, {"/v/a.mp4"}));
    // The built program rejects a relative path before it touches the request folder, so
    // runtime/brimvaler is never created.
    QProcess process;
    process.start(requestProgram(), {"compress", "--", "a.png"});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), RequestHelper::badArguments);
    EXPECT_FALSE(std::filesystem::exists(runtime / "brimvaler"));
    EXPECT_TRUE(alerts.empty());
}

// The real application claims the bus name with three handlers, the third of which drains the
// finder requests. The helper, started as its own process, finds the name owned, and the request
// shows up as one row in convert mode for the written a.flac.
TEST_F(RequestHelperTest, TheRealApplicationListsTheRequestedConversion) {
    testing_support::TempDir files;
    testing_support::writeFile(files / "a.flac", std::string_view("fLaC"));
    BrimvalerApp::Shell shell;
    shell.delegate.takePending = [] { return FinderRequests::takePending(); };
    testing_support::MainWindowHarness harness(ColorScheme::dark, nullptr, std::move(shell));
    AppDelegate& delegate = harness.app().delegate();
    ApplicationBus bus(QDBusConnection::sessionBus());
    ASSERT_EQ(bus.start({[&delegate](const auto& paths, const ActivationToken&) { delegate.open(paths); },
                         [&delegate](const ActivationToken&) { delegate.showMainWindow(); },
                         [&delegate] { delegate.drainFinderRequests(); }}),
              ApplicationBus::Claim::owned);

    QProcess process;
    process.start(requestProgram(),
                  {"export", "exportM4A", "--", QString::fromStdString((files / "a.flac").string())});
    ASSERT_TRUE(testing_support::waitFor([&] { return process.state() == QProcess::NotRunning; }));
    EXPECT_EQ(process.exitCode(), RequestHelper::sent) << process.readAllStandardError().toStdString();
    ASSERT_TRUE(testing_support::waitFor([&] { return !harness.model().rows().empty(); }));
    EXPECT_EQ(harness.model().mode(), AppMode::convert);
    ASSERT_EQ(harness.model().rows().size(), 1u);
    EXPECT_EQ(harness.model().rows()[0].url, files / "a.flac");
}

}  // namespace
}  // namespace brimvaler

#include "request_helper_dbus_test.moc"
