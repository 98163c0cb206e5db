// A movie opened by the media layer, then what the inspector and the readers take from it: every
// track's descriptions and decoder set-up, the metadata, the chapters and the stored samples.

#include <cstdint>
#include <span>

#include "engine/media/asset.h"
#include "engine/media/reader.h"
#include "fuzz/fuzz_support.h"
#include "platform/media/media_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zorvane::media;
    static fuzzing::PrivateFile file("input.mp4");
    const auto& path = file.write(std::span(data, size));
    try {
        const auto asset = Asset::open(path);
        (void)asset.trackGroups();
        (void)asset.hasProtectedContent();
        for (const auto& locale : asset.availableChapterLocales()) (void)asset.chapterMetadataGroups(locale);
        Reader reader(asset);
        std::vector<TrackOutput*> outputs;
        for (const auto& track : asset.tracks()) {
            (void)track.containsHDRVideo();
            (void)track.containsStereoMultiviewVideo();
            for (const auto& description : track.formatDescriptions()) {
                try {
                    (void)description.decoderConfiguration(track.naturalTimeScale);
                } catch (const platform::media::MediaError&) {
                }
            }
            outputs.push_back(&reader.addPassthroughOutput(track));
        }
        if (reader.startReading()) {
            for (auto* output : outputs) {
                while (output->copyNextSample()) {
                }
            }
        }
    } catch (const platform::media::MediaError&) {
    }
    return 0;
}
