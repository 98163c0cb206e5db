#include "engine/images/image_export.h"

namespace zorvane {

CompressionOutcome exportImageCopy(const std::filesystem::path& url, ExportFormat target) {
    return CompressionOutcome::failedOutcome(
        url, CompressionError::exportFailed(url, target, CompressionError::ExportFailure::unsupportedFormat));
}

}  // namespace zorvane
