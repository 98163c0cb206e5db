#include "engine/video-containers/webm_document.h"

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/webm_work.h"

namespace zorvane {

void refuseNativeVideoPath() {
    throw WebMFailure::unsupported("Native video path not available");
}

CodecOutput WebMDocument::recompress(const std::filesystem::path&, const std::filesystem::path&,
                                     CompressionLevel, FileCompressionProgress::ReporterRef) {
    return performWebMWork([](platform::TranscodeCancellation&) -> CodecOutput { refuseNativeVideoPath(); });
}

VideoDescriptor WebMDocument::signature(const std::filesystem::path&) {
    return performWebMWork(
        [](platform::TranscodeCancellation&) -> VideoDescriptor { refuseNativeVideoPath(); });
}

}  // namespace zorvane
