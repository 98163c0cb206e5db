#include "app/shell/desktop_appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include "app/views/appearance.h"

namespace brimvaler {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceGroup = QStringLiteral("org.freedesktop.appearance");
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString interfaceGroup = QStringLiteral("org.gnome.desktop.interface");
const QString animationsKey = QStringLiteral("enable-animations");

// The portal wraps a setting's value in one or more variants.
QVariant unwrap(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

bool paletteIsDark() {
    const QPalette palette = QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

}  // namespace

DesktopAppearance::DesktopAppearance()
    : DesktopAppearance(QDBusConnection::sessionBus(), Appearance::shared()) {}

DesktopAppearance::DesktopAppearance(const QDBusConnection& bus, Appearance& appearance)
    : bus_(bus), appearance_(appearance) {
    applyScheme();
    if (qApp) qApp->installEventFilter(this);
    if (!bus_.isConnected()) return;
    bus_.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(settingChanged(QDBusMessage)));
    read(appearanceGroup, colorSchemeKey);
    read(interfaceGroup, animationsKey);
}

std::optional<bool> DesktopAppearance::prefersDark(const QVariant& value) {
    bool ok = false;
    const uint preference = unwrap(value).toUInt(&ok);
    if (!ok) return std::nullopt;
    if (preference == 1) return true;
    if (preference == 2) return false;
    return std::nullopt;
}

void DesktopAppearance::read(const QString& group, const QString& key) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
    call << group << key;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, group, key] {
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        if (!reply.isError()) apply(group, key, reply.value().variant());
        watcher->deleteLater();
    });
}

void DesktopAppearance::settingChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 3) return;
    apply(arguments[0].toString(), arguments[1].toString(), arguments[2]);
}

void DesktopAppearance::apply(const QString& group, const QString& key, const QVariant& value) {
    if (group == appearanceGroup && key == colorSchemeKey) {
        portalPrefersDark_ = prefersDark(value);
        applyScheme();
    } else if (group == interfaceGroup && key == animationsKey) {
        const QVariant enabled = unwrap(value);
        if (enabled.canConvert<bool>()) appearance_.setReduceMotion(!enabled.toBool());
    }
}

void DesktopAppearance::applyScheme() {
    const bool dark = portalPrefersDark_.value_or(paletteIsDark());
    appearance_.setColorScheme(dark ? ColorScheme::dark : ColorScheme::light);
}

bool DesktopAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) applyScheme();
    return QObject::eventFilter(watched, event);
}

}  // namespace brimvaler
