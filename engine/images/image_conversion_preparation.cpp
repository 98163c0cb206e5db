/*
 * Builds a smaller JPEG or lossless PNG from a PNG or TIFF in a scratch folder, checks it, and
 * later swaps it into the source's place. prepare refuses cheap cases first, picks the target,
 * encodes the candidate into the workspace, and keeps it only if it passes the size, format,
 * inspection and resolution checks; the versions captured of source and candidate stay on the
 * object. init rebuilds the object against the source's current size, sharing the same workspace
 * and candidate. commit takes the lock and runs commitBody inside a coordinated write, turning
 * every exception into an outcome. commitBody moves the candidate out, disposes of the source, and
 * moves the candidate back when disposal does not leave the source path free.
 */
#include "engine/images/image_conversion_preparation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/files/coordinated_write.h"
#include "engine/files/revert.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/images/image_conversion_candidates.h"
#include "engine/images/image_result_validation.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_error.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

using Path = std::filesystem::path;

// Dots per inch that imageResolution reports for an axis whose resolution the file does not state.
constexpr double defaultResolution = 72;

// Equal as far as the candidate's format can say: PNG stores whole pixels per metre, so a scan at
// 118.11 pixels per centimetre reads back one step of 0.0254 dpi away at most.
bool sameResolution(const std::vector<double>& source, const std::vector<double>& candidate) {
    constexpr double finestStep = 0.0254;
    // Two empty vectors (neither file read as an image) compare equal; an empty one against two
    // values does not.
    if (source.size() != candidate.size()) return false;
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Written as a negated <= so that a NaN difference also fails. For example, 300 against
        // 299.9994 differs by 0.0006, which is within 0.0254.
        if (!(std::fabs(source[i] - candidate[i]) <= finestStep)) return false;
    }
    return true;
}

// Passes each byte through unsigned char so bytes above 127 never reach std::tolower as negative
// values; the copy taken by value is changed in place.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Case-insensitive: "CAPITALS.PNG" fits png, ".apng" fits neither format, and a format other than
// png or tiff fits no extension.
bool extensionFits(const Path& source, ImageFormat format) {
    const std::string extension = lowercased(source.extension().string());
    if (format == ImageFormat::png) return extension == ".png";
    if (format == ImageFormat::tiff) return extension == ".tif" || extension == ".tiff";
    return false;
}

bool withinWorthItRatio(std::int64_t newBytes, std::int64_t originalBytes) {
    // Compared in doubles. For a 1000-byte original the limit is 800 bytes: 800 passes and 801
    // fails.
    return static_cast<double>(newBytes) <= conversionWorthItRatio * static_cast<double>(originalBytes);
}

// Rethrows only to read the message; anything not derived from std::exception gets a fixed text.
// Every caller passes a pointer that was just caught, never a null one.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred";
    }
}

// Marks the workspace committing for as long as files move out of it and back, so that no sweep
// takes it away meanwhile.
class CommittingWorkspace {
public:
    // Throws Cancelled when the workspace will not begin committing, so commitBody stops before
    // the move. No destructor runs for an object whose constructor threw, so endCommitting is
    // never called unpaired.
    explicit CommittingWorkspace(ScratchDirectory& workspace) : workspace_(workspace) {
        if (!workspace_.beginCommitting()) throw platform::Cancelled();
    }
    // Runs on every exit from commitBody's scope, including the throws that follow the move;
    // copying is deleted so it runs once.
    ~CommittingWorkspace() { workspace_.endCommitting(); }
    CommittingWorkspace(const CommittingWorkspace&) = delete;
    CommittingWorkspace& operator=(const CommittingWorkspace&) = delete;

private:
    ScratchDirectory& workspace_;
};

}  // namespace

