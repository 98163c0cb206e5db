/*
 * Finishes a conversion by moving its copy out of the scratch folder to the first free name beside
 * the source. placeConvertedCopy claims the file's run, then tries Base.ext, Base 2.ext and so on
 * with an exclusive move, trimming the base to the folder's name limit. commitConvertedCopy wraps
 * that move with a flush, a check that the source is unchanged, attribute copying and the scratch
 * folder's committing state, and turns its failures into ExportFailure values. The other helpers
 * make the scratch folder, size the written copy and build a failed outcome.
 */
#include "engine/files/converted_copy_placement.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "engine/files/file_attributes.h"
#include "engine/files/file_run.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/fs/file_status.h"
#include "platform/runtime/task_context.h"
#include "platform/text/grapheme_cut.h"

namespace zorvane {
namespace {

// Used when pathconf reports no usable limit, so names are then held to 255 bytes.
constexpr std::size_t kDefaultNameLimit = 255;

std::size_t nameLimit(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    // pathconf returns -1 on an error or when there is no set limit; any value below 1 falls back
    // to 255.
    return limit < 1 ? kDefaultNameLimit : static_cast<std::size_t>(limit);
}

// Only EEXIST and EISDIR in the generic category mean the name is in use and the next number
// should be tried. Any other error ends the placement.
bool nameTaken(const std::system_error& error) {
    const int code = error.code().value();
    return error.code().category() == std::generic_category() && (code == EEXIST || code == EISDIR);
}

}  // namespace

std::filesystem::path placeConvertedCopy(const std::filesystem::path& converted,
                                         const std::filesystem::path& source, std::string_view extension,
                                         const FileVersion& sourceVersion) {
    platform::checkCancellation();
    // With no current run the claim is skipped. A failed claim means the run was already claimed
    // or settled, so nothing is moved.
    if (auto run = FileRun::current().get(); run && !run->claimCommit()) throw platform::Cancelled();

    const auto folder = source.parent_path();
    const std::string base = source.stem().string();
    // A source with no folder part lies in the working directory, so pathconf is asked about "."
    // rather than an empty path.
    const std::size_t limit = nameLimit(folder.empty() ? std::filesystem::path(".") : folder);
    platform::checkCancellation();

    for (std::int64_t n = 1; n < std::numeric_limits<std::int64_t>::max(); ++n) {
        // Only n = 1 goes without a number. With extension jpg the suffixes run ".jpg", " 2.jpg",
        // " 3.jpg" and so on.
        std::string suffix = n == 1 ? "." : " " + std::to_string(n) + ".";
        suffix.append(extension);
        // room is the number of bytes left for the base. For example, limit 255 and suffix "
        // 2.jpg" (6 bytes) leave 249. A suffix at or past the limit leaves 0, and the base is then
        // cut down to nothing.
        const std::size_t room = suffix.size() < limit ? limit - suffix.size() : 0;
        const auto destination =
            folder / (std::string(platform::text::dropTrailingGraphemes(base, room)) + suffix);
        try {
            // The exclusive move fails on a taken name instead of replacing it, so a file that
            // appears between attempts is never overwritten.
            moveItemExclusively(converted, destination);
        } catch (const std::system_error& error) {
            if (!nameTaken(error)) throw;
            // Each retry checks cancellation again, so a long run of taken names can still be
            // stopped.
            platform::checkCancellation();
            continue;
        }
        // The flag is applied only when sourceVersion recorded a hidden value; with none recorded,
        // nothing is written.
        if (auto hidden = sourceVersion.attributes.hidden)
            FileAttributes::applyHiddenFlag(*hidden, destination);
        return destination;
    }
    // Reached only when every number up to the int64 maximum was taken.
    throw CompressionError::ExportFailure(CompressionError::ExportFailure::cannotSave);
}

std::filesystem::path commitConvertedCopy(ScratchDirectory& scratch, const std::filesystem::path& written,
                                          const std::filesystem::path& source,
                                          const FileVersion& sourceVersion, std::string_view extension) {
    using ExportFailure = CompressionError::ExportFailure;
    try {
        platform::checkCancellation();
        FileVersion::synchronize(written);
        try {
            // Any failure of the check other than cancellation, a read error included, is reported
            // as sourceChanged.
            FileVersion::ensureUnchanged(source, sourceVersion);
        } catch (const platform::Cancelled&) {
            throw;
        } catch (...) {
            throw ExportFailure(ExportFailure::sourceChanged);
        }
        // Attributes go onto the copy while it is still in the scratch folder, so a failure here
        // leaves nothing placed.
        sourceVersion.attributes.copyAndVerify(source, written);
        // beginCommitting fails when the scratch folder was already discarded, and that ends as
        // Cancelled rather than as a failure.
        if (!scratch.beginCommitting()) throw platform::Cancelled();
        // The guard ends committing on every way out, a throwing placement included, so the folder
        // can commit again later.
        struct EndCommitting {
            ScratchDirectory& scratch;
            ~EndCommitting() { scratch.endCommitting(); }
        } end{scratch};
        return placeConvertedCopy(written, source, extension, sourceVersion);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const ExportFailure&) {
        throw;
    } catch (...) {
        throw ExportFailure(ExportFailure::cannotSave);
    }
}

std::unique_ptr<ScratchDirectory> makeConversionScratch(const std::filesystem::path& source) {
    try {
        return std::make_unique<ScratchDirectory>(source, ScratchDirectory::Use::compression);
    } catch (const platform::Cancelled&) {
        throw;
    } catch (...) {
        throw CompressionError::ExportFailure(CompressionError::ExportFailure::cannotSave);
    }
}

std::int64_t convertedCopySize(const std::filesystem::path& written) {
    const auto status = platform::fs::tryStatNoFollow(written);
    // The stat does not follow links, so a link counts as non-regular. A size of 0 fails as
    // cannotConvert instead of being reported as a converted copy of 0 bytes.
    if (!status || !status->isRegular() || status->size <= 0)
        throw CompressionError::ExportFailure(CompressionError::ExportFailure::cannotConvert);
    return status->size;
}

CompressionOutcome exportFailedOutcome(const std::filesystem::path& url, ExportFormat target,
                                       CompressionError::ExportFailure reason) {
    return CompressionOutcome::failedOutcome(url, CompressionError::exportFailed(url, target, reason));
}

}  // namespace zorvane
