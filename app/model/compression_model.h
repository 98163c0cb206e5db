#pragma once

// The one model behind the main window: its mode, the rows the results list shows, the work and
// scan flags, the alerts' state, the chosen level, and the private bookkeeping of batches, queued
// work, running tasks and scans. It lives on the GUI thread.
//
// Every tracked field has a property and a change signal. Assigning a whole value compares first
// and stays silent when equal; changing a field in place always notifies. The private collections
// share one signal, bookkeepingChanged. Derived values are read-only properties whose signals follow
// the fields they read.

#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/model/app_mode.h"
#include "app/model/compression_servicing.h"
#include "app/model/result_row.h"
#include "app/model/settings.h"
#include "app/model/volume_info.h"
#include "engine/files/file_collector.h"
#include "engine/files/file_compression_progress.h"
#include "engine/files/revert.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"
#include "engine/vocabulary/image_conversion.h"
#include "engine/vocabulary/revert_ticket.h"
#include "platform/runtime/task.h"

namespace brimvaler {

class CompressionModel final : public QObject {
    Q_OBJECT
public:
    using Path = std::filesystem::path;
    // Gathers the files of a compress-mode drop; called from a background task.
    using Collect = std::function<zorvane::DropContents(const std::vector<Path>& urls)>;
    // Selects finished files in the file manager; called on the GUI thread.
    using RevealInFinder = std::function<void(const std::vector<Path>& urls)>;
    // A running batch, job, scan or conversion; compared by identity.
    using TaskRef = std::shared_ptr<platform::Task>;
    // The targets each file of a convert-mode intake offers.
    using ConversionTargets = std::map<Path, std::vector<zorvane::ExportFormat>>;

    // What a convert-mode intake gathers: the files, and the targets of each.
    struct ConversionScan {
        zorvane::DropContents contents;
        ConversionTargets targets;
    };

    // A drop held back until the user answers an alert.
    struct PendingDrop {
        QUuid id;  // new for each held-back drop
        AppMode mode = AppMode::compress;
        std::vector<Path> files;       // everything the intake found, in the collector's order
        std::vector<Path> cloudFiles;  // the placeholders among them
        std::int64_t cloudBytes = 0;
        bool inICloud = false;  // the first placeholder is in the cloud (true when held only for its count)
        std::optional<std::int64_t> freeBytes;  // only when the placeholders would not fit

        bool operator==(const PendingDrop&) const = default;
    };

    // The model's replaceable neighbours; each one left empty is the production one.
    struct Neighbours {
        // The convert-mode collection; runs on a background task. Production: scanForConversion.
        std::function<ConversionScan(const std::vector<Path>& urls)> scanForConversion;
        // The free space and cloud state of a drop's placeholders. Production: SystemVolumeInfo.
        std::shared_ptr<const VolumeInfo> volumeInfo;
        // Writes one line of the category "compression" at error level. Production: the system
        // log under the application's id.
        std::function<void(std::string_view message)> compressionLogger;
        // Commits an accepted conversion suggestion in place of its image; runs on a background
        // task and honours its cancellation until files move. Never throws. Production: the image
        // conversions' commit.
        std::function<zorvane::CompressionOutcome(zorvane::ImageConversion& conversion)> commitConversion;
        // Puts one original back from the Trash; throws RevertError. Production: zorvane::revert.
        std::function<void(const zorvane::RevertTicket& ticket)> revertOriginal;
    };

