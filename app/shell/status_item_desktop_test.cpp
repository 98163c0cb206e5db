// The menu-bar item on an X server and a session bus of its own: with a stand-in tray host it
// registers there as a status notifier item; without one the application goes on without it.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include <memory>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "app/shell/status_item_controller.h"
#include "app/shell/tray_icon.h"

namespace brimvaler {
namespace {

// What a desktop's tray host offers: the watcher that items register with.
class StatusNotifierWatcherStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    QStringList registered;

    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return registered; }

public slots:
    void RegisterStatusNotifierItem(const QString& service) { registered << service; }
    void RegisterStatusNotifierHost(const QString&) {}
};

class StatusItemDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.isConnected()) << "no session bus"; }
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("tray-host")); }

    std::unique_ptr<StatusItemController> makeItem(std::unique_ptr<TrayIcon> tray) {
        return std::make_unique<StatusItemController>(std::move(tray), StatusItemController::systemTimers(),
                                                      StatusItemController::Callbacks{});
    }

    QDBusConnection host =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray-host"));
};

TEST_F(StatusItemDesktopTest, TheItemRegistersWithTheTrayHostAndReadsBrimvaler) {
    StatusNotifierWatcherStandIn watcher;
    ASSERT_TRUE(host.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                                    QDBusConnection::ExportAllContents));
    ASSERT_TRUE(host.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    std::unique_ptr<TrayIcon> tray = TrayIcon::makeIfAvailable();
    ASSERT_TRUE(tray) << "the tray host was not found";
    auto item = makeItem(std::move(tray));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher.registered.isEmpty(); }, 30000)) << "no registration";
    ASSERT_EQ(watcher.registered.size(), 1);

    // The host reads the item's tooltip from the service it registered.
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher.registered.front(), QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Title");
    const QDBusMessage reply = host.call(get);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(reply.arguments().value(0).value<QDBusVariant>().variant().toString().toStdString(),
              "Brimvaler");

    // A busy model spins it without trouble.
    item->applyModelState(true, std::nullopt, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return item->spinPhase() > 0.1; }, 30000))
        << "the spinner does not run";
    item->applyModelState(false, std::nullopt, 0);
}

TEST_F(StatusItemDesktopTest, WithoutATrayHostThereIsNoItem) {
    EXPECT_FALSE(TrayIcon::makeIfAvailable());
}

}  // namespace
}  // namespace brimvaler

#include "status_item_desktop_test.moc"
