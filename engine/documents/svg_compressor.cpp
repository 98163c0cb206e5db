#include "engine/documents/svg_compressor.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "engine/documents/svg_cleaner.h"
#include "platform/fs/bounded_read.h"
#include "platform/fs/regular_file.h"
#include "platform/fs/unique_fd.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

bool SVGCompressor::supports(const MediaFormat& format) const {
    return format.kind() == MediaFormat::Kind::svg;
}

CodecOutput SVGCompressor::compress(const Path& source, const Path& destination, CompressionLevel,
                                    CompressionEffort) const {
    return cleanFile(source, destination, &SVGCleaner::clean);
}

CodecOutput SVGCompressor::cleanFile(const Path& source, const Path& destination, const Clean& clean) {
    platform::checkCancellation();
    // One byte past the limit is enough to see that a file is over it.
    const std::vector<std::uint8_t> bytes = platform::fs::readFileUpTo(source, maximumBytes + 1);
    if (bytes.size() > maximumBytes) return CodecOutput::declined(CodecDeclineReason::unsupportedDocument());
    std::vector<std::uint8_t> cleaned;
    try {
        cleaned = clean(bytes);
    } catch (const SVGCleaner::Failure& failure) {
        if (failure == SVGCleaner::Failure::unsupported) {
            return CodecOutput::declined(CodecDeclineReason::unsupportedDocument());
        }
        throw;
    }
    platform::checkCancellation();
    platform::fs::UniqueFd fd(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw std::system_error(errno, std::generic_category(), destination.string());
    platform::fs::writeAllAt(fd.get(), cleaned.data(), cleaned.size(), 0);
    return CodecOutput::wrote(std::nullopt, true);
}

}  // namespace zorvane
