#pragma once

// Keeps the views' appearance in step with the desktop: the colour scheme from the settings portal
// (or, when it states no preference or cannot be asked, from the application palette) and reduced
// motion from the desktop's animation setting. Both follow live changes.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>

namespace brimvaler {

class Appearance;

class DesktopAppearance final : public QObject {
    Q_OBJECT
public:
    // The session bus and the process's appearance.
    DesktopAppearance();
    DesktopAppearance(const QDBusConnection& bus, Appearance& appearance);

    // The portal's colour-scheme value: 1 prefers dark, 2 light, anything else no preference.
    static std::optional<bool> prefersDark(const QVariant& value);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // SettingChanged(group, key, value) of the portal.
    void settingChanged(const QDBusMessage& message);

private:
    void read(const QString& group, const QString& key);
    void apply(const QString& group, const QString& key, const QVariant& value);
    void applyScheme();

    QDBusConnection bus_;
    Appearance& appearance_;
    std::optional<bool> portalPrefersDark_;
};

}  // namespace brimvaler