InPlaceImageConversion::InPlaceImageConversion(Path source, Path destination, ImageFormat target,
                                               std::int64_t originalBytes, std::int64_t newBytes,
                                               std::shared_ptr<ScratchDirectory> workspace, Path candidate,
                                               FileVersion sourceVersion, FileVersion candidateVersion)
    : ImageConversion(std::move(source), std::move(destination), target, originalBytes, newBytes),
      workspace_(std::move(workspace)),
      candidate_(std::move(candidate)),
      sourceVersion_(std::move(sourceVersion)),
      candidateVersion_(std::move(candidateVersion)) {}

std::shared_ptr<InPlaceImageConversion> InPlaceImageConversion::prepare(const Path& source,
                                                                        ImageFormat format,
                                                                        CompressionLevel level) {
    // Cheapest refusals come first, so nothing is encoded for a file that could never be replaced
    // or whose extension does not fit.
    if (detectReplaceBlocker(source)) return nullptr;
    if (!extensionFits(source, format)) return nullptr;

    std::optional<ImageFormat> target;
    // A PNG becomes a JPEG only when it looks like a photograph; a TIFF's target comes from
    // tiffConversionTarget and may be none.
    if (format == ImageFormat::png) {
        if (isPhotoPNG(source)) target = ImageFormat::jpeg;
    } else {
        target = tiffConversionTarget(source);
    }
    if (!target) return nullptr;

    Path destination = source;
    // The destination keeps the stem: holiday.png becomes holiday.jpg, and scan.tif becomes
    // scan.png.
    destination.replace_extension(*target == ImageFormat::jpeg ? "jpg" : "png");
    // Any item already at the destination, a link included, refuses the suggestion, so no existing
    // file is ever a target.
    if (platform::fs::tryStatNoFollow(destination)) return nullptr;

    // Captured before the size read and the encode, so an edit made during the encode is caught by
    // ensureUnchanged afterwards.
    FileVersion sourceVersion = FileVersion::capture(source);
    const std::int64_t originalBytes = readFileSize(source);
    // The workspace is made only after the cheap checks; each later nullptr return drops its only
    // owner.
    auto workspace = std::make_shared<ScratchDirectory>(source, ScratchDirectory::Use::conversion);
    Path candidate = workspace->itemURL(destination.filename());
    const MetadataPolicy policy = MetadataPolicy::forLevel(level);

    if (*target == ImageFormat::jpeg) {
        // The codec runs under the memory permit for the source; its answer is not needed: the checks
        // below decide.
        JPEGCodec().encode(source, candidate, level, policy, CompressionEffort::maximum);
    } else {
        // The size ceiling for the TIFF route, truncated toward zero. For a 10,000,000-byte TIFF
        // it is 8,000,000 bytes.
        const auto limit =
            static_cast<std::int64_t>(conversionWorthItRatio * static_cast<double>(originalBytes));
        // A false answer is a refusal, not an error.
        if (!convertTIFFToLosslessPNG(source, candidate, workspace->url(), policy, limit)) return nullptr;
    }

    // Checked after the encode, which can be long: a cancel during it throws Cancelled here, and
    // an edit of the source throws from ensureUnchanged.
    platform::checkCancellation();
    FileVersion::ensureUnchanged(source, sourceVersion);
    const std::int64_t newBytes = readFileSize(candidate);
    // A zero-size candidate is refused, as is one over 0.8 of the original.
    if (newBytes <= 0 || !withinWorthItRatio(newBytes, originalBytes)) return nullptr;
    // The candidate must read as the target format from its own first headerLength bytes, whatever
    // the encoder did.
    if (ImageFormat::detect(platform::fs::readPrefix(candidate, ImageFormat::headerLength)) != target) {
        return nullptr;
    }
    const ImageIOInspector inspector;
    if (inspector.inspect(source) != inspector.inspect(candidate)) return nullptr;
    if (!sameResolution(imageResolution(source), imageResolution(candidate))) return nullptr;
    // Receives jpeg for the JPEG target and tiff for the PNG target, which only comes from a TIFF.
    validateImageResult(source, candidate,
                        *target == ImageFormat::jpeg ? ImageFormat::jpeg : ImageFormat::tiff, level);

    // Taken last, after every check passed, so commit can tell whether the candidate changed
    // since.
    FileVersion candidateVersion = FileVersion::capture(candidate);
    return std::make_shared<InPlaceImageConversion>(source, std::move(destination), *target, originalBytes,
                                                    newBytes, std::move(workspace), std::move(candidate),
                                                    std::move(sourceVersion), std::move(candidateVersion));
}

