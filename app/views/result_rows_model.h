#pragma once

// The window model's rows as a list model for the views. A new list is merged by row id: rows that
// left are removed, new ones inserted, moved ones moved, and a row whose value changed gets one
// dataChanged; the list is never reset, so delegates and selection survive every rebuild.

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QPointer>

#include <vector>

#include "app/model/result_row.h"

namespace brimvaler {

class CompressionModel;

class ResultRowsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The rows come from the window's state.")
public:
    enum Role { rowIdRole = Qt::UserRole + 1, filePathRole, fileNameRole, isWorkingRole, rowRole };

    explicit ResultRowsModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    // Follows the model's rows from now on.
    void follow(CompressionModel* model);
    void setRows(const std::vector<ResultRow>& rows);
    const std::vector<ResultRow>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    // The list of row ids changed: a row came, went or moved.
    void idsChanged();

private:
    std::vector<ResultRow> rows_;
    QPointer<CompressionModel> model_;
    QMetaObject::Connection following_;
};

}  // namespace brimvaler
