// A FLAC, WAVE or AIFF file opened by the media layer through its demuxer, then read in full as
// the audio export reads it: the track's description and decoder set-up, the metadata items, every
// decoded buffer, and a passthrough output, which must refuse.

#include <cstdint>
#include <span>

#include "engine/media/asset.h"
#include "engine/media/reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/fs/regular_file.h"
#include "platform/media/media_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane::media;
    static fuzzing::PrivateFile file("input.flac");
    const auto& path = file.write(std::span(data, size));
    try {
        const auto asset = Asset::open(path);
        if (!asset.audioContainer()) return 0;
        (void)asset.metadata();
        for (const auto& track : asset.tracks()) {
            for (const auto& description : track.formatDescriptions()) {
                try {
                    (void)description.decoderConfiguration(track.naturalTimeScale);
                } catch (const platform::media::MediaError&) {
                }
            }
            Reader reader(asset);
            auto& output = reader.addAudioOutput(track);
            if (reader.startReading()) {
                while (output.copyNextSample()) {
                }
            }
            Reader passthrough(asset);
            passthrough.addPassthroughOutput(track);
            if (passthrough.startReading()) __builtin_trap();
        }
    } catch (const platform::media::MediaError&) {
    } catch (const platform::fs::NotRegularFileError&) {
    }
    return 0;
}
