#pragma once

// The window model's rows as a list model for the views. A new list is merged by row id: rows that
// left are removed, new ones inserted, moved ones moved, and a row whose value changed gets one
// dataChanged; the list is never reset, so delegates and selection survive every rebuild.
// Followed changes reach the views at most once a frame: the first at once, a burst behind it as
// one merge when the frame is over. Readers in C++ call applyPending() to see the latest rows.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

#include <memory>
#include <vector>

#include "app/model/result_row.h"
#include "app/views/view_clock.h"

namespace brimvaler {

class CompressionModel;

class ResultRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The rows come from the window's state.")
public:
    enum Role { rowIdRole = Qt::UserRole + 1, filePathRole, fileNameRole, isWorkingRole, rowRole };

    explicit ResultRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Seconds between two merges of followed changes: one frame.
    static constexpr double frameInterval = 1.0 / 60.0;

    void setClock(std::shared_ptr<ViewClock> clock) { clock_ = std::move(clock); }
    // Follows the model's rows from now on.
    void follow(CompressionModel* model);
    // Merges a followed change still waiting for the frame's end.
    void applyPending();
    void setRows(const std::vector<ResultRow>& rows);
    const std::vector<ResultRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    // The list of row ids changed: a row came, went or moved.
    void idsChanged();

private:
    void modelRowsChanged();
    void frameEnded();

    std::vector<ResultRow> rows_;
    QPointer<CompressionModel> model_;
    QMetaObject::Connection following_;
    std::shared_ptr<ViewClock> clock_ = ViewClock::standard();
    std::unique_ptr<ViewClock::Timer> frame_;
    bool pending_ = false;
};

}  // namespace brimvaler
