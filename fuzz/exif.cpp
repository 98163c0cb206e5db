// The EXIF sanitiser at every level it is used with: capture information kept or not, location
// and ancillary data each kept or not (both kept returns the block unparsed). What it writes goes
// into the engine's output files, so it must read back: sanitising it again changes nothing.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/images/core/exif_sanitizer.h"
#include "engine/formats/images/png_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    for (int level = 0; level < 6; ++level) {
        const bool keepCaptureInfo = level & 1;
        const bool keepLocation = level & 2;
        const bool keepAncillary = level & 4;
        std::vector<std::uint8_t> sanitized;
        try {
            sanitized = zorvane::ExifSanitizer::sanitize(bytes, keepCaptureInfo, keepLocation, keepAncillary);
        } catch (const zorvane::PNGError&) {
            continue;
        }
        if (zorvane::ExifSanitizer::sanitize(sanitized, keepCaptureInfo, keepLocation, keepAncillary) !=
            sanitized)
            std::abort();
    }
    return 0;
}
