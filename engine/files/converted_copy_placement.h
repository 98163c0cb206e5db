#pragma once

// The last step of every converter: moving the finished copy out of its scratch folder to a free
// name beside the source, never overwriting anything.

#include <filesystem>
#include <string_view>

#include "engine/files/file_version.h"
#include "engine/files/scratch_directory.h"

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

}  // namespace zorvane
