#include "app/shell/window_activation.h"

#include <xcb/xcb.h>

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QWindow>

#include <cstring>

namespace brimvaler {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t value = reply->atom;
    std::free(reply);
    return value;
}

xcb_window_t rootOf(xcb_connection_t* connection) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return screen ? screen->root : xcb_window_t{XCB_WINDOW_NONE};
}

void sendToRoot(xcb_connection_t* connection, const xcb_client_message_event_t& event) {
    xcb_send_event(connection, 0, rootOf(connection),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&event));
}

// Asks the window manager to activate the window in the name of the user's action at time.
void requestActiveWindow(xcb_connection_t* connection, xcb_window_t window, std::uint32_t time) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(connection, "_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 1;  // from an application
    event.data.data32[1] = time;
    sendToRoot(connection, event);
}

// Ends the desktop's launch feedback for the start with this id ("remove" in the startup
// notification protocol: the message goes out in 20-byte pieces, the first typed BEGIN).
void endStartupFeedback(xcb_connection_t* connection, xcb_window_t window, const QString& startupId) {
    QString quoted = startupId;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('"'), QLatin1String("\\\""));
    QByteArray message = "remove: ID=\"" + quoted.toUtf8() + "\"";
    message.append('\0');
    const xcb_atom_t begin = atom(connection, "_NET_STARTUP_INFO_BEGIN");
    const xcb_atom_t more = atom(connection, "_NET_STARTUP_INFO");
    for (qsizetype offset = 0; offset < message.size(); offset += 20) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = window;
        event.type = offset == 0 ? begin : more;
        std::memcpy(event.data.data8, message.constData() + offset,
                    static_cast<std::size_t>(std::min<qsizetype>(20, message.size() - offset)));
        sendToRoot(connection, event);
    }
}

}  // namespace

ActivationToken startActivationToken() {
    return {qEnvironmentVariable("XDG_ACTIVATION_TOKEN"), qEnvironmentVariable("DESKTOP_STARTUP_ID")};
}

std::optional<std::uint32_t> startupTimestamp(const QString& startupId) {
    static const QRegularExpression ending(QStringLiteral("_TIME([0-9]{1,10})$"));
    const QRegularExpressionMatch match = ending.match(startupId);
    if (!match.hasMatch()) return std::nullopt;
    bool ok = false;
    const qulonglong time = match.captured(1).toULongLong(&ok);
    if (!ok || time > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(time);
}

void bringForward(QWindow& window, const ActivationToken& token) {
    if (window.windowStates() & Qt::WindowMinimized)
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    // The Wayland plug-in hands the token to the compositor with the activation request.
    if (!token.activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", token.activationToken.toUtf8());
    window.show();
    window.raise();
    window.requestActivate();
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection() || token.startupId.isEmpty()) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    // The time of the user's action that started the second start: the window manager then
    // knows the request for its answer, not a window stealing the focus.
    if (const auto time = startupTimestamp(token.startupId)) requestActiveWindow(connection, id, *time);
    endStartupFeedback(connection, id, token.startupId);
    xcb_flush(connection);
}

}  // namespace brimvaler