// Only the source is recaptured. The candidate's newBytes is kept and checked against the current
// size, which becomes originalBytes. For example, with a 700,000-byte candidate: a source now
// 900,000 bytes has a 720,000 limit and passes, but one now 800,000 bytes has a 640,000 limit and
// returns null.
std::shared_ptr<InPlaceImageConversion> InPlaceImageConversion::init(const InPlaceImageConversion& from) {
    FileVersion sourceVersion = FileVersion::capture(from.source);
    const std::int64_t size = readFileSize(from.source);
    if (!withinWorthItRatio(from.newBytes, size)) return nullptr;
    FileVersion candidateVersion = FileVersion::capture(from.candidate_);
    return std::make_shared<InPlaceImageConversion>(from.source, from.destination, from.target, size,
                                                    from.newBytes, from.workspace_, from.candidate_,
                                                    std::move(sourceVersion), std::move(candidateVersion));
}

CompressionOutcome InPlaceImageConversion::commit(OriginalDisposing& disposer) const {
    try {
        // Cancellation is checked before waiting on the lock. The lock makes a second commit of
        // this object wait, so it finds the source already moved.
        platform::checkCancellation();
        const std::lock_guard hold(lock_);
        // The path coordinatedWrite hands in is not used; commitBody works on the object's own
        // paths.
        return coordinatedWrite(source, [&](const Path&) { return commitBody(disposer); });
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(source);
    } catch (const CompressionError& error) {
        return CompressionOutcome::failedOutcome(source, error);
    } catch (...) {
        return CompressionOutcome::failedOutcome(
            source, CompressionError::codecFailed(source, target,
                                                  "Couldn't convert this image, so the original was kept. " +
                                                      describe(std::current_exception())));
    }
}

CompressionOutcome InPlaceImageConversion::commitBody(OriginalDisposing& disposer) const {
    platform::checkCancellation();
    // Both versions are checked first; the source is checked again after the attribute copy and
    // sync, which can take time, and before anything moves.
    FileVersion::ensureUnchanged(source, sourceVersion_);
    FileVersion::ensureUnchanged(candidate_, candidateVersion_);
    // Copies the source's captured attributes, such as permissions and modification time, onto the
    // candidate before it becomes visible.
    sourceVersion_.attributes.copyAndVerify(source, candidate_);
    FileVersion::synchronize(candidate_);
    FileVersion::ensureUnchanged(source, sourceVersion_);
    platform::checkCancellation();
    // The candidate's state after the copy; a move back first checks that the destination still
    // holds exactly this file.
    const FileVersion placed = FileVersion::capture(candidate_);

    const CommittingWorkspace committing(*workspace_);
    // The candidate is placed before the source is disposed of, so the folder never lacks both
    // files.
    moveItemExclusively(candidate_, destination);

    std::optional<Path> trashed;
    std::exception_ptr disposal;
    try {
        // A disposal error is kept rather than thrown, so the converted file can be moved back
        // before the error is reported.
        trashed = disposer.dispose(source);
    } catch (...) {
        disposal = std::current_exception();
    }
    std::string failure;
    if (disposal) {
        failure = describe(disposal);
    } else if (const auto found = fileIdentityAt(source)) {
        failure = platform::fs::FileError(platform::fs::FileError::Code::fileWriteUnknown).what();
        // The original is in the Trash and some other file took its path: taking the converted file
        // back would leave neither beside it, so it stays where it is.
        if (trashed && *found != sourceVersion_.identity) {
            throw CompressionError::replacementFailed(
                source, trashed, "The original is preserved at " + trashed->string() + ". " + failure);
        }
    }
    // This covers disposal that threw, or disposal that left the original or a newcomer without a
    // trashed location. The placed file returns to the workspace, then disposalFailed is thrown
    // with the message.
    if (disposal || !failure.empty()) {
        try {
            FileVersion::ensureUnchanged(destination, placed);
            moveItemExclusively(destination, candidate_);
        } catch (...) {
            // The move back failed, so both files are in the folder; the error names where the
            // converted file is.
            throw CompressionError::replacementFailed(source, source,
                                                      "The original was kept and the converted file is at " +
                                                          destination.string() + ". " +
                                                          describe(std::current_exception()));
        }
        throw CompressionError::disposalFailed(source, failure);
    }

    std::optional<RevertTicket> ticket;
    // A ticket needs stamps of both the trashed original and the placed file. Without either
    // stamp, or without a returned location, the commit still succeeds, just without a ticket.
    if (trashed) {
        const auto trashedStamp = captureFileStamp(*trashed);
        const auto currentStamp = captureFileStamp(destination);
        if (trashedStamp && currentStamp) {
            ticket = RevertTicket{source, destination, *trashed, *trashedStamp, *currentStamp};
        }
    }
    CompressionOutcome outcome = CompressionOutcome::withResult(
        destination, CompressionOutcome::Result::compressed(originalBytes, newBytes));
    outcome.revert = std::move(ticket);
    return outcome;
}

