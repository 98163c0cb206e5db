/*
 * Keeps a Qt list model in step with a CompressionModel's rows by merging each new list into the
 * current one by row id. follow() subscribes to the model's rowsChanged signal, and
 * modelRowsChanged merges at once and then opens a frame on the clock. Changes that arrive while
 * the frame is open only set pending_, which frameEnded or applyPending later turns into a single
 * merge. setRows does the merge itself: it emits removals, moves, insertions and dataChanged
 * rather than a reset, and emits idsChanged when the set or order of ids differs.
 */
#include "app/views/result_rows_model.h"

#include <QString>

#include <algorithm>
#include <unordered_set>

#include "app/model/compression_model.h"

namespace brimvaler {

// Whatever was followed before is dropped first, including an open frame and a waiting merge, so
// no late timer from the old model can apply rows here. A null model empties the list through the
// normal merge.
void ResultRowsModel::follow(CompressionModel* model) {
    disconnect(following_);
    frame_.reset();
    pending_ = false;
    model_ = model;
    if (!model) {
        setRows({});
        return;
    }
    following_ = connect(model, &CompressionModel::rowsChanged, this, &ResultRowsModel::modelRowsChanged);
    setRows(model->rows());
}

void ResultRowsModel::modelRowsChanged() {
    // A thousand files finishing would otherwise rebuild the list many times between two frames.
    if (frame_) {
        pending_ = true;
        return;
    }
    if (model_) setRows(model_->rows());
    // The frame starts after the merge, so a burst costs one merge now and at most one more when
    // the frame ends.
    frame_ = clock_->after(frameInterval, [this] { frameEnded(); });
}

void ResultRowsModel::frameEnded() {
    frame_.reset();
    if (!pending_) return;
    pending_ = false;
    // Re-entering merges the waiting rows and opens a new frame, so a steady stream of changes
    // keeps landing once a frame.
    modelRowsChanged();
}

// The frame keeps running; when it ends, pending_ is already false, so the rows are not merged
// twice.
void ResultRowsModel::applyPending() {
    if (!pending_) return;
    pending_ = false;
    if (model_) setRows(model_->rows());
}

void ResultRowsModel::setRows(const std::vector<ResultRow>& rows) {
    // Mostly the same rows with news for some of them: no sets of ids needed.
    const bool sameIds = std::equal(rows.begin(), rows.end(), rows_.begin(), rows_.end(),
                                    [](const ResultRow& a, const ResultRow& b) { return a.id == b.id; });
    // Same ids in the same order, with length included because std::equal gets both ends: only
    // rows whose value differs get a dataChanged, and idsChanged is not emitted.
    if (sameIds) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows_[i] == rows[i]) continue;
            rows_[i] = rows[i];
            emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
        }
        return;
    }
    bool idsChanged = rows.size() != rows_.size();
    std::unordered_set<QUuid, UuidHash> kept;
    kept.reserve(rows.size());
    for (const ResultRow& row : rows) kept.insert(row.id);

    // Rows that left, a block at a time from the bottom up so the indexes stay valid.
    const auto leaves = [&](int i) { return !kept.count(rows_[static_cast<std::size_t>(i)].id); };
    // Worked: old a b c d e f against new a d f removes row 4 (e) first, then rows 1 to 2 (b, c).
    // Setting last to first lets the loop resume just above the removed block.
    for (int last = static_cast<int>(rows_.size()) - 1; last >= 0; --last) {
        if (!leaves(last)) continue;
        int first = last;
        while (first > 0 && leaves(first - 1)) --first;
        idsChanged = true;
        beginRemoveRows({}, first, last);
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        last = first;
    }

    std::unordered_set<QUuid, UuidHash> listed;
    listed.reserve(rows_.size());
    for (const ResultRow& row : rows_) listed.insert(row.id);

    // Then position by position: the same row, a row further down moved up, or new ones, which go
    // in as one block (a drop of a thousand files is one insertion, not a thousand).
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ResultRow& wanted = rows[i];
        const int at = static_cast<int>(i);
        if (i < rows_.size() && rows_[i].id == wanted.id) {
            if (!(rows_[i] == wanted)) {
                rows_[i] = wanted;
                emit dataChanged(index(at), index(at));
            }
            continue;
        }
        // Positions before i already match the wanted list, so a moved row can only be found at i
        // or further down.
        const auto found = std::find_if(rows_.begin() + static_cast<std::ptrdiff_t>(i), rows_.end(),
                                        [&](const ResultRow& row) { return row.id == wanted.id; });
        if (found != rows_.end()) {
            const int from = static_cast<int>(found - rows_.begin());
            idsChanged = true;
            beginMoveRows({}, from, from, {}, at);
            ResultRow moved = std::move(*found);
            rows_.erase(found);
            rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), std::move(moved));
            endMoveRows();
            if (!(rows_[i] == wanted)) {
                rows_[i] = wanted;
                emit dataChanged(index(at), index(at));
            }
            continue;
        }
        // The block grows over following wanted ids that are also new. With a e f shown and a b c
        // d e f wanted, b c d go in as rows 1 to 3 and the loop then jumps to e.
        std::size_t end = i + 1;
        while (end < rows.size() && !listed.count(rows[end].id)) ++end;
        idsChanged = true;
        beginInsertRows({}, at, static_cast<int>(end) - 1);
        rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(i), rows.begin() + static_cast<std::ptrdiff_t>(i),
                     rows.begin() + static_cast<std::ptrdiff_t>(end));
        endInsertRows();
        // end - 1 because the loop's ++i brings i to end.
        i = end - 1;
    }
    if (idsChanged) emit this->idsChanged();
}

int ResultRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ResultRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const ResultRow& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
        case rowIdRole:
            return row.id.toString(QUuid::WithoutBraces);
        case filePathRole:
            return QString::fromStdString(row.url.string());
        // The display text and the fileName role both show the last path component, so a result
        // whose url changed shows its new name.
        case Qt::DisplayRole:
        case fileNameRole:
            return QString::fromStdString(row.url.filename().string());
        case isWorkingRole:
            return row.isWorking();
        case rowRole:
            return QVariant::fromValue(row);
        default:
            return {};
    }
}

QHash<int, QByteArray> ResultRowsModel::roleNames() const {
    return {{rowIdRole, "rowId"},
            {filePathRole, "filePath"},
            {fileNameRole, "fileName"},
            {isWorkingRole, "isWorking"},
            {rowRole, "row"}};
}

}  // namespace brimvaler
