#pragma once

// The last step of every converter: moving the finished copy out of its scratch folder to a free
// name beside the source, never overwriting anything.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"
#include "engine/vocabulary/compression_outcome.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

// Claims the current file's run (a stopped file never writes), then moves converted to the source's
// folder as "Base.ext", else "Base 2.ext", "Base 3.ext" and so on, each time with an exclusive
// rename. A base name too long for the folder's file system is cut by whole graphemes; the suffix is
// never cut. The copy gets the hidden flag that sourceVersion recorded. Returns where the copy lies.
// Throws platform::Cancelled when the task is cancelled before or between attempts or the run was
// already claimed or settled; the rename's std::system_error for any failure but a taken name;
// CompressionError::ExportFailure cannotSave when the numbers run out. On failure the copy stays in
// its scratch folder.
std::filesystem::path placeConvertedCopy(const std::filesystem::path& converted,
                                         const std::filesystem::path& source, std::string_view extension,
                                         const FileVersion& sourceVersion);

// The end of every conversion that wrote its copy in a scratch folder: checks the task for
// cancellation, flushes the written file, proves the source unchanged since sourceVersion, copies
// and verifies the source's attributes onto the copy, marks the scratch folder committing and
// places the copy with placeConvertedCopy, returning where it lies; the folder is idle again
// afterwards, also on failure. A stop, a run already claimed or a folder already discarded throws
// platform::Cancelled; a changed source throws ExportFailure sourceChanged; other ExportFailures
// pass; any other failure becomes ExportFailure cannotSave. On failure nothing is placed.
std::filesystem::path commitConvertedCopy(ScratchDirectory& scratch, const std::filesystem::path& written,
                                          const std::filesystem::path& source,
                                          const FileVersion& sourceVersion, std::string_view extension);

// The scratch folder of one conversion of source; ExportFailure cannotSave when none can be made.
std::unique_ptr<ScratchDirectory> makeConversionScratch(const std::filesystem::path& source);

// The size of a written copy in bytes; ExportFailure cannotConvert when it is not a regular file
// or holds nothing.
std::int64_t convertedCopySize(const std::filesystem::path& written);

// A conversion from its scratch folder to its outcome: write makes the copy at candidateName inside
// the folder, proves it and returns its size; the copy is then committed beside source with the
// extension. The folder goes when this returns, whatever happened. Throws what write and
// commitConvertedCopy throw, and ExportFailure cannotSave when the folder cannot be made.
template <class Write>
CompressionOutcome writeConvertedCopy(const std::filesystem::path& source, const FileVersion& sourceVersion,
                                      std::string_view candidateName, std::string_view extension,
                                      Write&& write) {
    auto scratch = makeConversionScratch(source);
    const auto candidate = scratch->url() / candidateName;
    const std::int64_t bytes = write(candidate);
    const auto destination = commitConvertedCopy(*scratch, candidate, source, sourceVersion, extension);
    return CompressionOutcome::withResult(source, CompressionOutcome::Result::converted(destination, bytes));
}

// The failed outcome of a conversion of url to the target.
CompressionOutcome exportFailedOutcome(const std::filesystem::path& url, ExportFormat target,
                                       CompressionError::ExportFailure reason);

// Runs a conversion and turns what it throws into url's outcome: a stop into cancelled, an
// ExportFailure into that failure, a lack of disk space into insufficientDiskSpace, a helper
// missing from the installation into installationIncomplete and anything else into unreadable.
template <class Body>
CompressionOutcome exportOutcome(const std::filesystem::path& url, ExportFormat target, Body&& body) {
    using ExportFailure = CompressionError::ExportFailure;
    try {
        return body();
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(url);
    } catch (const ExportFailure& reason) {
        return exportFailedOutcome(url, target, reason);
    } catch (const platform::MissingHelper& missing) {
        return CompressionOutcome::failedOutcome(
            url, CompressionError::installationIncomplete(url, missing.path().string()));
    } catch (const CompressionError& error) {
        return exportFailedOutcome(url, target,
                                   error.kind() == CompressionError::Case::insufficientDiskSpace
                                       ? ExportFailure::insufficientDiskSpace
                                       : ExportFailure::unreadable);
    } catch (...) {
        return exportFailedOutcome(url, target, ExportFailure::unreadable);
    }
}

}  // namespace zorvane
