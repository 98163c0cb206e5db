#include "app/views/app_commands.h"

#include <QVariantMap>

#include <array>
#include <utility>

namespace brimvaler {

namespace {

constexpr std::array<std::pair<AppCommands::Command, const char*>, 5> names{{
    {AppCommands::Command::about, "about"},
    {AppCommands::Command::enableFileManagerExtension, "enableFileManagerExtension"},
    {AppCommands::Command::compress, "compress"},
    {AppCommands::Command::convert, "convert"},
    {AppCommands::Command::quit, "quit"},
}};

QString nameOf(AppCommands::Command command) {
    for (const auto& [each, name] : names) {
        if (each == command) return QString::fromLatin1(name);
    }
    return {};
}

QString titleOf(AppCommands::Command command) {
    switch (command) {
        case AppCommands::Command::about: return CommandTexts::about();
        case AppCommands::Command::enableFileManagerExtension: return CommandTexts::enableFileManagerExtension();
        case AppCommands::Command::compress: return CommandTexts::compress();
        case AppCommands::Command::convert: return CommandTexts::convert();
        case AppCommands::Command::quit: return CommandTexts::quit();
    }
    return {};
}

QVariantMap commandEntry(AppCommands::Command command) {
    return {{QStringLiteral("kind"), QStringLiteral("command")},
            {QStringLiteral("name"), nameOf(command)},
            {QStringLiteral("title"), titleOf(command)},
            {QStringLiteral("shortcut"), AppCommands::shortcut(command).toString(QKeySequence::NativeText)}};
}

QVariantMap kindEntry(const char* kind) {
    return {{QStringLiteral("kind"), QString::fromLatin1(kind)}};
}

}  // namespace

AppCommands::AppCommands(Action action, bool offersUpdateCheck, QObject* parent)
    : QObject(parent), action_(std::move(action)), offersUpdateCheck_(offersUpdateCheck) {}

QVariantList AppCommands::menuEntries() const {
    QVariantList entries{commandEntry(Command::about)};
    if (offersUpdateCheck_) entries.append(kindEntry("checkForUpdates"));
    entries.append({commandEntry(Command::enableFileManagerExtension), kindEntry("separator"),
                    commandEntry(Command::compress), commandEntry(Command::convert), kindEntry("separator"),
                    commandEntry(Command::quit)});
    return entries;
}

void AppCommands::run(const QString& name) {
    for (const auto& [command, each] : names) {
        if (name == QLatin1String(each)) return run(command);
    }
}

void AppCommands::run(Command command) {
    if (action_) action_(command);
}

QKeySequence AppCommands::shortcut(Command command) {
    switch (command) {
        case Command::compress: return QKeySequence(Qt::CTRL | Qt::Key_1);
        case Command::convert: return QKeySequence(Qt::CTRL | Qt::Key_2);
        case Command::quit: return QKeySequence(Qt::CTRL | Qt::Key_Q);
        default: return {};
    }
}

std::optional<AppCommands::Command> AppCommands::commandForKey(const QKeySequence& key) {
    for (const auto& [command, name] : names) {
        if (!key.isEmpty() && shortcut(command) == key) return command;
    }
    return std::nullopt;
}

}  // namespace brimvaler
