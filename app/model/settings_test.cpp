// The saved settings: typed values, defaults, a signal only when a write changes a key, and quick
// writes that all reach the file.

#include <gtest/gtest.h>

#include "app/model/settings.h"
#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

TEST(SettingsTest, TypedValuesWithTheirDefaultsSurviveANewReader) {
    testing_support::TempDir dir;
    const QString path = QString::fromStdString((dir / "config/brimvaler.ini").string());
    {
        Settings settings(path);
        EXPECT_EQ(settings.compressionLevel(), std::nullopt);
        EXPECT_EQ(settings.lifetimeSavedBytes(), 0);
        EXPECT_FALSE(settings.finderMenuHintDismissed());
        EXPECT_FALSE(settings.automaticallyDownloadUpdates());
        EXPECT_EQ(settings.openPanelFolder(), std::nullopt);
        settings.setAutomaticallyDownloadUpdates(true);
        settings.setOpenPanelFolder(QStringLiteral("/home/someone/Pictures"));
        settings.setCompressionLevel(QStringLiteral("hard"));
        settings.setLifetimeSavedBytes(5'000'000'000);
        settings.setFinderMenuHintDismissed(true);
    }
    Settings again(path);
    EXPECT_EQ(again.compressionLevel(), QStringLiteral("hard"));
    EXPECT_EQ(again.lifetimeSavedBytes(), 5'000'000'000);
    EXPECT_TRUE(again.finderMenuHintDismissed());
    EXPECT_TRUE(again.automaticallyDownloadUpdates());
    EXPECT_EQ(again.openPanelFolder(), QStringLiteral("/home/someone/Pictures"));
}

TEST(SettingsTest, ManyQuickWritesEndWithTheLastOnDiskAndReadBackAtOnce) {
    testing_support::TempDir dir;
    const QString path = QString::fromStdString((dir / "brimvaler.ini").string());
    {
        Settings settings(path);
        for (std::int64_t bytes = 1; bytes <= 2'000; ++bytes) {
            settings.setLifetimeSavedBytes(bytes);
            ASSERT_EQ(settings.lifetimeSavedBytes(), bytes);
        }
        settings.setCompressionLevel(QStringLiteral("hard"));
    }
    Settings again(path);
    EXPECT_EQ(again.lifetimeSavedBytes(), 2'000);
    EXPECT_EQ(again.compressionLevel(), QStringLiteral("hard"));
}

TEST(SettingsTest, EachKeySignalsOnlyAChange) {
    testing_support::TempDir dir;
    Settings settings(QString::fromStdString((dir / "brimvaler.ini").string()));
    int level = 0, bytes = 0, hint = 0, updates = 0;
    QObject::connect(&settings, &Settings::compressionLevelChanged, [&] { ++level; });
    QObject::connect(&settings, &Settings::lifetimeSavedBytesChanged, [&] { ++bytes; });
    QObject::connect(&settings, &Settings::finderMenuHintDismissedChanged, [&] { ++hint; });
    QObject::connect(&settings, &Settings::automaticallyDownloadUpdatesChanged, [&] { ++updates; });

    settings.setCompressionLevel(QStringLiteral("optimal"));
    settings.setCompressionLevel(QStringLiteral("optimal"));
    settings.setLifetimeSavedBytes(0);  // the default, but never written before
    settings.setLifetimeSavedBytes(0);
    settings.setFinderMenuHintDismissed(true);
    settings.setAutomaticallyDownloadUpdates(true);
    settings.setAutomaticallyDownloadUpdates(true);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(bytes, 1);
    EXPECT_EQ(hint, 1);
    EXPECT_EQ(updates, 1);
}

TEST(SettingsTest, AStoredValueOfTheWrongKindReadsAsTheDefault) {
    testing_support::TempDir dir;
    const auto path = dir / "brimvaler.ini";
    testing_support::writeFile(path, "[General]\nlifetimeSavedBytes=lots\nfinderMenuHintDismissed=maybe\n");
    Settings settings(QString::fromStdString(path.string()));
    EXPECT_EQ(settings.lifetimeSavedBytes(), 0);
    EXPECT_FALSE(settings.finderMenuHintDismissed());
}

}  // namespace
}  // namespace brimvaler