std::optional<PreparedImageConversion> prepareImageConversion(const Path& url, ImageFormat format,
                                                              CompressionLevel level) {
    auto conversion = InPlaceImageConversion::prepare(url, format, level);
    if (!conversion) return std::nullopt;
    // The fields are read from conversion before it is moved into the struct; moving first would
    // leave the later reads on a null pointer.
    PreparedImageConversion prepared{nullptr, conversion->source, conversion->sourceVersion(),
                                     conversion->newBytes};
    prepared.conversion = std::move(conversion);
    return prepared;
}

std::shared_ptr<ImageConversion> rebuildImageConversion(const PreparedImageConversion& prepared) {
    // A null pointer also fails the cast and gets the same invalid_argument.
    const auto* made = dynamic_cast<const InPlaceImageConversion*>(prepared.conversion.get());
    if (!made) throw std::invalid_argument("The conversion was not prepared here");
    // May return null when the source, as it is now, is too small for the candidate to be worth
    // it.
    return InPlaceImageConversion::init(*made);
}

CompressionOutcome commitImageConversion(const std::shared_ptr<ImageConversion>& conversion) {
    if (!conversion) throw std::invalid_argument("No conversion was given");
    return commitImageConversion(*conversion);
}

CompressionOutcome commitImageConversion(const ImageConversion& conversion) {
    // The Trash disposer lives only for this commit. Any other ImageConversion fails with
    // codecFailed and no file is touched.
    if (const auto* made = dynamic_cast<const InPlaceImageConversion*>(&conversion)) {
        TrashDisposer trash;
        return made->commit(trash);
    }
    return CompressionOutcome::failedOutcome(
        conversion.source, CompressionError::codecFailed(conversion.source, conversion.target,
                                                         "Couldn't convert this image, so the original was kept. "
                                                         "This conversion cannot be applied"));
}

std::vector<double> imageResolution(const Path& url) {
    // Decoding is capped at the single-image memory budget. A file that does not open, or has no
    // properties for image 0, yields an empty vector.
    const auto source = platform::image::ImageSource::createWithFile(
        url, {.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit())});
    const auto properties = source ? source->properties(0) : std::nullopt;
    if (!properties) return {};
    // Each axis falls back on its own: a file stating only its horizontal resolution gets that
    // value and 72.
    return {properties->dpiWidth.value_or(defaultResolution),
            properties->dpiHeight.value_or(defaultResolution)};
}

std::int64_t readFileSize(const Path& url) {
    return platform::fs::statNoFollow(url).size;
}

}  // namespace zorvane
