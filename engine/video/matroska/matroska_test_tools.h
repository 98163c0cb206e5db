/*
 * Each helper returns a finished byte run, and callers nest them with cat: blocks into clusters,
 * track entries into a track list, and both into a segment placed after the EBML header.
 */
#pragma once

// A small Matroska writer for the tests: elements from main's EBML encoder, a file from a track
// list and clusters of blocks, frames compressed as a muxer does.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <zlib.h>

#include "engine/formats/video-containers/ebml.h"

namespace matroska_test {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

inline Bytes element(std::uint64_t id, const Bytes& payload) {
    return zorvane::EBML::encodeElement(id, payload);
}
inline Bytes uintElement(std::uint64_t id, std::uint64_t value) {
    return element(id, zorvane::encodeBigEndianInteger(value, 0, true));
}
inline Bytes textElement(std::uint64_t id, const std::string& text) {
    return element(id, Bytes(text.begin(), text.end()));
}
// Writes the double's bits as 8 big-endian bytes, so every float element made here is 64-bit.
inline Bytes floatElement(std::uint64_t id, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    return element(id, zorvane::encodeBigEndianInteger(bits, 8, false));
}

// A zlib stream of the bytes, as a muxer compresses a track's frames.
inline Bytes zlibOf(const Bytes& bytes) {
    // compressBound sizes the output for the worst case; if compression fails, the result is
    // empty.
    uLongf size = compressBound(bytes.size());
    Bytes packed(size);
    if (compress2(packed.data(), &size, bytes.data(), bytes.size(), 9) != Z_OK) return {};
    packed.resize(size);
    return packed;
}

inline Bytes ebmlHeader(const std::string& docType = "webm") {
    return element(0x1A45DFA3, textElement(0x4282, docType));
}
inline Bytes info(std::uint64_t scale = 1'000'000) {
    return element(0x1549A966, uintElement(0x2AD7B1, scale));
}

// Settings for one track entry; the defaults describe track 1, of type 1, with codec V_VP9 and a
// 64×48 picture.
struct TrackRecipe {
    std::uint64_t number = 1;
    std::uint64_t type = 1;
    std::string codec = "V_VP9";
    Bytes codecPrivate;
    std::uint64_t width = 64, height = 48;
    // sampleRate and channels are written only for type 2, and width and height only for type 1.
    double sampleRate = 48000;
    std::uint64_t channels = 2;
    std::uint64_t bitDepth = 0;  // audio BitDepth
    // A value of 0 leaves the default duration out of the entry, as an empty codecPrivate leaves
    // out its element.
    std::uint64_t defaultDuration = 0;
    Bytes extra;  // more children of the entry
};

inline TrackRecipe trackSpec(std::uint64_t number, std::uint64_t type, std::string codec) {
    TrackRecipe recipe;
    recipe.number = number;
    recipe.type = type;
    recipe.codec = std::move(codec);
    return recipe;
}

// Children go in a fixed order: number, type and codec, then codec private and default duration
// when set, then the picture child for type 1 or the audio child for type 2, then extra.
inline Bytes trackEntry(const TrackRecipe& t) {
    Bytes fields = cat({uintElement(0xD7, t.number), uintElement(0x83, t.type), textElement(0x86, t.codec)});
    if (!t.codecPrivate.empty()) fields = cat({fields, element(0x63A2, t.codecPrivate)});
    if (t.defaultDuration) fields = cat({fields, uintElement(0x23E383, t.defaultDuration)});
    if (t.type == 1)
        fields = cat({fields, element(0xE0, cat({uintElement(0xB0, t.width), uintElement(0xBA, t.height)}))});
    if (t.type == 2) {
        Bytes audio = cat({floatElement(0xB5, t.sampleRate), uintElement(0x9F, t.channels)});
        if (t.bitDepth) audio = cat({audio, uintElement(0x6264, t.bitDepth)});
        fields = cat({fields, element(0xE1, audio)});
    }
    return element(0xAE, cat({fields, t.extra}));
}

inline Bytes tracks(const std::vector<TrackRecipe>& recipes) {
    Bytes entries;
    for (const auto& recipe : recipes) entries = cat({entries, trackEntry(recipe)});
    return element(0x1654AE6B, entries);
}

// Builds the block header and payload: the track number as an EBML size, then the time relative to
// its cluster as a signed 16-bit big-endian value (so -1 becomes 0xFF 0xFF), then the flags byte
// and the data.
inline Bytes blockBody(std::uint64_t track, std::int16_t relative, std::uint8_t flags, const Bytes& data) {
    Bytes body = zorvane::EBML::encodeSize(track, 1, true);
    body.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) >> 8));
    body.push_back(static_cast<std::uint8_t>(relative & 0xFF));
    body.push_back(flags);
    body.insert(body.end(), data.begin(), data.end());
    return body;
}
inline Bytes simpleBlock(std::uint64_t track, std::int16_t relative, bool key, const Bytes& data) {
    // A keyframe sets the 0x80 flag; no other flag is set.
    return element(0xA3, blockBody(track, relative, key ? 0x80 : 0, data));
}
// Frames laced into a block's data as a muxer laces them: mode 1 Xiph, 2 fixed (the frames must
// be of one size), 3 EBML.
inline Bytes lace(int mode, const std::vector<Bytes>& frames) {
    // The first byte is the frame count minus one. Sizes are written for every frame but the last,
    // whose size is what remains.
    Bytes out{static_cast<std::uint8_t>(frames.size() - 1)};
    for (std::size_t i = 0; i + 1 < frames.size() && mode != 2; ++i) {
        const auto size = static_cast<std::int64_t>(frames[i].size());
        if (mode == 1) {
            // Xiph sizes are runs of 0xFF followed by a remainder byte, so 600 becomes 0xFF, 0xFF,
            // 0x5A.
            out.insert(out.end(), static_cast<std::size_t>(size / 255), 0xFF);
            out.push_back(static_cast<std::uint8_t>(size % 255));
        } else if (i == 0) {
            out = cat({out, zorvane::EBML::encodeSize(static_cast<std::uint64_t>(size), 0, true)});
        } else {
            // A signed difference from the previous size, biased to the middle of its width.
            const auto difference = size - static_cast<std::int64_t>(frames[i - 1].size());
            int width = 1;
            // The width grows until the bias covers the difference. For example, a difference of
            // 100 needs width 2 with bias 8191 and is written as 8291 in two bytes.
            while ((std::int64_t{1} << (7 * width - 1)) - 1 < (difference < 0 ? -difference : difference))
                ++width;
            const auto bias = (std::int64_t{1} << (7 * width - 1)) - 1;
            out = cat({out, zorvane::EBML::encodeSize(static_cast<std::uint64_t>(difference + bias), width,
                                                      false)});
        }
    }
    // Frame data follows all the sizes, in frame order.
    for (const auto& frame : frames) out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

inline Bytes cluster(std::uint64_t time, const Bytes& blocks) {
    // The cluster's time element comes before its blocks.
    return element(0x1F43B675, cat({uintElement(0xE7, time), blocks}));
}

inline Bytes segment(const Bytes& children) {
    return element(0x18538067, children);
}
// A whole file is the EBML header carrying docType, followed by one segment.
inline Bytes file(const Bytes& segmentChildren, const std::string& docType = "webm") {
    return cat({ebmlHeader(docType), segment(segmentChildren)});
}

}  // namespace matroska_test
