/*
 * Classifies H.264 and HEVC samples as key, inter or unknown from their NAL unit headers. walk
 * reads each big-endian length prefix, bounds the unit against what remains, and hands the unit to
 * a per-codec classifier. The first key unit decides; otherwise any slice makes the sample inter.
 * For H.264 SEI units, an RBSP reader drops emulation-prevention bytes so that hasRecoveryPoint
 * can read message types and sizes.
 */
#include "engine/formats/video-containers/nal_key_frame.h"

#include <cstddef>

namespace zorvane::NALKeyFrame {

namespace {

// The bytes of one NAL unit's payload with its emulation-prevention bytes (a 3 after two zeros)
// left out.
class RBSP {
public:
    explicit RBSP(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool next(std::uint8_t& byte) {
        // A 3 after two zero bytes is dropped and the zero count restarts, so 00 00 03 01 reads as
        // 00 00 01.
        if (at_ < bytes_.size() && zeros_ >= 2 && bytes_[at_] == 3) {
            ++at_;
            zeros_ = 0;
        }
        if (at_ >= bytes_.size()) return false;
        byte = bytes_[at_++];
        zeros_ = byte == 0 ? zeros_ + 1 : 0;
        return true;
    }
    // This can be true while next still returns false, when only a dropped 3 remains.
    bool more() const { return at_ < bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    int zeros_ = 0;
};

// A value of an SEI message header: 255 for each 0xFF byte, then the last byte.
bool seiValue(RBSP& reader, std::uint64_t& value) {
    value = 0;
    std::uint8_t byte = 0;
    do {
        if (!reader.next(byte)) return false;
        // FF FF 05 gives 255 + 255 + 5 = 515.
        value += byte;
    } while (byte == 0xFF);
    return true;
}

// Whether an H.264 SEI unit's payload holds a recovery point message (type 6).
bool hasRecoveryPoint(std::span<const std::uint8_t> payload) {
    RBSP reader(payload);
    std::uint64_t type = 0, size = 0;
    // Every message takes at least two bytes, so the walk ends within the payload.
    while (reader.more()) {
        // A message cut short counts as no recovery point rather than as an error.
        if (!seiValue(reader, type) || !seiValue(reader, size)) return false;
        if (type == 6) return true;
        std::uint8_t byte = 0;
        // The bytes are skipped through the reader, so emulation-prevention bytes do not count
        // toward size.
        for (std::uint64_t i = 0; i < size; ++i) {
            if (!reader.next(byte)) return false;
        }
    }
    return false;
}

template <class Classify>
Answer walk(std::span<const std::uint8_t> sample, int lengthSize, Classify&& classify) {
    if (lengthSize < 1 || lengthSize > 4) return Answer::unknown;
    const auto width = static_cast<std::size_t>(lengthSize);
    bool slice = false;
    std::size_t at = 0;
    while (at < sample.size()) {
        if (sample.size() - at < width) return Answer::unknown;
        std::size_t length = 0;
        // A 4-byte prefix of 00 00 00 05 gives a 5-byte unit.
        for (std::size_t i = 0; i < width; ++i) length = (length << 8) | sample[at + i];
        at += width;
        // The length is compared with what remains after the prefix, so a unit never reaches past
        // the sample.
        if (length > sample.size() - at) return Answer::unknown;
        const auto unit = sample.subspan(at, length);
        at += length;
        // A zero-length unit has no header byte to classify, so it is skipped.
        if (unit.empty()) continue;
        const auto answer = classify(unit);
        // The first key unit decides, even after slices. A sample whose units read but hold no
        // slice stays unknown.
        if (answer == Answer::key) return Answer::key;
        slice = slice || answer == Answer::inter;
    }
    return slice ? Answer::inter : Answer::unknown;
}

}  // namespace

Answer h264(std::span<const std::uint8_t> sample, int lengthSize) {
    return walk(sample, lengthSize, [](std::span<const std::uint8_t> unit) {
        // Standard H.264 unit types: 5 is an IDR slice, 6 is SEI, and 1 to 4 are other slice data.
        const int type = unit[0] & 0x1F;
        if (type == 5) return Answer::key;
        if (type == 6 && hasRecoveryPoint(unit.subspan(1))) return Answer::key;
        return type >= 1 && type <= 4 ? Answer::inter : Answer::unknown;
    });
}

Answer hevc(std::span<const std::uint8_t> sample, int lengthSize) {
    return walk(sample, lengthSize, [](std::span<const std::uint8_t> unit) {
        // The type sits in bits 1 to 6 of the first byte: 0x26 gives 19, which falls in the IRAP
        // range 16 to 23.
        const int type = (unit[0] >> 1) & 0x3F;
        if (type >= 16 && type <= 23) return Answer::key;
        return type < 16 ? Answer::inter : Answer::unknown;
    });
}

std::optional<int> lengthSize(std::span<const std::uint8_t> record, bool hevc) {
    const std::size_t at = hevc ? 21 : 4;
    // The low two bits hold the length size minus one, so a byte of 0xFF gives 4. A record ending
    // at or before that byte gives none.
    if (record.size() <= at) return std::nullopt;
    return (record[at] & 3) + 1;
}

}  // namespace zorvane::NALKeyFrame
