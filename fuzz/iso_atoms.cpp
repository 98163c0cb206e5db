// ISO base-media boxes split from a payload, walked down the paths the MP4 readers take, with the
// integer and media-header readers on what is found.

#include <cstdint>
#include <span>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"

namespace {

using namespace zorvane;

void walk(const std::vector<ISOBaseMedia::Atom>& atoms, int depth) {
    (void)ISOBaseMedia::chunkOffsetAtoms(atoms);
    for (const auto& atom : atoms) {
        try {
            if (atom.type == "mdhd" || atom.type == "mvhd") (void)ISOBaseMedia::readMediaHeader(atom.payload);
            (void)readBigEndianInteger(atom.payload, 4, 4);
        } catch (const WebMFailure&) {
        }
        if (depth >= 8) continue;
        try {
            walk(ISOBaseMedia::parseAtoms(atom.payload), depth + 1);
        } catch (const ISOBaseMedia::Failure&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    try {
        const auto atoms = ISOBaseMedia::parseAtoms(bytes);
        walk(atoms, 0);
        const ISOBaseMedia::Atom moov{"moov", std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
        (void)ISOBaseMedia::findAtomPath(moov, {"trak", "mdia", "minf", "stbl", "stsd"});
    } catch (const ISOBaseMedia::Failure&) {
    } catch (const WebMFailure&) {
    }
    return 0;
}
