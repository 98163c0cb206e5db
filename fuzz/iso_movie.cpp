// The movie box found in a file by its top-level walk, then the native MP4 test's road through it
// and the track IDs the chapter repair reads.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/movie_edits.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane;
    static fuzzing::PrivateFile file("input.mp4");
    const auto& path = file.write(std::span(data, size));
    try {
        const auto movie = ISOBaseMedia::readMovie(path);
        for (const auto& trak : ISOBaseMedia::parseAtoms(movie.atom.payload)) {
            if (trak.type != "trak") continue;
            try {
                (void)ISOBaseMedia::readTrackID(trak.payload);
                (void)ISOBaseMedia::findAtomPath(trak, {"mdia", "minf", "stbl", "stsd"});
            } catch (const ISOBaseMedia::Failure&) {
            } catch (const WebMFailure&) {
            }
        }
    } catch (const ISOBaseMedia::Failure&) {
    }
    return 0;
}
