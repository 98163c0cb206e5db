// The Matroska conversion's container reading over bytes, as the file form runs it on its snapshot's
// mapping, then the video's display size, the subtitle tracks carried (every cue unpacked and its
// markup turned into style runs) or left out, the frames of the video and every audio track with
// their laces split, and the video's decode times and frame rate.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video/matroska/matroska_export.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    try {
        const auto container = MatroskaExport::parseContainer(std::span(data, size));
        std::set<std::uint64_t> wanted{container.video.number};
        for (const auto& track : container.audioTracks) wanted.insert(track.number);
        (void)MatroskaExport::displaySize(container.video);
        const auto subtitles = MatroskaExport::subtitles(container);
        for (const auto& carried : subtitles.carried) {
            for (const auto& cue : carried.cues) {
                if (cue.text.size() > 0xFFFF) std::abort();
                // Style runs are in order, apart and within the cue's characters.
                std::uint32_t end = 0;
                for (const auto& style : cue.styles) {
                    if (style.start < end || style.end <= style.start || style.end > cue.text.size() ||
                        style.face == 0)
                        std::abort();
                    end = style.end;
                }
            }
        }
        std::vector<MatroskaExport::Packet> video;
        for (const auto& packet : MatroskaExport::collectPackets(wanted, container)) {
            (void)container.bytes(packet.range);
            if (packet.trackNumber == container.video.number) video.push_back(packet);
        }
        (void)MatroskaExport::estimateFrameRate(container.video, video);
        (void)MatroskaExport::decodeTimestamps(video);
    } catch (const CompressionError::ExportFailure&) {
    } catch (const WebMFailure&) {
    }
    return 0;
}
