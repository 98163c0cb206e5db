// AV1 data split into OBUs and held to the metadata rules in both modes; what a packet's check
// accepts is put back into the same packet as the codec wrapper does.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/av1_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    const std::span bytes(data, size);
    try {
        (void)AV1Metadata::containsHDR10Plus(bytes);
        (void)AV1Metadata::validate(bytes, true);
    } catch (const WebMFailure&) {
    }
    try {
        const auto metadata = AV1Metadata::validate(bytes, false);
        (void)AV1Metadata::insertMetadataOBUs(metadata, bytes);
    } catch (const WebMFailure&) {
    }
    return 0;
}
