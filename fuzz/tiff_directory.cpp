// The engine's TIFF directory reader: the chain of directories, their tags and the strip and tile
// tables, and the check of the tags against those a rewrite accepts.

#include <cstdint>
#include <span>

#include "engine/formats/images/tiff_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)zorvane::TIFFDirectory::usesOnlyAcceptedTags(
            zorvane::TIFFDirectory::read(std::span(data, size)));
    } catch (const zorvane::TIFFDirectory::Failure&) {
    }
    return 0;
}
