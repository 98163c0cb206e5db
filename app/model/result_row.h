#pragma once

#include <QHash>
#include <QMetaType>
#include <QUuid>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"

namespace brimvaler {

// Row ids in hashed containers: a lookup per row of every rebuild stays cheap.
struct UuidHash {
    std::size_t operator()(const QUuid& id) const noexcept { return qHash(id); }
};

// One file of the current mode as the results list draws it; rebuilt from the model's batches.
struct ResultRow {
    QUuid id;                   // the batch row's id: stable across rebuilds
    std::filesystem::path url;  // a converted copy's destination, else the row's file
    zorvane::CompressionLevel requestedLevel;
    std::optional<zorvane::CompressionOutcome> outcome;
    std::optional<zorvane::FileCompressionProgress> progress;  // only while working
    bool isReverted = false;
    bool isConverting = false;  // the row belongs to a convert-mode batch
    std::vector<zorvane::ExportFormat> availableFormats;
    bool isAwaitingFormat = false;

    bool isWorking() const { return !outcome && !isAwaitingFormat; }

    // Field by field; a progress fraction or a quality that is not a number equals nothing.
    bool operator==(const ResultRow&) const = default;
};

}  // namespace brimvaler

// Carried whole to the views in a QVariant.
Q_DECLARE_METATYPE(brimvaler::ResultRow)
