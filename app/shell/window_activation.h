#pragma once

// Bringing a window forward the way the desktop allows it. A desktop that prevents focus stealing
// lets a window come forward for the start the user asked for: it hands that start a token, the
// Wayland activation token or the X11 startup id, which a second start passes on to the running
// instance.

#include <QString>

#include <cstdint>
#include <optional>

class QWindow;

namespace brimvaler {

struct ActivationToken {
    QString activationToken;  // XDG_ACTIVATION_TOKEN
    QString startupId;        // DESKTOP_STARTUP_ID

    bool empty() const { return activationToken.isEmpty() && startupId.isEmpty(); }
    bool operator==(const ActivationToken&) const = default;
};

// The start's token, from its two variables. Read it before the application object is made: Qt's
// X11 plug-in uses the startup id up for the first window of its own.
ActivationToken startActivationToken();

// The X server time a startup id carries in its "_TIME<n>" ending, if any.
std::optional<std::uint32_t> startupTimestamp(const QString& startupId);

// Shows the window, restores it when minimised, raises it and asks for the keyboard focus, with
// the token where there is one.
void bringForward(QWindow& window, const ActivationToken& token = {});

}  // namespace brimvaler
