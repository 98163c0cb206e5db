// The fragment reader with the top-level boxes of the input and its one movie box, as the document
// parser hands them over.

#include <algorithm>
#include <cstdint>
#include <span>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_fragments.h"
#include "engine/video-containers/mp4_packet_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    // Both caught kinds are the readers' refusals of malformed input; any other exception or crash
    // still reaches libFuzzer.
    try {
        const std::span bytes(data, size);
        const auto top = MP4PacketDocument::topLevelBoxes(bytes);
        // Only the first top-level box of type moov is used.
        const auto movie = std::ranges::find_if(top, [](const BoxRange& box) { return box.type == "moov"; });
        // Without a movie box the fragment reader is never called.
        if (movie == top.end()) return 0;
        // The movie's payload range from the top-level walk is cut from the input and copied into
        // an Atom, the form in which the fragment reader takes the movie.
        const auto payload = MP4PacketDocument::bytes(bytes, static_cast<std::uint64_t>(movie->payload.lowerBound),
                                                      static_cast<std::uint64_t>(movie->payload.count()));
        const ISOBaseMedia::Atom moov{"moov", {payload.begin(), payload.end()}};
        (void)MP4Fragments::parse(bytes, top, moov, nullptr);
    } catch (const WebMFailure&) {
    } catch (const ISOBaseMedia::Failure&) {
    }
    return 0;
}
