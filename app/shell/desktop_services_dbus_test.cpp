// The desktop's services on a session bus of the test's own, with stand-ins for the file manager
// and the settings portal.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/shell/desktop_appearance.h"
#include "app/shell/desktop_services.h"
#include "app/views/appearance.h"
#include "tests/app_support/wait_for.h"

namespace brimvaler {
namespace {

bool waitOnServices(const std::function<bool()>& condition) {
    return testing_support::waitFor(condition, std::chrono::milliseconds(20000));
}

// The file manager's selection service, on a connection of its own so calls cross the bus.
class FileManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    std::vector<std::pair<QStringList, QString>> calls;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId) { calls.emplace_back(uris, startupId); }
};

// The settings portal: answers Read from a table, as the real one does, wrapped twice.
class PortalStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::map<std::pair<QString, QString>, QVariant> values;

public slots:
    QDBusVariant Read(const QString& group, const QString& key) {
        const auto found = values.find({group, key});
        if (found == values.end()) return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant())));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(found->second)));
    }
};

class DesktopServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standIn.isConnected()) << "no session bus: run under dbus-run-session";
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("stand-in")); }

    QDBusConnection standIn =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-in"));
};

TEST_F(DesktopServicesTest, TheFileManagerGetsOneCallWithEveryFilePercentEncoded) {
    FileManagerStandIn fileManager;
    ASSERT_TRUE(standIn.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(standIn.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    revealFilesInFinder({"/tmp/shots/a b#1.png", "/tmp/shots/\xC3\xA9t\xC3\xA9.png"});
    ASSERT_TRUE(waitOnServices([&] { return !fileManager.calls.empty(); }));
    QTest::qWait(100);
    ASSERT_EQ(fileManager.calls.size(), 1u);
    const QStringList expected{QStringLiteral("file:///tmp/shots/a%20b%231.png"),
                               QStringLiteral("file:///tmp/shots/%C3%A9t%C3%A9.png")};
    EXPECT_EQ(fileManager.calls[0].first, expected);
    EXPECT_EQ(fileManager.calls[0].second, QString());
}

TEST_F(DesktopServicesTest, WithoutAFileManagerTheFirstFilesFolderOpens) {
    std::optional<std::filesystem::path> opened;
    revealFiles({"/tmp/shots/a.png", "/elsewhere/b.png"}, QDBusConnection::sessionBus(),
                [&](const std::filesystem::path& folder) { opened = folder; });
    ASSERT_TRUE(waitOnServices([&] { return opened.has_value(); }));
    EXPECT_EQ(*opened, std::filesystem::path("/tmp/shots"));
}

TEST_F(DesktopServicesTest, TheColourSchemeAndReducedMotionFollowThePortal) {
    PortalStandIn portal;
    portal.values[{QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme")}] =
        QVariant::fromValue(1u);
    portal.values[{QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations")}] =
        false;
    ASSERT_TRUE(standIn.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(standIn.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    Appearance& appearance = Appearance::shared();
    appearance.setColorScheme(ColorScheme::light);
    appearance.setReduceMotion(false);
    DesktopAppearance desktop(QDBusConnection::sessionBus(), appearance);
    ASSERT_TRUE(waitOnServices([&] { return appearance.isDark() && appearance.reduceMotion(); }));

    const auto announce = [&](const QString& group, const QString& key, const QVariant& value) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << group << key << QVariant::fromValue(QDBusVariant(value));
        ASSERT_TRUE(standIn.send(signal));
    };
    announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
             QVariant::fromValue(2u));
    EXPECT_TRUE(waitOnServices([&] { return !appearance.isDark(); }));
    announce(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), true);
    EXPECT_TRUE(waitOnServices([&] { return !appearance.reduceMotion(); }));
    announce(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
             QVariant::fromValue(1u));
    EXPECT_TRUE(waitOnServices([&] { return appearance.isDark(); }));
}

TEST(DesktopAppearanceTest, ReadsThePortalsColourSchemeValues) {
    EXPECT_EQ(DesktopAppearance::prefersDark(QVariant::fromValue(1u)), true);
    EXPECT_EQ(DesktopAppearance::prefersDark(QVariant::fromValue(2u)), false);
    EXPECT_EQ(DesktopAppearance::prefersDark(QVariant::fromValue(0u)), std::nullopt);
    EXPECT_EQ(DesktopAppearance::prefersDark(QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)))),
              true);
    EXPECT_EQ(DesktopAppearance::prefersDark(QVariant(QStringLiteral("dark"))), std::nullopt);
}

}  // namespace
}  // namespace brimvaler

#include "desktop_services_dbus_test.moc"
