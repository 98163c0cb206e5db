#include "app/views/about_view.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QSignalSpy>

#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

TEST(AboutTextsTest, TheVersionLineShowsAQuestionMarkForAMissingPart) {
    struct Case {
        const char* shortVersion;
        const char* build;
        const char* line;
    };
    // An empty part of either kind turns into "?": "1.2" with "" gives "Version 1.2 (?)", and two
    // empty parts give "Version ? (?)".
    for (const Case& c : {Case{"1.2", "34", "Version 1.2 (34)"}, Case{"1.2", "", "Version 1.2 (?)"},
                          Case{"", "", "Version ? (?)"}}) {
        EXPECT_EQ(AboutTexts::versionLine(QString::fromUtf8(c.shortVersion), QString::fromUtf8(c.build))
                      .toStdString(),
                  c.line);
    }
}

TEST(AboutTextsTest, TheSavedLineShowsFromOneByteInDecimalUnits) {
    EXPECT_FALSE(AboutTexts::savedLine(0).has_value());
    // A negative total falls below one byte just as zero does, so neither shows a line.
    EXPECT_FALSE(AboutTexts::savedLine(-5).has_value());
    EXPECT_EQ(AboutTexts::savedLine(1'500'000).value_or(QString()).toStdString(), "1.5 MB saved so far");
    // One byte is the lowest total shown, and it reads in the singular.
    EXPECT_EQ(AboutTexts::savedLine(1).value_or(QString()).toStdString(), "1 byte saved so far");
}

TEST(AboutViewStateTest, TheSavedLineAppearsAndGrowsWithTheStoredTotal) {
    testing_support::TempDir dir;
    Settings settings(QString::fromStdString((dir / "settings.ini").string()));
    AboutViewState state;
    // A fresh settings file holds a total of zero, so the line starts hidden.
    state.setSettings(&settings);
    EXPECT_FALSE(state.showsSavedLine());

    // The spy is made after setSettings, so it ignores that call's own savedChanged and counts
    // only the forwarded settings signal.
    QSignalSpy changes(&state, &AboutViewState::savedChanged);
    settings.setLifetimeSavedBytes(1'500'000);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_TRUE(state.showsSavedLine());
    EXPECT_EQ(state.savedLine().toStdString(), "1.5 MB saved so far");
    settings.setLifetimeSavedBytes(2'500'000);
    // No signal is waited for here: savedLine formats the stored total anew on each read.
    EXPECT_EQ(state.savedLine().toStdString(), "2.5 MB saved so far");
    // The window's version is this build's.
    EXPECT_EQ(state.versionLine(), AboutTexts::versionLine(QStringLiteral("0.1"), buildNumber()));
}

TEST(AboutViewStateTest, TheSavedLinesDigitsAreOfEqualWidth) {
    // Measures the small pixel size the saved line uses and compares each listed digit's advance
    // with that of "1".
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(AboutViewState::smallPixelSize);
    const QFontMetricsF metrics(font);
    for (const char* digit : {"0", "2", "5", "7", "8", "9"})
        EXPECT_EQ(metrics.horizontalAdvance(QStringLiteral("1")), metrics.horizontalAdvance(QString::fromLatin1(digit)))
            << digit;
}

// Fixes the order of the first four rows and the first row's two files; every row must name its
// own ".LICENSE.txt" file first, and each file must read from the standard resources as non-empty
// UTF-8.
TEST(AcknowledgementsTest, TheLibrariesTheSpecialistCodecsNeedComeFirstWithTheirLicenceFiles) {
    const auto& rows = acknowledgements();
    ASSERT_GE(rows.size(), 4u);
    EXPECT_EQ(rows[0].name.toStdString(), "libjpeg-turbo");
    EXPECT_EQ(rows[0].license.toStdString(), "BSD-3-Clause, IJG, zlib");
    EXPECT_EQ(rows[0].files, (QStringList{"libjpeg-turbo.LICENSE.txt", "libjpeg-turbo.README.ijg"}));
    EXPECT_EQ(rows[1].name.toStdString(), "libwebp");
    EXPECT_EQ(rows[2].name.toStdString(), "zopfli");
    EXPECT_EQ(rows[3].name.toStdString(), "qpdf");
    for (const Acknowledgement& row : rows) {
        ASSERT_FALSE(row.files.isEmpty()) << row.name.toStdString();
        EXPECT_EQ(row.files[0], row.name + QStringLiteral(".LICENSE.txt"));
        // The build copied each into its resources.
        for (const QString& file : row.files) {
            const auto text = licenseText(AboutViewState::standardResourceRoot(), file);
            ASSERT_TRUE(text.has_value()) << file.toStdString();
            EXPECT_FALSE(text->isEmpty()) << file.toStdString();
        }
    }
    // The IJG readme has to contain the group's name that jpegNotice credits.
    EXPECT_TRUE(licenseText(AboutViewState::standardResourceRoot(), QStringLiteral("libjpeg-turbo.README.ijg"))
                    ->contains(QStringLiteral("Independent JPEG Group")));
}

TEST(AcknowledgementsTest, ALicenceThatCannotBeReadShowsTheMissingLineAndTheOthersStillShow) {
    testing_support::TempDir dir;
    const QString root = QString::fromStdString((dir / "licences").string());
    std::filesystem::create_directory(dir / "licences");
    testing_support::writeFile(dir / "licences" / "lib.LICENSE.txt", "Permission is granted \xc3\xa9");
    testing_support::writeFile(dir / "licences" / "lib.BROKEN.txt", "not \xff\xfe UTF-8");
    // This file lies beside the licence folder, so only a name that leaves the folder could reach
    // it.
    testing_support::writeFile(dir / "outside.txt", "not ours");

    // The files are listed in this order to show that the results keep it: one file fails to
    // decode, one reads, and one does not exist.
    const Acknowledgement library{QStringLiteral("lib"), QStringLiteral("MIT"),
                                  {"lib.BROKEN.txt", "lib.LICENSE.txt", "lib.GONE.txt"}};
    EXPECT_EQ(licenseTexts(root, library),
              (QStringList{"lib.BROKEN.txt is missing from this build.", QStringLiteral("Permission is granted é"),
                           "lib.GONE.txt is missing from this build."}));
    // Rejected for its slash before any open is tried, even though the file exists.
    EXPECT_FALSE(licenseText(root, QStringLiteral("../outside.txt")).has_value());
    EXPECT_FALSE(licenseText(root, QString()).has_value());
    // An empty folder: every file is missing, nothing fails.
    testing_support::TempDir empty;
    // The first acknowledgement's two files, looked up in an empty folder, both turn into the
    // missing-file line instead of an error.
    EXPECT_EQ(licenseTexts(QString::fromStdString(empty.path().string()), acknowledgements()[0]),
              (QStringList{"libjpeg-turbo.LICENSE.txt is missing from this build.",
                           "libjpeg-turbo.README.ijg is missing from this build."}));
}

}  // namespace
}  // namespace brimvaler