    Q_PROPERTY(brimvaler::AppMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(std::vector<brimvaler::ResultRow> rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY isWorkingChanged)
    Q_PROPERTY(bool isWorkingInCompress READ isWorkingInCompress NOTIFY isWorkingInCompressChanged)
    Q_PROPERTY(bool isWorkingInConvert READ isWorkingInConvert NOTIFY isWorkingInConvertChanged)
    Q_PROPERTY(bool isScanning READ isScanning NOTIFY isScanningChanged)
    Q_PROPERTY(bool isScanningAny READ isScanningAny NOTIFY isScanningAnyChanged)
    Q_PROPERTY(
        brimvaler::ModeFlags foundNothingByMode READ foundNothingByMode NOTIFY foundNothingByModeChanged)
    Q_PROPERTY(std::optional<QString> revertFailure READ revertFailure NOTIFY revertFailureChanged)
    Q_PROPERTY(std::optional<brimvaler::CompressionModel::PendingDrop> pendingDrop READ pendingDrop NOTIFY
                   pendingDropChanged)
    Q_PROPERTY(zorvane::CompressionLevel level READ level WRITE setLevel NOTIFY levelChanged)
    Q_PROPERTY(bool isCurrentModeWorking READ isCurrentModeWorking NOTIFY isCurrentModeWorkingChanged)
    Q_PROPERTY(bool isWorkingOnlyInConvert READ isWorkingOnlyInConvert NOTIFY isWorkingOnlyInConvertChanged)
    Q_PROPERTY(
        bool foundNothingInCurrentMode READ foundNothingInCurrentMode NOTIFY foundNothingInCurrentModeChanged)
    Q_PROPERTY(int recompressibleCount READ recompressibleCount NOTIFY recompressibleCountChanged)
    Q_PROPERTY(int compressedFileCount READ compressedFileCount NOTIFY compressedFileCountChanged)

    // Reads the saved level and writes nothing; starts no work.
    CompressionModel(std::shared_ptr<CompressionServicing> service, Collect collect,
                     RevealInFinder revealInFinder, std::shared_ptr<Settings> settings = Settings::standard(),
                     Neighbours neighbours = {}, QObject* parent = nullptr);
    ~CompressionModel() override;

    AppMode mode() const { return mode_; }
    // A real change refreshes the scan flags and rebuilds the rows before modeChanged is sent.
    void setMode(AppMode mode);

    const std::vector<ResultRow>& rows() const { return rows_; }
    // The ids of a mode's rows in list order, whichever mode shows.
    std::vector<QUuid> rowIds(AppMode mode) const;
    bool isWorking() const { return isWorking_; }
    bool isWorkingInCompress() const { return isWorkingInCompress_; }
    bool isWorkingInConvert() const { return isWorkingInConvert_; }
    bool isScanning() const { return isScanning_; }
    bool isScanningAny() const { return isScanningAny_; }
    const ModeFlags& foundNothingByMode() const { return foundNothingByMode_; }
    const std::optional<QString>& revertFailure() const { return revertFailure_; }
    const std::optional<PendingDrop>& pendingDrop() const { return pendingDrop_; }

    zorvane::CompressionLevel level() const { return level_; }
    // Notifies only a change, and saves the level every time.
    void setLevel(zorvane::CompressionLevel level);

    bool isCurrentModeWorking() const;
    bool isWorkingOnlyInConvert() const;
    bool foundNothingInCurrentMode() const;

    // Intake of dropped, chosen or opened files and folders: collected in the background, then
    // queued (compress), listed to await a target (convert), or held back for the user's answer.
    // Neither changes the mode; both return at once.
    void addFilesToCompress(const std::vector<Path>& urls);
    void addFilesToConvert(const std::vector<Path>& urls);
    // The answers to a held-back drop: add every file, add only the files that are not cloud
    // placeholders, or add nothing.
    void acceptPendingDrop();
    void skipCloudFiles();
    void dismissPendingDrop();
    // A target picked on a row: the awaiting rows of the selection (when it holds the row and
    // more) or of the row alone that offer it become one conversion job.
    void pickFormat(const QUuid& rowId, const std::set<QUuid>& selection, zorvane::ExportFormat format);
    // Files sent from the file manager with a target: convert mode, one conversion batch of the
    // files as given (repeats and non-file locations left out), revealed when it finishes.
    void exportFiles(const std::vector<Path>& urls, zorvane::ExportFormat format);

    // Ends every scan and all work of the mode: its held-back drop goes, its queued entries leave
    // the queue, its runners are cancelled and its unfinished rows are marked stopped. The other
    // mode's work starts in the freed places at once.
    void stop(AppMode mode);
    // Ends the work on one unfinished row; the service is told only when the row's file runs.
    void stopRow(const QUuid& rowId);
    // Stops the current mode and removes all its batches, then tells cleared.
    void clear();
    // Removes the chosen rows that have finished or await a target, and batches left empty;
    // stops nothing.
    void removeRows(const std::set<QUuid>& ids);
    // Queues the finished compress-mode rows again at the current, harder level; nothing while
    // any work runs.
    void recompressHarder();

    // The finished compress-mode rows a harder level would run again; 0 in convert mode.
    int recompressibleCount() const;
    // The fraction done of the files of running and queued work, from 0 to 1; none while there
    // is no such file or none has progressed.
    std::optional<double> workProgress() const;
    // Rows of both modes, not reverted, whose outcome is compressed or converted.
    int compressedFileCount() const;
    // The rows whose originals are being put back.
    const std::set<QUuid>& reverting() const { return reverting_; }
    // A row's conversion suggestion accepted: the row shows as working while the conversion is
    // committed in the background, then shows the merged outcome. Refused silently for a row
    // without a suggestion, reverted, being reverted or already converting.
    void convertSuggested(const QUuid& rowId);
    // A row's suggestion dismissed: the outcome loses its conversion, and no later outcome of the
    // row brings one again. Touches no file.
    void keepOriginal(const QUuid& rowId);
    // The row's outcome after its accepted conversion ended with committed: a converted file keeps
    // the saving and the way back from the very first original; a cancelled commit brings the
    // earlier outcome back without its suggestion; a failed one keeps the earlier ticket.
    static zorvane::CompressionOutcome mergeConvertedOutcome(const zorvane::CompressionOutcome& committed,
                                                             const zorvane::CompressionOutcome& earlier,
                                                             const zorvane::ImageConversion& conversion);
    // Puts the originals of these rows back, one ticket after the other in the background; rows
    // already reverted, being reverted or converting, and rows without a ticket are skipped. The
    // failures of one call become one revertFailure message.
    void revert(const std::set<QUuid>& ids);
    // A ticket that failed, and whether its compressed file had left its place: moved or deleted, so
    // that the file did not change but is no longer there.
    struct RevertFailure {
        RevertFailure(zorvane::RevertError error, std::optional<Path> goneFrom = std::nullopt)
            : error(std::move(error)), goneFrom(std::move(goneFrom)) {}
        zorvane::RevertError error;
        std::optional<Path> goneFrom;
    };
    static QString revertFailureMessage(const std::vector<RevertFailure>& failures);
    // The user has read the failure.
    void dismissRevertFailure() { setRevertFailure(std::nullopt); }

    // The production convert-mode collection: the collector in convert mode, then the targets of
    // each file found, until the calling task is cancelled.
    static ConversionScan scanForConversion(const std::vector<Path>& urls);

    const std::shared_ptr<CompressionServicing>& service() const { return service_; }
    const Collect& collect() const { return collect_; }
    const RevealInFinder& revealInFinder() const { return revealInFinder_; }

signals:
    void modeChanged();
    void rowsChanged();
    // The current mode's rows were cleared: a moment to give memory back.
    void cleared();
    void isWorkingChanged();
    void isWorkingInCompressChanged();
    void isWorkingInConvertChanged();
    void isScanningChanged();
    void isScanningAnyChanged();
    void foundNothingByModeChanged();
    void revertFailureChanged();
    void pendingDropChanged();
    void levelChanged();
    void isCurrentModeWorkingChanged();
    void isWorkingOnlyInConvertChanged();
    void foundNothingInCurrentModeChanged();
    void recompressibleCountChanged();
    void workProgressChanged();
    void compressedFileCountChanged();
    // Any of the private collections changed.
    void bookkeepingChanged();

private:
    friend class CompressionModelProbe;

    // What a row showed before it was compressed again at a harder level.
    struct EarlierResult {
        zorvane::CompressionOutcome outcome;
        zorvane::CompressionLevel level;

        bool operator==(const EarlierResult&) const = default;
    };

    // The full state of one file.
    struct BatchRow {
        QUuid id;
        Path url;
        zorvane::CompressionLevel level;
        std::optional<zorvane::CompressionOutcome> outcome;
        std::optional<zorvane::FileCompressionProgress> progress;
        bool conversionResolved = false;
        bool keptOriginal = false;
        std::optional<EarlierResult> beforeRecompression;
        bool isReverted = false;
        std::vector<zorvane::ExportFormat> availableFormats;
        bool isAwaitingFormat = false;
    };

    // One unit of queued work.
    struct Batch {
        QUuid id;
        AppMode mode = AppMode::compress;
        zorvane::CompressionLevel level;
        std::optional<zorvane::ExportFormat> exportTarget;
        bool revealOnFinish = false;
        std::vector<BatchRow> rows;
    };

    // A conversion of rows that awaited a target.
    struct ExportJob {
        QUuid id;
        std::vector<QUuid> rowIDs;
        zorvane::ExportFormat format;
        bool revealOnFinish = false;
    };

    // An intake whose collection runs in the background.
    struct ScanEntry {
        AppMode mode = AppMode::compress;
        TaskRef task;
    };

    // The ids of a runner's rows in order, and as a set for lookups; shared by its reports.
    struct RunnerRows {
        std::vector<QUuid> ids;
        std::unordered_set<QUuid, UuidHash> idSet;
    };
    // One queue entry made ready to run.
    struct RunRequest {
        QUuid id;
        std::vector<QUuid> rowIDs;
        std::vector<Path> urls;
        AppMode mode = AppMode::compress;
        zorvane::CompressionLevel level;
        std::optional<zorvane::ExportFormat> exportTarget;
        bool revealOnFinish = false;
    };
    // Where a row stands in batches.
    struct RowPosition {
        std::size_t batch = 0;
        std::size_t row = 0;
    };
    // One call of revert: its rows and tickets in order, the next to run, the failures so far.
    struct RevertJob {
        std::vector<std::pair<QUuid, zorvane::RevertTicket>> tickets;
        std::size_t next = 0;
        std::vector<RevertFailure> errors;
    };

    void rebuildRows();
    // After a change of this one row only: its shown row alone is made again, so a thousand
    // reports do not copy a thousand rows each.
    void rebuildRow(RowPosition at);
    static ResultRow makeResultRow(const BatchRow& row, const Batch& batch);
    void refreshScanFlags();
    void refreshWorkFlags();
    void saveLevel();

    // Intake.
    void startIntake(const std::vector<Path>& urls, AppMode mode);
    void finishScan(const QUuid& scanID, ConversionScan scan);
    void admitDrop(const zorvane::DropContents& contents, AppMode mode, ConversionTargets targets);
    void holdBack(PendingDrop drop, ConversionTargets targets);
    // Clears the held-back drop and adds its files, or only those that are no placeholders.
    void answerPendingDrop(bool skipPlaceholders);
    // A batch of the mode at the current level, one fresh row per file.
    Batch newBatch(const std::vector<Path>& urls, AppMode mode) const;
    void enqueue(const std::vector<Path>& urls, std::optional<zorvane::ExportFormat> target,
                 bool revealOnFinish);
    void addAwaitingRows(const std::vector<Path>& urls, const ConversionTargets& targets);
    void setFoundNothing(AppMode mode, bool foundNothing);

    // The queue and its runners.
    void pump();
    std::optional<RunRequest> runRequest(const QUuid& id) const;
    TaskRef startRunner(const RunRequest& request);
    std::unordered_map<QUuid, RowPosition, UuidHash> rowIndex() const;
    // Whether the run a report or a finish comes from is still the entry's current runner.
    bool isCurrentRun(const QUuid& id, const std::weak_ptr<platform::Task>& runner) const;
    // The rows that a queued or running entry will hand to the service, or hands to it now.
    std::unordered_set<QUuid, UuidHash> heldRows() const;
    // The mode a queue id belongs to: its batch's, convert for an export job, none otherwise.
    std::optional<AppMode> entryMode(const QUuid& id) const;
    bool isRecompressible(const BatchRow& row) const;
    // The first row of the first batch that holds the id.
    std::optional<RowPosition> findRow(const QUuid& id) const;
    BatchRow& rowAt(RowPosition at) { return batches_[at.batch].rows[at.row]; }

    // Reports and outcomes.
    void applyProgress(const zorvane::FileCompressionProgress& progress, const Path& url, const QUuid& id,
                       const std::weak_ptr<platform::Task>& runner, const RunnerRows& rows);
    void deliverOutcome(const zorvane::CompressionOutcome& outcome, const QUuid& id,
                        const std::weak_ptr<platform::Task>& runner, const RunnerRows& rows);
    void applyOutcome(const zorvane::CompressionOutcome& outcome, RowPosition at);
    void markRowStopped(RowPosition at);
    void finishBatch(const QUuid& id, const std::weak_ptr<platform::Task>& runner, const RunnerRows& rows,
                     const std::vector<zorvane::CompressionOutcome>& outcomes, bool revealOnFinish);
    void updateLifetimeTotal();
    void updateLifetimeTotal(const BatchRow& row);
    // The change of the saved bytes that the row adds since it was last counted.
    std::int64_t recount(const BatchRow& row);
    void addToLifetimeTotal(bool counted, std::int64_t change);
    // Rows that are gone need no record of what they added.
    void forgetRemovedCounts();

    // Suggestions and revert.
    void finishConversion(const QUuid& rowId, const std::weak_ptr<platform::Task>& task,
                          zorvane::CompressionOutcome merged);
    void revertNext(std::shared_ptr<RevertJob> job);
    void finishRevert(std::shared_ptr<RevertJob> job, std::optional<RevertFailure> failure);
    void logFailure(const zorvane::CompressionOutcome& outcome) const;

    // A whole new value: silent when equal to the stored one.
    template <class T>
    void assign(T& field, T value, void (CompressionModel::*changed)()) {
        const bool same = field == value;
        field = std::move(value);
        if (!same) emit(this->*changed)();
    }
    // A change in place of one of the private collections: always notifies.
    template <class T, class Change>
    void changeBookkeeping(T& field, Change&& change) {
        change(field);
        emit bookkeepingChanged();
    }
    // A whole new value of a collection that is never compared (batches, jobs, scans).
    template <class T>
    void replaceBookkeeping(T& field, T value) {
        field = std::move(value);
        emit bookkeepingChanged();
    }

    void setRows(std::vector<ResultRow> rows) {
        assign(rows_, std::move(rows), &CompressionModel::rowsChanged);
    }
    void setFoundNothingByMode(ModeFlags flags) {
        assign(foundNothingByMode_, std::move(flags), &CompressionModel::foundNothingByModeChanged);
    }
    void setRevertFailure(std::optional<QString> text) {
        assign(revertFailure_, std::move(text), &CompressionModel::revertFailureChanged);
    }
    void setPendingDrop(std::optional<PendingDrop> drop) {
        assign(pendingDrop_, std::move(drop), &CompressionModel::pendingDropChanged);
    }
    void setPendingTargets(ConversionTargets targets) {
        assign(pendingTargets_, std::move(targets), &CompressionModel::bookkeepingChanged);
    }

    AppMode mode_ = AppMode::compress;
    std::vector<ResultRow> rows_;
    bool isWorking_ = false;
    bool isWorkingInCompress_ = false;
    bool isWorkingInConvert_ = false;
    bool isScanning_ = false;
    bool isScanningAny_ = false;
    ModeFlags foundNothingByMode_;
    std::optional<QString> revertFailure_;
    std::optional<PendingDrop> pendingDrop_;
    zorvane::CompressionLevel level_;

    const std::shared_ptr<CompressionServicing> service_;
    const Collect collect_;
    const RevealInFinder revealInFinder_;
    const std::shared_ptr<Settings> settings_;
    const Neighbours neighbours_;

    // The private bookkeeping; each change sends bookkeepingChanged.
    std::vector<Batch> batches_;
    std::map<QUuid, ExportJob> exportJobs_;
    std::vector<QUuid> queue_;
    std::map<QUuid, TaskRef> runners_;
    std::map<QUuid, AppMode> runnerModes_;
    std::map<QUuid, std::set<Path>> runningFiles_;  // collection keys: links resolved, normalised
    // The files of stopped runners whose service call has not returned yet: the pump starts no
    // entry that shares one, so no file is handed to the service twice at once.
    std::map<TaskRef, std::set<Path>> draining_;
    std::map<QUuid, TaskRef> conversionTasks_;
    std::set<QUuid> reverting_;
    std::map<QUuid, ScanEntry> scans_;
    ConversionTargets pendingTargets_;
    std::unordered_map<QUuid, std::int64_t, UuidHash> counted_;
};

// The level a saved word opens the window at: the word's level when the window offers it, else
// optimal.
zorvane::CompressionLevel levelFromSavedWord(const std::optional<QString>& word);

}  // namespace brimvaler
