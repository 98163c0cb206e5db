#pragma once

// Every word the window shows about one file's outcome, as plain values: the presentation of an
// outcome (name, summary, badge, detail, tone), the message of each error and each decline, the
// level texts and the written forms of the conversion targets. The levels offered for picking are
// selectableLevels; the technical detail is technicalDetail, which the failure log line shares.

#include <QCoreApplication>
#include <QString>

#include <filesystem>
#include <optional>

#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"

namespace brimvaler {

struct OutcomePresentation {
    Q_DECLARE_TR_FUNCTIONS(OutcomePresentation)

public:
    enum class Tone { saved, unchanged, problem };

    QString name;                   // the file's name: a converted copy's own
    QString summary;                // one line
    std::optional<QString> badge;   // the saved percentage of a compressed file
    std::optional<QString> detail;  // one or two lines
    Tone tone = Tone::unchanged;

    // The outcome of a row requested at a level, of a conversion batch or not.
    OutcomePresentation(const zorvane::CompressionOutcome& outcome, zorvane::CompressionLevel requestedLevel,
                        bool isConverting);

    // The name of a converted copy's format, by its extension: a PNG made from a GIF is "APNG".
    static QString copyFormatName(const std::filesystem::path& copy, const std::filesystem::path& source);
};

class OutcomeTexts {
    Q_DECLARE_TR_FUNCTIONS(OutcomeTexts)

public:
    static QString message(const zorvane::CompressionError& error);
    static QString message(const zorvane::CodecDeclineReason& reason);

    // "Light", "Optimal", "Hard"; a line under each; the help of each.
    static QString title(zorvane::CompressionLevel level);
    static QString subtitle(zorvane::CompressionLevel level);
    static QString explanation(zorvane::CompressionLevel level);

    // A target on a format-choice button ("JPG", …, "Extract Audio").
    static QString shortName(zorvane::ExportFormat format);
    // A target inside a conversion failure's message ("JPEG", …, "M4A").
    static QString formatWord(zorvane::ExportFormat format);

private:
    static QString exportFailureMessage(zorvane::ExportFormat target,
                                        zorvane::CompressionError::ExportFailure failure);
};

}  // namespace brimvaler
