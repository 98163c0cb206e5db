#include "engine/video-containers/mp4_packet_document.h"

#include <span>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video-containers/webm_work.h"
#include "engine/vocabulary/media_format.h"

namespace zorvane {

bool MP4PacketDocument::hasVP9OrAV1Video(const std::filesystem::path& url) {
    const auto format = MediaFormat::detect(url);
    if (!format || format->videoFormat() != VideoFormat::mp4) return false;
    const auto movie = ISOBaseMedia::readMovie(url);
    for (const auto& trak : ISOBaseMedia::parseAtoms(movie.atom.payload)) {
        if (trak.type != "trak") continue;
        const auto sampleTable = ISOBaseMedia::findAtomPath(trak, {"mdia", "minf", "stbl"});
        const auto tables = ISOBaseMedia::parseAtoms(sampleTable.payload);
        const auto& descriptions = ISOBaseMedia::findAtom(tables, "stsd").payload;
        // Version, flags and entry count come before the entries.
        if (descriptions.size() < 8) throw WebMFailure::malformed();
        for (const auto& entry : ISOBaseMedia::parseAtoms(std::span(descriptions).subspan(8))) {
            if (entry.type == "vp09" || entry.type == "av01") return true;
        }
    }
    return false;
}

CodecOutput MP4PacketDocument::recompress(const std::filesystem::path&, const std::filesystem::path&,
                                          CompressionLevel, FileCompressionProgress::ReporterRef) {
    return performWebMWork([](platform::TranscodeCancellation&) -> CodecOutput { refuseNativeVideoPath(); });
}

VideoDescriptor MP4PacketDocument::signature(const std::filesystem::path&) {
    return performWebMWork(
        [](platform::TranscodeCancellation&) -> VideoDescriptor { refuseNativeVideoPath(); });
}

}  // namespace zorvane
