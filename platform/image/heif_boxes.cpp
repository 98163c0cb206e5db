// The box readers the HEIF structure walk and the HEIF item writer share.

#include "platform/image/heif_boxes.h"

namespace platform::image::detail {

// Walks top-level boxes up to the first meta box, keeping the first ftyp's major brand and the
// meta payload; gives none on a short header, a size past the end, or when either is missing.
std::optional<TopLevel> readTopLevel(const ByteSource& bytes) {
    TopLevel top;
    bool haveBrand = false;
    std::uint64_t at = 0;
    while (at < bytes.size()) {
        std::uint8_t head[16];
        if (!bytes.readExact(at, head, 8)) return std::nullopt;
        std::uint64_t size = be(head, 0, 4);
        std::uint64_t header = 8;
        // Size 1 means a 64-bit size follows the type, making the header 16 bytes; size 0 means
        // the box runs to the end of the data.
        if (size == 1) {
            if (!bytes.readExact(at + 8, head + 8, 8)) return std::nullopt;
            size = be(head, 8, 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        // Compared with the bytes left rather than by adding, so a huge 64-bit size cannot wrap;
        // with 100 bytes, a box at 90 of size 20 is refused.
        if (size < header || size > bytes.size() - at) return std::nullopt;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (type == "ftyp" && !haveBrand) {
            if (size - header < 4) return std::nullopt;
            std::uint8_t brand[4];
            if (!bytes.readExact(at + header, brand, 4)) return std::nullopt;
            top.majorBrand.assign(reinterpret_cast<const char*>(brand), 4);
            haveBrand = true;
        } else if (type == "meta") {
            // The payload's size is checked against maximumHEIFMetaBytes before it is allocated.
            if (size - header > maximumHEIFMetaBytes) return std::nullopt;
            top.meta.resize(static_cast<std::size_t>(size - header));
            if (!bytes.readExact(at + header, top.meta.data(), top.meta.size())) return std::nullopt;
            // Nothing after meta is read, so an ftyp must come before it to count.
            break;
        }
        at += size;
    }
    if (!haveBrand || top.meta.empty()) return std::nullopt;
    return top;
}

std::optional<std::vector<ItemReference>> readItemReferences(const Box& iref) {
    Reader r(iref.payload);
    const auto version = r.read(1);
    if (!version || !r.skip(3)) return std::nullopt;
    // Version 0 uses 16-bit item ids, later versions 32-bit; each child box is one reference type
    // holding a from id, a 16-bit count and that many target ids.
    const std::size_t idSize = *version == 0 ? 2 : 4;
    const auto boxes = children(r.rest());
    if (!boxes) return std::nullopt;
    std::vector<ItemReference> references;
    for (const auto& box : *boxes) {
        Reader e(box.payload);
        const auto from = e.read(idSize);
        const auto count = e.read(2);
        if (!from || !count) return std::nullopt;
        ItemReference reference{box.type, static_cast<std::uint32_t>(*from), {}};
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto to = e.read(idSize);
            if (!to) return std::nullopt;
            reference.to.push_back(static_cast<std::uint32_t>(*to));
        }
        references.push_back(std::move(reference));
    }
    return references;
}

std::optional<std::vector<ItemLocation>> readItemLocations(const Box& iloc) {
    Reader r(iloc.payload);
    const auto version = r.read(1);
    if (!version || *version > 2 || !r.skip(3)) return std::nullopt;
    const auto sizes = r.read(2);
    if (!sizes) return std::nullopt;
    // Four 4-bit size fields packed in 16 bits; 0x4400 gives 4-byte offsets and lengths, no base
    // offset and no index, and version 0 has no index field at all.
    const std::size_t offsetSize = (*sizes >> 12) & 15, lengthSize = (*sizes >> 8) & 15;
    const std::size_t baseSize = (*sizes >> 4) & 15, indexSize = *version == 0 ? 0 : *sizes & 15;
    for (const std::size_t size : {offsetSize, lengthSize, baseSize, indexSize}) {
        if (size != 0 && size != 4 && size != 8) return std::nullopt;
    }
    // Item count and ids are 16-bit before version 2 and 32-bit from it.
    const auto count = r.read(*version < 2 ? 2 : 4);
    if (!count) return std::nullopt;
    std::vector<ItemLocation> locations;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto item = r.read(*version < 2 ? 2 : 4);
        if (!item) return std::nullopt;
        ItemLocation location;
        location.id = static_cast<std::uint32_t>(*item);
        if (*version > 0) {
            const auto method = r.read(2);
            if (!method) return std::nullopt;
            // Only the low 4 bits of the field are the construction method.
            location.method = static_cast<std::uint16_t>(*method & 15);
        }
        const auto reference = r.read(2);
        const auto base = r.read(baseSize);
        const auto extents = r.read(2);
        if (!reference || !base || !extents) return std::nullopt;
        location.dataReference = static_cast<std::uint16_t>(*reference);
        // Extents of no bytes cost the box nothing and are all alike: more than one would let a
        // few bytes fill memory.
        if (offsetSize + lengthSize + indexSize == 0 && *extents > 1) return std::nullopt;
        for (std::uint64_t k = 0; k < *extents; ++k) {
            const auto index = r.read(indexSize);
            // The offset is read only when the index read succeeded, so a failed index read leaves
            // offset empty and the check below gives none.
            const auto offset = index ? r.read(offsetSize) : std::nullopt;
            const auto length = r.read(lengthSize);
            // An extent index points into another item's data, which no reader here follows.
            if (!offset || !length || *index != 0) return std::nullopt;
            std::uint64_t at = 0;
            // Base plus offset is refused when it overflows 64 bits instead of wrapping.
            if (__builtin_add_overflow(*base, *offset, &at)) return std::nullopt;
            location.extents.push_back({at, *length});
        }
        locations.push_back(std::move(location));
    }
    return locations;
}

}  // namespace platform::image::detail

