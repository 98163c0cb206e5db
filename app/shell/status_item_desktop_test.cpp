// The menu-bar item on an X server and a session bus of its own: with a stand-in tray host it
// registers there as a status notifier item; without one the application goes on without it.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include <QDBusPendingCall>
#include <QThread>

#include <memory>
#include <mutex>
#include <vector>

#include "app/shell/shell_test_support.h"
#include "app/shell/status_item_controller.h"
#include "app/shell/tray_icon.h"

namespace brimvaler {
namespace {

// What a desktop's tray host offers: the watcher that items register with. It answers on a thread
// of its own, since the application asks it with blocking calls from the GUI thread.
class StatusNotifierWatcherStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const {
        std::lock_guard lock(mutex_);
        return registered_;
    }

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        std::lock_guard lock(mutex_);
        registered_ << service;
    }
    void RegisterStatusNotifierHost(const QString&) {}

private:
    mutable std::mutex mutex_;
    QStringList registered_;
};

class StatusItemDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.isConnected()) << "no session bus";
        thread.start();
    }
    void TearDown() override {
        host.unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
        // Deleted on the thread it lives on.
        if (watcher->thread() == QThread::currentThread()) {
            delete watcher;
        } else {
            QMetaObject::invokeMethod(
                watcher, [watcher = watcher] { delete watcher; }, Qt::BlockingQueuedConnection);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("tray-host"));
        thread.quit();
        thread.wait();
    }

    std::unique_ptr<StatusItemController> makeItem(std::unique_ptr<TrayIcon> tray) {
        return std::make_unique<StatusItemController>(std::move(tray), ViewClock::standard(),
                                                      StatusItemController::Callbacks{});
    }

    QDBusConnection host =
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("tray-host"));
    // Answers on the thread, where it is also deleted.
    StatusNotifierWatcherStandIn* watcher = new StatusNotifierWatcherStandIn;
    QThread thread;
};

TEST_F(StatusItemDesktopTest, TheItemRegistersWithTheTrayHostAndReadsBrimvaler) {
    ASSERT_TRUE(host.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                                    QDBusConnection::ExportAllContents));
    watcher->moveToThread(&thread);
    ASSERT_TRUE(host.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    std::unique_ptr<TrayIcon> tray = TrayIcon::makeIfAvailable();
    ASSERT_TRUE(tray) << "the tray host was not found";
    auto item = makeItem(std::move(tray));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher->items().isEmpty(); }, 30000)) << "no registration";
    ASSERT_EQ(watcher->items().size(), 1);

    // The host reads the item's title from the service it registered; the item answers on this
    // thread, so the call must not block it.
    QDBusMessage get = QDBusMessage::createMethodCall(
        watcher->items().front(), QStringLiteral("/StatusNotifierItem"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("ToolTip");
    QDBusPendingCall pending = host.asyncCall(get);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.isFinished(); }, 30000));
    const QDBusMessage reply = pending.reply();
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    // (icon name, icon pixmaps, title, text)
    const QDBusArgument toolTip =
        reply.arguments().value(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    ASSERT_EQ(toolTip.currentSignature().toStdString(), "(sa(iiay)ss)");
    QString iconName, title, text;
    toolTip.beginStructure();
    toolTip >> iconName;
    toolTip.beginArray();
    while (!toolTip.atEnd()) {
        int width = 0, height = 0;
        QByteArray pixels;
        toolTip.beginStructure();
        toolTip >> width >> height >> pixels;
        toolTip.endStructure();
    }
    toolTip.endArray();
    toolTip >> title >> text;
    toolTip.endStructure();
    EXPECT_EQ(title.toStdString(), "Brimvaler");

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
