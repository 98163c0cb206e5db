// The rows reach the views by id: a rebuild inserts, removes, moves and updates single rows, never
// resets, so the delegates of untouched rows live on; neighbours that come or go together do so in
// one block.

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSignalSpy>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/views/result_rows_model.h"

namespace brimvaler {
namespace {

using zorvane::CompressionOutcome;

// Each call makes a fresh random id, so rows are told apart by id even when their paths repeat.
ResultRow rowFor(const char* path) {
    ResultRow row;
    row.id = QUuid::createUuid();
    row.url = path;
    return row;
}

// The model drawn by a Repeater, as a list view draws it.
class ResultRowsModelTest : public ::testing::Test {
protected:
    // A Repeater puts its delegates as children of the root Item, which is where delegates() looks
    // for them. The model is handed in as the rows property, so the delegates bind through
    // roleNames.
    void SetUp() override {
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            Item {
                property var rows
                Repeater {
                    model: rows
                    delegate: Item { required property string rowId; required property string fileName }
                }
            })",
                          QUrl());
        root.reset(qobject_cast<QQuickItem*>(
            component.createWithInitialProperties({{"rows", QVariant::fromValue(&model)}})));
        // A fatal failure in SetUp skips the test body, so no test runs with a null root, and the
        // QML error text is shown.
        ASSERT_TRUE(root) << component.errorString().toStdString();
    }

    // The delegate of each row id.
    std::map<QString, QQuickItem*> delegates() const {
        std::map<QString, QQuickItem*> byId;
        // The Repeater itself is also a child, but it has no rowId property, so property() gives
        // an invalid QVariant and the Repeater is skipped.
        for (QQuickItem* child : root->childItems()) {
            const QVariant id = child->property("rowId");
            if (id.isValid()) byId[id.toString()] = child;
        }
        return byId;
    }
    // Uses the same text form as the model's rowId role, so it matches the keys of delegates().
    static QString key(const ResultRow& row) { return row.id.toString(QUuid::WithoutBraces); }

    QQmlEngine engine;
    ResultRowsModel model;
    std::unique_ptr<QQuickItem> root;
};

TEST_F(ResultRowsModelTest, OneChangedRowIsOneDataChangedAndEveryDelegateStays) {
    std::vector<ResultRow> rows{rowFor("/a.heic"), rowFor("/b.png"), rowFor("/c.tif")};
    model.setRows(rows);
    const auto before = delegates();
    ASSERT_EQ(before.size(), 3u);

    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    rows[0].outcome =
        CompressionOutcome::withResult("/a.heic", CompressionOutcome::Result::converted("/a.jpg", 10));
    rows[0].url = "/a.jpg";
    model.setRows(rows);

    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.front().at(0).value<QModelIndex>().row(), 0);
    EXPECT_EQ(inserted.count() + removed.count() + reset.count(), 0);
    // Comparing the maps compares delegate pointers: these must be the same objects, not only the
    // same ids.
    EXPECT_EQ(delegates(), before);
    // The new url reaches the existing delegate, whose fileName is the last component of the new
    // path.
    EXPECT_EQ(before.at(key(rows[0]))->property("fileName").toString().toStdString(), "a.jpg");

    // An equal list takes the same-ids path and finds nothing to update.
    model.setRows(rows);
    EXPECT_EQ(changed.count(), 1) << "an equal list changed something";
}

TEST_F(ResultRowsModelTest, InsertsRemovalsAndMovesKeepTheOtherDelegates) {
    std::vector<ResultRow> rows{rowFor("/a"), rowFor("/b"), rowFor("/c")};
    model.setRows(rows);
    const auto before = delegates();
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy moved(&model, &QAbstractItemModel::rowsMoved);

    const ResultRow added = rowFor("/d");
    // Trace: a is removed, c moves from row 1 to row 0, b already sits at row 1, and d is inserted
    // at row 2, which gives exactly one move.
    model.setRows({rows[2], rows[1], added});

    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(moved.count(), 1);
    const auto after = delegates();
    EXPECT_EQ(after.size(), 3u);
    EXPECT_EQ(after.at(key(rows[1])), before.at(key(rows[1])));
    EXPECT_EQ(after.at(key(rows[2])), before.at(key(rows[2])));
    EXPECT_FALSE(after.count(key(rows[0])));
    ASSERT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.rows()[0].id, rows[2].id);
    EXPECT_EQ(model.rows()[2].id, added.id);
}

TEST_F(ResultRowsModelTest, NeighboursThatComeOrGoTogetherAreOneBlock) {
    std::vector<ResultRow> rows;
    for (const char* path : {"/a", "/b", "/c", "/d", "/e", "/f"}) rows.push_back(rowFor(path));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    const auto range = [](const QList<QVariant>& signal) {
        return std::pair{signal.at(1).toInt(), signal.at(2).toInt()};
    };

    // From an empty list every row is new, so a, e and f go in as one block, rows 0 to 2.
    model.setRows({rows[0], rows[4], rows[5]});
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(range(inserted.takeFirst()), std::pair(0, 2));
    // With a e f shown, b c d are new neighbours and go in together as rows 1 to 3.
    model.setRows(rows);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(range(inserted.takeFirst()), std::pair(1, 3));
    EXPECT_EQ(delegates().size(), 6u);

    // Removal runs bottom-up, so e at row 4 goes first, then b and c as rows 1 to 2.
    model.setRows({rows[0], rows[3], rows[5]});
    ASSERT_EQ(removed.count(), 2);
    EXPECT_EQ(range(removed.at(0)), std::pair(4, 4));
    EXPECT_EQ(range(removed.at(1)), std::pair(1, 2));
    // Emptying the list is one removal of rows 0 to 2, not a reset.
    model.setRows({});
    ASSERT_EQ(removed.count(), 3);
    EXPECT_EQ(range(removed.at(2)), std::pair(0, 2));
    EXPECT_TRUE(delegates().empty());
}

}  // namespace
}  // namespace brimvaler
