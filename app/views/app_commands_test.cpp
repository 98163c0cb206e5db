#include "app/views/app_commands.h"

#include <gtest/gtest.h>

#include <QVariantMap>

#include <vector>

namespace brimvaler {
namespace {

std::vector<std::string> shownMenu(const AppCommands& commands) {
    std::vector<std::string> shown;
    for (const QVariant& entry : commands.menuEntries()) {
        const QVariantMap map = entry.toMap();
        const QString kind = map.value(QStringLiteral("kind")).toString();
        QString line = kind == QLatin1String("command") ? map.value(QStringLiteral("title")).toString() : kind;
        const QString keys = map.value(QStringLiteral("shortcut")).toString();
        if (!keys.isEmpty()) line += QStringLiteral(" [") + keys + u']';
        shown.push_back(line.toStdString());
    }
    return shown;
}

TEST(AppCommandsTest, TheMenuListsEveryCommandInOrderWithItsKeyAndTheUpdateCheckOnlyWithAChannel) {
    EXPECT_EQ(shownMenu(AppCommands([](AppCommands::Command) {}, true)),
              (std::vector<std::string>{
                  "About Brimvaler", "checkForUpdates", "Enable File Manager Extension\u2026", "separator",
                  "Compress [Ctrl+1]", "Convert [Ctrl+2]", "separator", "Quit Brimvaler [Ctrl+Q]"}));
    EXPECT_EQ(shownMenu(AppCommands([](AppCommands::Command) {}, false)),
              (std::vector<std::string>{"About Brimvaler", "Enable File Manager Extension\u2026", "separator",
                                        "Compress [Ctrl+1]", "Convert [Ctrl+2]", "separator",
                                        "Quit Brimvaler [Ctrl+Q]"}));
}

TEST(AppCommandsTest, AnItemAndItsKeyReachTheSameCommand) {
    std::vector<AppCommands::Command> ran;
    AppCommands commands([&](AppCommands::Command command) { ran.push_back(command); }, true);
    for (const QVariant& entry : commands.menuEntries()) {
        const QVariantMap map = entry.toMap();
        if (map.value(QStringLiteral("kind")).toString() != QLatin1String("command")) continue;
        commands.run(map.value(QStringLiteral("name")).toString());
        const QKeySequence keys = AppCommands::shortcut(ran.back());
        if (!keys.isEmpty()) {
            EXPECT_EQ(AppCommands::commandForKey(keys), ran.back());
        }
    }
    using C = AppCommands::Command;
    EXPECT_EQ(ran, (std::vector<C>{C::about, C::enableFileManagerExtension, C::compress, C::convert, C::quit}));
    commands.run(QStringLiteral("new"));
    EXPECT_EQ(ran.size(), 5u) << "no New command";
    EXPECT_FALSE(AppCommands::commandForKey(QKeySequence(Qt::CTRL | Qt::Key_O)).has_value());
    EXPECT_FALSE(AppCommands::commandForKey(QKeySequence()).has_value());
}

}  // namespace
}  // namespace brimvaler
