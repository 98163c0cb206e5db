// The MP4 packet document parser over bytes, as the file form runs it on its snapshot's mapping,
// progressive and fragmented, then the queries the writer makes of a parsed document.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_packet_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    try {
        const auto document = MP4PacketDocument::parse(std::span(data, size), nullptr, nullptr);
        std::vector<std::uint8_t> buffer;
        document.appendBoxes(MP4PacketDocument::fileTypeRanges(document.top), buffer);
        (void)document.timeBase();
        (void)document.codecKind();
        if (const auto record = document.readAV1Configuration()) {
            (void)MP4PacketDocument::provisionalAV1Configuration(*record);
        }
        const auto& entry = document.tracks[static_cast<std::size_t>(document.video)].entry;
        const auto children = ISOBaseMedia::parseAtoms(std::span(entry.payload).subspan(78));
        if (const auto* colr = MP4PacketDocument::firstColor(children)) (void)MP4PacketDocument::colorTransfer(colr->payload);
    } catch (const WebMFailure&) {
    } catch (const ISOBaseMedia::Failure&) {
    }
    return 0;
}
