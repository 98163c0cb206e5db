// Where the open panel starts: the folder it was left in, while that is a folder; else the home
// folder, never the folder the program happened to be started from.

#include "app/views/file_picker.h"

#include <gtest/gtest.h>

#include <QDir>

#include "tests/support/test_support.h"

namespace brimvaler {
namespace {

TEST(FilePickerStart, TheRememberedFolderWhileItIsOneElseHome) {
    testing_support::TempDir dir;
    const QString folder = QString::fromStdString((dir / "Holiday").string());
    QDir().mkpath(folder);
    testing_support::writeFile(dir / "a.png", "png");
    const QString home = QDir::homePath();
    ASSERT_NE(home, QDir::currentPath()) << "the test needs a home that is not the working folder";

    struct Case {
        std::optional<QString> remembered;
        QString start;
    };
    const Case cases[] = {
        {std::nullopt, home},
        {QString(), home},
        {folder, folder},
        {folder + QStringLiteral("/"), folder},
        {QString::fromStdString((dir / "gone").string()), home},
        {QString::fromStdString((dir / "a.png").string()), home},
        {QStringLiteral("Holiday"), home},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FilePicker::startFolder(c.remembered).toStdString(), c.start.toStdString())
            << c.remembered.value_or(QStringLiteral("(none)")).toStdString();
    }
}

}  // namespace
}  // namespace brimvaler
