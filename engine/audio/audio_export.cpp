#include "engine/audio/audio_export.h"

namespace zorvane {
namespace {

CompressionOutcome unsupported(const std::filesystem::path& url, ExportFormat target) {
    return CompressionOutcome::failedOutcome(
        url, CompressionError::exportFailed(url, target, CompressionError::ExportFailure::unsupportedFormat));
}

}  // namespace

CompressionOutcome AudioExport::exportM4A(const std::filesystem::path& url) {
    return unsupported(url, ExportFormat::m4a);
}

CompressionOutcome AudioExport::extractAudio(const std::filesystem::path& url) {
    return unsupported(url, ExportFormat::extractAudio);
}

}  // namespace zorvane
