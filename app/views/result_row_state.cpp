/*
 * Works out what one results row shows from a ResultRow. RowTexts holds the text rules as static
 * functions: the presentation, the status line, the trailing control, the format help and the
 * tooltip. ResultRowState caches their results for QML. setRow and refresh recompute the
 * presentation, status line and accessory, then emit changed, which the constructor also forwards
 * to tooltipChanged. With a ResultsListState attached, the list answers file existence and
 * selection counts and carries the stop, reveal, format and convert actions; without one, the row
 * checks the disk itself and those actions do nothing.
 */
#include "app/views/result_row_state.h"

#include <QStringList>

#include <system_error>

#include "app/views/byte_count_format.h"
#include "app/views/results_list_state.h"

namespace brimvaler {

namespace {

using zorvane::ExportFormat;
using Stage = zorvane::FileCompressionProgress::Stage;

QString fileName(const std::filesystem::path& url) {
    return QString::fromStdString(url.filename().string());
}

// Any filesystem error, such as a missing file, makes the size unknown rather than zero.
std::optional<std::int64_t> fileSizeOf(const std::filesystem::path& url) {
    std::error_code error;
    const auto size = std::filesystem::file_size(url, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

// An empty path counts as absent without asking the filesystem, and an error from exists also
// reads as absent.
bool existsOnDisk(const std::filesystem::path& url) {
    std::error_code error;
    return !url.empty() && std::filesystem::exists(url, error);
}

}  // namespace

std::optional<OutcomePresentation> RowTexts::presentation(const ResultRow& row) {
    if (!row.outcome) return std::nullopt;
    OutcomePresentation shown(*row.outcome, row.requestedLevel, row.isConverting);
    // The outcome's texts are overwritten, and the name comes from the row's own path, so a
    // restored a.png reads "a.png" even when the outcome named a.jpg.
    if (row.isReverted) {
        shown.name = fileName(row.url);
        shown.summary = tr("Original restored");
        shown.badge.reset();
        shown.detail = tr("The compressed version is in the Trash.");
        shown.tone = OutcomePresentation::Tone::unchanged;
    }
    return shown;
}

StatusLine RowTexts::statusLine(const ResultRow& row, std::optional<std::int64_t> fileSize) {
    // A row awaiting a format shows its size, or asks for a format when the size is unknown or
    // zero: 2'400'000 bytes reads "2.4 MB", while 0 reads "Choose format".
    if (row.isAwaitingFormat) {
        if (fileSize && *fileSize > 0)
            return {StatusLine::Kind::secondary, ByteCountFormat::format(*fileSize), {}};
        return {StatusLine::Kind::secondary, tr("Choose format"), {}};
    }
    if (const auto shown = presentation(row)) {
        if (shown->badge) return {StatusLine::Kind::badged, shown->summary, *shown->badge};
        return {StatusLine::Kind::secondary, shown->summary, {}};
    }
    if (!row.progress) return {StatusLine::Kind::animated, {}, {}};
    switch (row.progress->stage) {
        case Stage::downloading:
            return {StatusLine::Kind::secondary, tr("Downloading\u2026"), {}};
        case Stage::encoding: {
            // The negated comparison sends a fraction of 0, a negative one or NaN to the animated
            // label.
            if (!(row.progress->fraction > 0)) return {StatusLine::Kind::animated, {}, {}};
            // Truncated, so 0.999 reads 99 until the file is done.
            const auto percent = static_cast<long long>(std::min(row.progress->fraction, 1.0) * 100);
            return {StatusLine::Kind::percent,
                    row.isConverting ? tr("Converting %1%").arg(percent) : tr("Compressing %1%").arg(percent),
                    {}};
        }
        case Stage::validating:
            return {StatusLine::Kind::secondary,
                    row.isConverting ? tr("Checking\u2026") : tr("Checking video\u2026"),
                    {}};
    }
    // Reached only for a stage value outside the three cases handled above.
    return {StatusLine::Kind::animated, {}, {}};
}

// The order of the checks sets precedence: the format chips come before stop, and a working row
// gets stop whether or not its file exists.
RowAccessory RowTexts::accessory(const ResultRow& row, bool fileExists) {
    if (row.isAwaitingFormat) return RowAccessory::formats;
    if (row.isWorking()) return RowAccessory::stop;
    if (fileExists) return RowAccessory::reveal;
    return RowAccessory::none;
}

// A count below 2, including 0 or a negative one, reads as a single file.
QString RowTexts::formatHelp(ExportFormat format, int count) {
    if (format == ExportFormat::extractAudio) {
        if (count < 2) return tr("Extract audio as M4A");
        return tr("Extract audio from %1 selected files as M4A").arg(count);
    }
    const QString name = OutcomeTexts::formatWord(format);
    if (count < 2) return tr("Convert to %1").arg(name);
    return tr("Convert %1 selected files to %2").arg(count).arg(name);
}

QString RowTexts::suggestionSentence(zorvane::ImageFormat target, int savedPercent) {
    if (target == zorvane::ImageFormat::png) {
        return tr("This image will be %1% smaller in PNG, without quality loss").arg(savedPercent);
    }
    return tr("This photo will be %1% smaller in JPEG").arg(savedPercent);
}

QString RowTexts::stopTitle() {
    return tr("Stop");
}

QString RowTexts::revealTitle() {
    return tr("Show in File Manager");
}

void ResultRowState::setList(ResultsListState* list) {
    if (list == list_) return;
    // The old list's selection signal is dropped first, so that list can no longer mark this row
    // changed.
    disconnect(selectionFollowed_);
    list_ = list;
    // The format help counts the selected rows.
    if (list)
        selectionFollowed_ =
            connect(list, &ResultsListState::selectionChanged, this, &ResultRowState::changed);
    emit changed();
}

void ResultRowState::setRow(const QVariant& row) {
    if (row.canConvert<ResultRow>()) setRow(row.value<ResultRow>());
}

void ResultRowState::setRow(const ResultRow& row) {
    row_ = row;
    refresh();
}

void ResultRowState::refresh() {
    presentation_ = RowTexts::presentation(row_);
    // The disk is read for the size only while the row awaits a format, the one state whose status
    // line shows it.
    status_ = RowTexts::statusLine(row_, row_.isAwaitingFormat ? fileSizeOf(row_.url) : std::nullopt);
    const bool exists = list_ ? list_->fileExists(row_.url) : existsOnDisk(row_.url);
    accessory_ = RowTexts::accessory(row_, exists);
    emit changed();
}

QString ResultRowState::name() const {
    return presentation_ ? presentation_->name : fileName(row_.url);
}

int ResultRowState::tone() const {
    return presentation_ ? static_cast<int>(presentation_->tone) : -1;
}

QString RowTexts::tooltip(const std::optional<OutcomePresentation>& presentation, const StatusLine& status,
                          bool statusCut) {
    if (!presentation) return {};
    QStringList lines;
    // The cut status line comes first with its badge. A row without a presentation gets no tooltip
    // even when its line is cut.
    if (statusCut) lines.append(status.lead() + status.text);
    if (presentation->detail) lines.append(*presentation->detail);
    return lines.join(QLatin1Char('\n'));
}

void ResultRowState::setStatusCut(bool cut) {
    if (cut == statusCut_) return;
    statusCut_ = cut;
    emit tooltipChanged();
}

QString ResultRowState::tooltip() const {
    return RowTexts::tooltip(presentation_, status_, statusCut_);
}

QVariantList ResultRowState::formats() const {
    QVariantList choices;
    // The list is empty unless the chips are the trailing control. Each format's help counts the
    // selected rows that the pick would convert, or 1 when there is no list.
    if (accessory_ != RowAccessory::formats) return choices;
    for (const ExportFormat format : row_.availableFormats) {
        const int count = list_ ? list_->selectedCount(format, row_.id) : 1;
        QVariantMap choice;
        choice[QStringLiteral("name")] = OutcomeTexts::shortName(format);
        choice[QStringLiteral("help")] = RowTexts::formatHelp(format, count);
        choices.push_back(choice);
    }
    return choices;
}

bool ResultRowState::showsSuggestion() const {
    return !row_.isReverted && row_.outcome && row_.outcome->conversion;
}

QString ResultRowState::suggestion() const {
    if (!showsSuggestion()) return {};
    const auto& conversion = *row_.outcome->conversion;
    return RowTexts::suggestionSentence(conversion.target, conversion.savedPercent());
}

bool ResultRowState::isSelected() const {
    return list_ && list_->isSelected(row_.id);
}

void ResultRowState::stop() {
    if (list_) list_->stop(row_.id);
}

void ResultRowState::reveal() {
    if (list_ && list_->fileExists(row_.url)) {
        list_->reveal(row_.url);
        return;
    }
    // Moved or deleted since the row was drawn: the button goes rather than doing nothing.
    recheckFile();
}

void ResultRowState::recheckFile() {
    const bool exists = list_ ? list_->fileExists(row_.url) : existsOnDisk(row_.url);
    const RowAccessory accessory = RowTexts::accessory(row_, exists);
    if (accessory == accessory_) return;
    accessory_ = accessory;
    emit changed();
}

void ResultRowState::pickFormat(int index) {
    // An index from QML outside the row's formats is ignored, and so is any pick made without a
    // list.
    if (!list_ || index < 0 || index >= static_cast<int>(row_.availableFormats.size())) return;
    list_->pickFormat(row_.id, row_.availableFormats[static_cast<std::size_t>(index)]);
}

void ResultRowState::convert() {
    if (list_) list_->convert(row_.id);
}

void ResultRowState::keepOriginal() {
    if (list_) list_->keepOriginal(row_.id);
}

}  // namespace brimvaler
