// The comparison forms the native MP4 signature builds of a fragmented file that the document
// parser accepts: the movie as stored, every movie fragment, and the top-level sidx, mfra and styp
// boxes through the index rewriting.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/mp4_packet_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    try {
        const auto document = MP4PacketDocument::parse(std::span(data, size), nullptr, nullptr);
        if (!document.fragments) return 0;
        const auto& fragments = *document.fragments;
        MP4PacketDocument::SampleSizes sizes;
        MP4PacketDocument::ChunkOffsets offsets;
        for (const auto& track : document.tracks) {
            sizes.push_back(track.sizes);
            offsets.emplace_back(track.chunks.size(), 0);
        }
        std::int64_t counter = -1;
        (void)document.rewriteMovie(fragments.movie, 0, counter, {true, offsets, true, sizes, std::nullopt});
        for (const auto& fragment : fragments.fragments) {
            (void)fragments.rewriteMovieFragment(fragment, sizes, nullptr, true);
        }
        for (const auto& box : fragments.top) {
            if (box.type != "sidx" && box.type != "mfra" && box.type != "styp") continue;
            const auto payload = document.bytes(box.payload);
            const ISOBaseMedia::Atom stored{box.type, {payload.begin(), payload.end()}};
            (void)fragments.rewriteSegmentIndex(stored, static_cast<std::uint64_t>(box.range.lowerBound),
                                                nullptr, true);
        }
    } catch (const WebMFailure&) {
    } catch (const ISOBaseMedia::Failure&) {
    }
    return 0;
}
