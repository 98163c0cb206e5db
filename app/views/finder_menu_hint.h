#pragma once

// The one-line invitation under an empty drop zone to turn on Brimvaler's menu in the file
// manager, its C++ half: its texts and measures, when it shows, and its two actions. It shows
// while the menu is off and the user has not closed it for good; whether the menu is on is read
// when the hint is placed and each time the application becomes active.

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>

#include "app/model/settings.h"
#include "app/views/file_manager_integration.h"

namespace brimvaler {

// The saved settings as the views hold them.
struct SettingsForeign {
    Q_GADGET
    QML_FOREIGN(brimvaler::Settings)
    QML_NAMED_ELEMENT(Settings)
    QML_UNCREATABLE("The application holds the settings.")
};

class FinderMenuHintState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isConvert READ isConvert WRITE setIsConvert NOTIFY changed)
    Q_PROPERTY(
        brimvaler::FileManagerIntegration* integration READ integration WRITE setIntegration NOTIFY changed)
    Q_PROPERTY(brimvaler::Settings* settings READ settings WRITE setSettings NOTIFY changed)
    Q_PROPERTY(bool isExtensionEnabled READ isExtensionEnabled NOTIFY changed)
    Q_PROPERTY(bool isDismissed READ isDismissed NOTIFY changed)
    // Dismissed or enabled: the banner fades out.
    Q_PROPERTY(bool isHidden READ isHidden NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(QString turnOnTitle READ turnOnTitle CONSTANT)
    Q_PROPERTY(QString turnOnTooltip READ turnOnTooltip CONSTANT)
    Q_PROPERTY(QString closeTooltip READ closeTooltip CONSTANT)
    Q_PROPERTY(double barHeight MEMBER barHeight CONSTANT)
    Q_PROPERTY(double sideInset MEMBER sideInset CONSTANT)
    Q_PROPERTY(double spacing MEMBER spacing CONSTANT)
    Q_PROPERTY(double minimumGap MEMBER minimumGap CONSTANT)
    Q_PROPERTY(double textOpacity MEMBER textOpacity CONSTANT)
    Q_PROPERTY(int textPixelSize MEMBER textPixelSize CONSTANT)
    Q_PROPERTY(double closeSymbolSize MEMBER closeSymbolSize CONSTANT)
    Q_PROPERTY(int fadeMilliseconds MEMBER fadeMilliseconds CONSTANT)
public:
    static constexpr double barHeight = 40;  // the divider lies outside it
    static constexpr double sideInset = 16;
    static constexpr double spacing = 8;
    static constexpr double minimumGap = 8;  // before the buttons, however long the text
    static constexpr double textOpacity = 0.7;
    static constexpr int textPixelSize = 12;
    static constexpr double closeSymbolSize = 9;
    static constexpr int fadeMilliseconds = 250;

    explicit FinderMenuHintState(QObject* parent = nullptr);

    bool isConvert() const { return isConvert_; }
    void setIsConvert(bool convert);
    FileManagerIntegration* integration() const { return integration_; }
    // A new integration is read at once: the hint's state begins with a fresh read.
    void setIntegration(FileManagerIntegration* integration);
    Settings* settings() const { return settings_; }
    void setSettings(Settings* settings);

    bool isExtensionEnabled() const { return isExtensionEnabled_; }
    bool isDismissed() const;
    // Also while it has nothing to read from.
    bool isHidden() const;
    QString text() const;
    static QString turnOnTitle();
    static QString turnOnTooltip();
    static QString closeTooltip();

    // "Turn On…": the way to turn the menu on; nothing here changes.
    // Over the window the hint is in.
    Q_INVOKABLE void turnOn(QWindow* over = nullptr);
    // The close button: hidden for good.
    Q_INVOKABLE void dismiss();
    // Reads whether the menu is on.
    void refresh();

signals:
    void changed();

private:
    bool isConvert_ = false;
    bool isExtensionEnabled_ = false;
    QPointer<FileManagerIntegration> integration_;
    QPointer<Settings> settings_;
    QMetaObject::Connection settingsConnection_;
};

}  // namespace brimvaler
