// The module whose request helper cannot be started tells the user through a desktop
// notification: a build of the module naming a helper that is not there, and a stand-in
// notification server on a session bus of the test's own.

#include <gio/gio.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "file-manager-extension/loaded_module.h"
#include "tests/support/test_support.h"

namespace brimvaler_extension_testing {
namespace {

// Introspection data for Notify with the argument types of the desktop notification spec (app
// name, replaced id, icon, summary, body, actions, hints, timeout), returning an id; call()
// unpacks the parameters in the same order.
constexpr char notificationsInterface[] =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'>"
    "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
    "</method></interface></node>";

// The four strings the test checks from one Notify; the replaced id, actions, hints and timeout
// are read and dropped.
struct Notification {
    std::string app;
    std::string icon;
    std::string summary;
    std::string body;
};

// Owns org.freedesktop.Notifications on a connection of its own and records every Notify.
class NotificationServer {
public:
    NotificationServer() {
        GError* error = nullptr;
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(address, nullptr) << (error ? error->message : "");
        if (!address) return;
        // This is a connection of its own rather than the process's shared bus, joined to the bus
        // through the message-bus handshake. Closing it in the destructor therefore leaves every
        // other connection alone.
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        EXPECT_NE(connection_, nullptr) << (error ? error->message : "");
        if (!connection_) return;
        info_ = g_dbus_node_info_new_for_xml(notificationsInterface, nullptr);
        // Static storage keeps the table alive for as long as the object stays registered; only
        // method calls are handled, with no property reads or writes.
        static const GDBusInterfaceVTable table{&NotificationServer::call, nullptr, nullptr, {}};
        registration_ =
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                              info_->interfaces[0], &table, this, nullptr, nullptr);
        // The name is asked for only after the object is registered, so a Notify arriving as soon
        // as the name is owned already finds its handler.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        EXPECT_NE(reply, nullptr) << (error ? error->message : "");
        if (reply) {
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            EXPECT_EQ(answer, 1u) << "the name is the test's";
            g_variant_unref(reply);
        }
        if (error) g_error_free(error);
    }
    // The object is unregistered before its connection is closed and released, and the node info,
    // whose interface the registration used, is freed last. Each step is skipped when the
    // constructor stopped before it.
    ~NotificationServer() {
        if (connection_) {
            if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        if (info_) g_dbus_node_info_unref(info_);
    }
    NotificationServer(const NotificationServer&) = delete;
    NotificationServer& operator=(const NotificationServer&) = delete;

    std::vector<Notification> received;

private:
    // Runs on the main context of the thread that registered the object, so only while the test
    // iterates that context. The &s strings point into parameters and are copied into the record
    // at once; every call, Notify or not, is answered with the same id.
    static void call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<NotificationServer*>(data);
        if (std::string(method) == "Notify") {
            const char *app, *icon, *summary, *body;
            guint32 replaces;
            gint32 timeout;
            GVariantIter *actions, *hints;
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                          &actions, &hints, &timeout);
            self->received.push_back({app, icon, summary, body});
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    }

    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
};

// The server owns the notification name before the module is loaded, and the module build used
// here names a helper program that does not exist.
TEST(NautilusHelperFailure, AHelperThatCannotStartIsToldToTheUserByANotification) {
    NotificationServer server;
    LoadedModule module(testing_support::builtFile(BRIMVALER_NAUTILUS_MISSING_HELPER_MODULE).c_str());
    ASSERT_TRUE(module.provider());
    Selection selection({"file:///abs/a.jpg"});
    Menu menu(nautilus_menu_provider_get_file_items(module.provider(), selection.list()));
    const auto started = std::chrono::steady_clock::now();
    nautilus_menu_item_activate(menu.item("Brimvaler::Compress"));
    // Activation has to return at once: the notification is sent without the file manager's window
    // waiting for the bus.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2))
        << "the file manager's window waited for the bus";

    // Polls the default main context without blocking, sleeping 10 ms whenever nothing was
    // dispatched, until a Notify is recorded or 20 s pass; the server's handler only runs from
    // inside this loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.received.empty() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
    }
    ASSERT_EQ(server.received.size(), 1u);
    const Notification& shown = server.received[0];
    EXPECT_EQ(shown.app, "Brimvaler");
    EXPECT_EQ(shown.icon, "com.quendalworks.brimvaler");
    EXPECT_EQ(shown.summary, "Brimvaler couldn't take the files");
    // rfind from position 0 is a prefix check: whatever follows the fixed opening of the body is
    // not compared.
    EXPECT_EQ(shown.body.rfind("Its request helper could not be started: ", 0), 0u) << shown.body;
}

}  // namespace
}  // namespace brimvaler_extension_testing