namespace platform::image::detail {

// Reads the output width and height from a grid item's data when grid is true, otherwise from an
// overlay item's.
std::optional<PictureSize> derivedCanvas(std::span<const std::uint8_t> data, bool grid) {
    // Version, flags (bit 0: 32-bit sizes), the grid's rows and columns or the overlay's four fill
    // values, then width and height.
    Reader r(data);
    const auto version = r.read(1);
    const auto flags = r.read(1);
    // Grid skips its 2 bytes of rows and columns, overlay its 8 bytes of fill values; only version
    // 0 is taken.
    if (!version || *version != 0 || !flags || !r.skip(grid ? 2 : 8)) return std::nullopt;
    // Flag bit 0 set means 4-byte width and height, e.g. 4000 and 3000 stored in 32 bits;
    // otherwise 2 bytes each.
    const std::size_t size = *flags & 1 ? 4 : 2;
    const auto width = r.read(size);
    const auto height = r.read(size);
    if (!width || !height) return std::nullopt;
    return PictureSize{*width, *height};
}

namespace {

// A cursor over the bits of a NAL unit's payload with its emulation prevention bytes removed.
class BitReader {
public:
    explicit BitReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::optional<std::uint64_t> bits(int count) {
        // At most 32 bits per call, so the 64-bit result cannot overflow; bits come most
        // significant first.
        if (count > 32 || bytes_.size() * 8 - at_ < static_cast<std::size_t>(count)) return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++at_)
            value = (value << 1) | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
        return value;
    }
    bool skip(std::size_t count) {
        if (bytes_.size() * 8 - at_ < count) return false;
        at_ += count;
        return true;
    }
    // Exp-Golomb, unsigned; values of more than 32 bits are refused.
    std::optional<std::uint64_t> golomb() {
        // Counts leading zeros, then reads that many bits: "00101" has two zeros, then bits "01" =
        // 1, giving 2²−1+1 = 4; refusing more than 31 zeros keeps every value below 2³².
        int zeros = 0;
        while (true) {
            const auto bit = bits(1);
            if (!bit) return std::nullopt;
            if (*bit) break;
            if (++zeros > 31) return std::nullopt;
        }
        const auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return (std::uint64_t{1} << zeros) - 1 + *rest;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Gives the coded width and height from an HEVC sequence parameter set minus its conformance
// window.
std::optional<PictureSize> sequenceParameterSetSize(std::span<const std::uint8_t> nal) {
    if (nal.size() < 3) return std::nullopt;
    std::vector<std::uint8_t> payload;
    payload.reserve(nal.size());
    int zeros = 0;
    // Starts at 2 to skip the two-byte NAL header; a 3 after two zeros is an emulation-prevention
    // byte and is dropped with the zero count reset, so 00 00 03 01 becomes 00 00 01.
    for (std::size_t i = 2; i < nal.size(); ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        payload.push_back(nal[i]);
    }
    BitReader r(std::move(payload));
    if (!r.skip(4)) return std::nullopt;  // the video parameter set
    // Three bits hold at most 7, which fits the 8-entry flag arrays below.
    const auto subLayers = r.bits(3);
    // Temporal nesting, then the general profile, tier and level.
    if (!subLayers || !r.skip(1 + 96)) return std::nullopt;
    bool profilePresent[8] = {}, levelPresent[8] = {};
    for (std::uint64_t i = 0; i < *subLayers; ++i) {
        const auto profile = r.bits(1), level = r.bits(1);
        if (!profile || !level) return std::nullopt;
        profilePresent[i] = *profile, levelPresent[i] = *level;
    }
    // Two reserved bits for each of the 8 − subLayers remaining entries; subLayers 2 skips 12
    // bits.
    if (*subLayers > 0 && !r.skip(2 * (8 - *subLayers))) return std::nullopt;
    for (std::uint64_t i = 0; i < *subLayers; ++i) {
        // 88 bits of sub-layer profile and 8 of level, each only when its flag was set.
        if ((profilePresent[i] && !r.skip(88)) || (levelPresent[i] && !r.skip(8))) return std::nullopt;
    }
    const auto id = r.golomb();
    const auto chroma = r.golomb();
    if (!id || !chroma || *chroma > 3) return std::nullopt;
    bool separatePlanes = false;
    // Only chroma format 3 carries the separate-planes flag.
    if (*chroma == 3) {
        const auto flag = r.bits(1);
        if (!flag) return std::nullopt;
        separatePlanes = *flag;
    }
    const auto width = r.golomb();
    const auto height = r.golomb();
    const auto window = r.bits(1);
    if (!width || !height || !window) return std::nullopt;
    std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
    if (*window) {
        const auto l = r.golomb(), rt = r.golomb(), t = r.golomb(), b = r.golomb();
        if (!l || !rt || !t || !b) return std::nullopt;
        left = *l, right = *rt, top = *t, bottom = *b;
    }
    // The window counts in chroma samples.
    const std::uint64_t unitX = !separatePlanes && (*chroma == 1 || *chroma == 2) ? 2 : 1;
    const std::uint64_t unitY = !separatePlanes && *chroma == 1 ? 2 : 1;
    const std::uint64_t cutX = unitX * (left + right), cutY = unitY * (top + bottom);
    // A window that removes the whole picture gives none.
    if (cutX >= *width || cutY >= *height) return std::nullopt;
    return PictureSize{*width - cutX, *height - cutY};
}

}  // namespace

// Skips the 22 fixed bytes of the configuration, then walks the arrays: a type byte whose low 6
// bits are the NAL type, a 2-byte count, and each NAL behind a 2-byte length. The first sequence
// parameter set decides the result even if it fails to parse; none when there is none.
std::optional<PictureSize> hevcPictureSize(std::span<const std::uint8_t> hvcC) {
    constexpr std::uint8_t sequenceParameterSet = 33;
    Reader r(hvcC);
    if (!r.skip(22)) return std::nullopt;
    const auto arrays = r.read(1);
    if (!arrays) return std::nullopt;
    for (std::uint64_t a = 0; a < *arrays; ++a) {
        const auto type = r.read(1);
        const auto count = r.read(2);
        if (!type || !count) return std::nullopt;
        for (std::uint64_t n = 0; n < *count; ++n) {
            const auto length = r.read(2);
            if (!length || !r.has(*length)) return std::nullopt;
            const auto nal = r.rest().first(*length);
            // has() already confirmed these bytes exist, so the skip cannot fall short.
            r.skip(*length);
            if ((*type & 0x3F) == sequenceParameterSet) return sequenceParameterSetSize(nal);
        }
    }
    return std::nullopt;
}

}  // namespace platform::image::detail
