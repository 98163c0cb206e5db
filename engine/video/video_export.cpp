#include "engine/video/video_export.h"

namespace zorvane {

CompressionOutcome VideoExport::convertToMP4(const std::filesystem::path& url) {
    return CompressionOutcome::failedOutcome(
        url, CompressionError::exportFailed(url, ExportFormat::mp4,
                                            CompressionError::ExportFailure::unsupportedFormat));
}

}  // namespace zorvane
