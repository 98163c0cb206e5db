#pragma once

// The application's commands as the windows offer them: the menu behind the main window's menu
// button (its items, their order and shortcuts) and the About button. The application gives the
// actions; a menu item and its key call the same one.

#include <QtQml/qqmlregistration.h>
#include <QCoreApplication>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <QVariantList>

#include <functional>
#include <optional>

namespace brimvaler {

class CommandTexts {
    Q_DECLARE_TR_FUNCTIONS(CommandTexts)
public:
    static QString about() { return tr("About Brimvaler"); }
    static QString enableFileManagerExtension() { return tr("Enable File Manager Extension\u2026"); }
    static QString compress() { return tr("Compress"); }
    static QString convert() { return tr("Convert"); }
    static QString quit() { return tr("Quit Brimvaler"); }
    static QString menu() { return tr("Brimvaler Menu"); }
};

class AppCommands : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application hands the windows its commands.")
    // The menu in order: each a map of kind ("command", "checkForUpdates" or "separator"), and for
    // a command its name, title and shortcut text (empty when it has none).
    Q_PROPERTY(QVariantList menuEntries READ menuEntries CONSTANT)
    Q_PROPERTY(QString aboutTitle READ aboutTitle CONSTANT)
    Q_PROPERTY(QString menuTitle READ menuTitle CONSTANT)
public:
    enum class Command { about, enableFileManagerExtension, compress, convert, quit };
    Q_ENUM(Command)

    using Action = std::function<void(Command)>;

    // Without an update channel the menu has no "Check for Updates…".
    AppCommands(Action action, bool offersUpdateCheck, QObject* parent = nullptr);

    QVariantList menuEntries() const;
    QString aboutTitle() const { return CommandTexts::about(); }
    QString menuTitle() const { return CommandTexts::menu(); }

    // The command by the name of its menu entry.
    Q_INVOKABLE void run(const QString& name);
    void run(Command command);

    // The key bound to the command, or an empty sequence.
    static QKeySequence shortcut(Command command);
    // The command bound to the key, if any.
    static std::optional<Command> commandForKey(const QKeySequence& key);

private:
    Action action_;
    bool offersUpdateCheck_;
};

// The 28-point buttons at the content's top corners: the menu at the leading one, About at the
// trailing one.
class CornerButtonStyle final : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(double size MEMBER size CONSTANT)
    Q_PROPERTY(double inset MEMBER inset CONSTANT)
    Q_PROPERTY(double symbolSize MEMBER symbolSize CONSTANT)
    Q_PROPERTY(double restingOpacity MEMBER restingOpacity CONSTANT)
    Q_PROPERTY(double menuWidth MEMBER menuWidth CONSTANT)
    Q_PROPERTY(double menuRadius MEMBER menuRadius CONSTANT)
    Q_PROPERTY(double menuBorderWidth MEMBER menuBorderWidth CONSTANT)
    Q_PROPERTY(double menuBorderOpacity MEMBER menuBorderOpacity CONSTANT)
    Q_PROPERTY(int menuPixelSize MEMBER menuPixelSize CONSTANT)
    Q_PROPERTY(double shortcutOpacity MEMBER shortcutOpacity CONSTANT)
    Q_PROPERTY(double shortcutGap MEMBER shortcutGap CONSTANT)
    Q_PROPERTY(double highlightOpacity MEMBER highlightOpacity CONSTANT)
    Q_PROPERTY(double highlightRadius MEMBER highlightRadius CONSTANT)
    Q_PROPERTY(double disabledOpacity MEMBER disabledOpacity CONSTANT)
public:
    static constexpr double size = 28;
    static constexpr double inset = 4;  // from the content's edge
    static constexpr double symbolSize = 13;
    static constexpr double restingOpacity = 0.55;  // ink's, full while hovered
    // The menu looks as the results list's row menu.
    static constexpr double menuWidth = 240;
    static constexpr double menuRadius = 6;
    static constexpr double menuBorderWidth = 0.5;
    static constexpr double menuBorderOpacity = 0.12;
    static constexpr int menuPixelSize = 13;
    static constexpr double shortcutOpacity = 0.55;
    static constexpr double shortcutGap = 24;  // at least, between a title and its key
    static constexpr double highlightOpacity = 0.08;
    static constexpr double highlightRadius = 4;
    static constexpr double disabledOpacity = 0.35;

    // Ink's opacity on the symbol.
    Q_INVOKABLE static double symbolOpacity(bool hovered) { return hovered ? 1.0 : restingOpacity; }
};

}  // namespace brimvaler
