#pragma once

// The engine's entry: a list of files goes in, and every file ends in exactly one outcome. The
// service schedules each batch's files into their work lanes (at most one file at a time in each
// serial lane, up to the parallel width in the parallel lane, 256 files of look-ahead past busy
// lanes), runs each file in a work task of its own under its lane's gate and a work permit, and
// lets callers stop single files.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/files/file_replacer.h"
#include "engine/files/file_run.h"
#include "engine/images/image_conversion_preparation.h"
#include "engine/service/encoding_work_budget.h"
#include "engine/service/work_lane.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/codec_registry.h"
#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/compression_outcome.h"
#include "engine/vocabulary/export_format.h"
#include "engine/vocabulary/media_format.h"
#include "platform/runtime/task.h"

namespace zorvane {

class CompressionService final {
public:
    using Path = std::filesystem::path;
    // Called from the files' work tasks, possibly for several files at once. Must not block or throw.
    using ProgressCallback = std::function<void(const Path& url, const FileCompressionProgress& progress)>;
    // Called as each file finishes, one call at a time across every batch of this service, on the
    // thread that runs the batch. Must not block or throw, and must not call back into a batch
    // operation (compressWithProgress, convert) of this service; stop is fine.
    using OutcomeCallback = std::function<void(const CompressionOutcome& outcome)>;

    // The work of the image, document, video and audio subsystems that the service calls. An empty
    // compression step means that kind's compressor does not exist: such files end unsupported
    // with their extension before the replacer is entered.
    struct Neighbours {
        // Runs body under the image-memory permit of url (compress mode: no target, the level the
        // file is recompressed at); throws what the budget throws (ImageMemoryBudget::Failure,
        // Cancelled, an estimate error). The body keeps its own result, so nothing the permit does
        // can change what the file's work found. Empty: body runs at once.
        std::function<void(const Path& url, std::optional<ExportFormat> target,
                           std::optional<CompressionLevel> level, const std::function<void()>& body)>
            imageMemoryPermit;

        // The detection of a file's kind from its content. Empty: MediaFormat::detect.
        std::function<std::optional<MediaFormat>(const Path& url)> detect;

        // The converters; each returns the file's whole outcome and never throws. An empty one ends
        // the file as failed(exportFailed(url, target, unsupportedFormat)).
        std::function<CompressionOutcome(const Path& url, ExportFormat target)> exportImageCopy;
        std::function<CompressionOutcome(const Path& url)> convertToMP4;
        std::function<CompressionOutcome(const Path& url)> exportM4A;
        std::function<CompressionOutcome(const Path& url)> extractAudio;

        // The Office and iWork recompression (source, candidate, level, effort). Empty:
        // OfficeCompressor::compressDocument with the service's registry and no video compressor.
        std::function<CodecOutput(const Path& source, const Path& destination, CompressionLevel level,
                                  CompressionEffort effort)>
            compressOfficeDocument;
        // The SVG cleaning of a whole document's bytes; throws SVGCleaner::Failure. Empty:
        // SVGCleaner::clean (SVG files are always handled).
        std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t> bytes)> cleanSVG;
        // The audio recompression (source, candidate, level); it takes no effort.
        std::function<CodecOutput(const Path& source, const Path& destination, CompressionLevel level)>
            compressAudio;

        // The conversion suggestion of a PNG or TIFF, and the rebuild of a PNG's prepared suggestion
        // against the compressed file. Empty: no suggestion.
        std::function<std::optional<PreparedImageConversion>(const Path& url, ImageFormat format,
                                                             CompressionLevel level)>
            prepareConversion;
        std::function<std::shared_ptr<ImageConversion>(const PreparedImageConversion& prepared)>
            rebuildConversion;

        // The production work: the image memory budget, the detection, the converters, the Office
        // compressor (on the standard registry, with the video compressor for embedded movies),
        // the SVG cleaning, the audio compressor and the conversion preparation of their
        // subsystems.
        static Neighbours production();
    };

    // Stores the collaborators, takes the work budget (the process-wide one unless a test gives its
    // own) and makes an empty stop board.
    CompressionService(CodecRegistry registry, std::shared_ptr<const MediaCompressor> pdfCompressor,
                       std::shared_ptr<const MediaCompressor> videoCompressor, FileReplacer replacer,
                       Neighbours neighbours = Neighbours::production(),
                       std::shared_ptr<EncodingWorkBudget> workBudget = EncodingWorkBudget::shared());
    // Waits until the work task of every file this service started has ended (a stopped file's
    // task may still be finishing).
    ~CompressionService();
    CompressionService(const CompressionService&) = delete;
    CompressionService& operator=(const CompressionService&) = delete;

    // Compress mode. Blocks until every file has an outcome and returns one per URL, in list order.
    // A stop of the calling task cancels the batch: running files end cancelled (a commit that has
    // begun finishes with its own outcome), nothing new starts, and files never started are
    // cancelled in the returned list without an onOutcome call. suggestConversions lets PNG and
    // TIFF outcomes carry a conversion suggestion.
    std::vector<CompressionOutcome> compressWithProgress(const std::vector<Path>& urls,
                                                         CompressionLevel level, CompressionEffort effort,
                                                         bool suggestConversions, ProgressCallback onProgress,
                                                         OutcomeCallback onOutcome);
    // Convert mode: every file goes to the converter of target. Otherwise as compressWithProgress.
    std::vector<CompressionOutcome> convert(const std::vector<Path>& urls, ExportFormat target,
                                            ProgressCallback onProgress, OutcomeCallback onOutcome);

    // Stops one file of a running batch, from any thread: a file not started yet is reported
    // cancelled when its turn comes, a running one at once (unless its commit has begun). A URL of
    // no running batch is not remembered.
    void stop(const Path& url);

private:
    struct Collaborators;
    struct FileJob;
    struct BatchSettings;
    class StopBoard;
    struct RunningFile;
    struct WorkTracker;
    struct GateNeeded;
    class BatchRun;
    // What the compress-mode work of a file answers: its outcome, or the gate it needs first.
    using FileWork = std::variant<CompressionOutcome, GateNeeded>;

    std::vector<CompressionOutcome> runBatch(const std::vector<Path>& urls, const BatchSettings& settings);
    void reportOutcome(const OutcomeCallback& onOutcome, const CompressionOutcome& outcome);

    // The work task of one file: binds its run and its progress reporter, admits, settles.
    static void processFile(const FileJob& job);
    // Downloads a placeholder, waits for the lane's gate and a work permit, dispatches; every error
    // becomes the outcome.
    static CompressionOutcome admitFile(const FileJob& job) noexcept;
    // Convert or compress; throws only what the image-memory permit throws (and a logic error for
    // a permit that returned without running the work).
    static CompressionOutcome dispatchFile(const FileJob& job);
    static CompressionOutcome dispatchFileWithWorkPermit(const FileJob& job);
    // The compress-mode body: detection, the kind's replacer entry, suggestions, the outcome; or
    // the document gate the file's content needs and its task does not hold.
    static FileWork compressFile(const FileJob& job);
    // compressFile once the kind is known.
    static FileWork compressKind(const FileJob& job, const MediaFormat& kind);

    std::shared_ptr<const Collaborators> collaborators_;
    std::unique_ptr<StopBoard> board_;
    std::shared_ptr<WorkTracker> tracker_;
    // Serialises onOutcome across all batches of this service.
    std::mutex outcomeLock_;
};

}  // namespace zorvane
