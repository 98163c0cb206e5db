// Content detection of every kind, from the first bytes of any file: the media kind (Office
// detection for ZIP archives), the conversion choices, and the image sniffers of convert mode and
// the lossless-audio sniff. The file is named as an iWork document, so that every road is open.

#include <cstdint>
#include <span>
#include <system_error>

#include "engine/formats/audio/lossless_audio.h"
#include "engine/formats/documents/document_zip.h"
#include "engine/formats/images/image_source_kind.h"
#include "engine/vocabulary/export_format.h"
#include "engine/vocabulary/image_format.h"
#include "engine/vocabulary/media_format.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    static fuzzing::PrivateFile file("document.pages");
    const std::span bytes(data, size);
    (void)MediaFormat::detectInBytes(bytes);
    (void)MediaFormat::looksLikeSVG(bytes);
    (void)ImageFormat::detect(bytes);
    const auto& path = file.write(bytes);
    try {
        (void)MediaFormat::detect(path);
    } catch (const DocumentZIP::Failure&) {
    }
    (void)ExportFormat::choices(path);
    (void)ImageFormat::detectFile(path);
    (void)isAVIFImage(path);
    (void)imageIOSourceKind(path);
    (void)isAnimatedPNGFile(path);
    (void)AudioExport::isLosslessAudioFile(path);
    return 0;
}
