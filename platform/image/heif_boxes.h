#pragma once

// The ISO box walk the HEIF readers and the HEIF item writer share: boxes back to back in a span,
// a bounds-checked big-endian cursor, the file's top-level "ftyp" brand and "meta" box, and the
// item references and locations inside it. Every length is checked against the box that holds it.
// Internal to the image layer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/image/byte_source.h"

namespace platform::image::detail {

// The most bytes a "meta" box may take; real ones hold a few kilobytes.
inline constexpr std::uint64_t maximumHEIFMetaBytes = 64 << 20;

struct Box {
    std::string type;
    std::span<const std::uint8_t> payload;
    // The whole box, header included.
    std::span<const std::uint8_t> whole;
};

inline std::uint64_t be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

// A bounds-checked cursor over one box's payload.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool has(std::size_t count) const { return bytes_.size() - at_ >= count; }
    std::optional<std::uint64_t> read(std::size_t size) {
        if (!has(size)) return std::nullopt;
        const auto value = be(bytes_, at_, size);
        at_ += size;
        return value;
    }
    bool skip(std::size_t count) {
        if (!has(count)) return false;
        at_ += count;
        return true;
    }
    std::optional<std::string> fourCC() {
        if (!has(4)) return std::nullopt;
        std::string text(reinterpret_cast<const char*>(bytes_.data() + at_), 4);
        at_ += 4;
        return text;
    }
    std::span<const std::uint8_t> rest() const { return bytes_.subspan(at_); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// The boxes back to back in bytes; none when one runs past the end.
inline std::optional<std::vector<Box>> children(std::span<const std::uint8_t> bytes) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return std::nullopt;
        std::uint64_t size = be(bytes, at, 4);
        std::size_t header = 8;
        if (size == 1) {
            if (bytes.size() - at < 16) return std::nullopt;
            size = be(bytes, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) return std::nullopt;
        boxes.push_back({std::string(reinterpret_cast<const char*>(bytes.data() + at + 4), 4),
                         bytes.subspan(at + header, static_cast<std::size_t>(size - header)),
                         bytes.subspan(at, static_cast<std::size_t>(size))});
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}

inline const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& box : boxes) {
        if (box.type == type) return &box;
    }
    return nullptr;
}

struct TopLevel {
    std::string majorBrand;
    // The first "meta" box's payload.
    std::vector<std::uint8_t> meta;
};

// The major brand and the first "meta" box of a file, walked by the top-level box headers.
std::optional<TopLevel> readTopLevel(const ByteSource& bytes);

struct ItemReference {
    std::string type;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

// Every reference of an "iref" box, in its order; none when one does not read whole.
std::optional<std::vector<ItemReference>> readItemReferences(const Box& iref);

struct ItemExtent {
    std::uint64_t offset = 0;  // the base offset added in
    std::uint64_t length = 0;  // 0: to the end of the file or of the "idat" box
};

struct ItemLocation {
    std::uint32_t id = 0;
    // 0: in the file, 1: in the "idat" box, 2: in another item.
    std::uint16_t method = 0;
    std::uint16_t dataReference = 0;
    std::vector<ItemExtent> extents;
};

// Every entry of an "iloc" box, in its order. None when one does not read whole, a field has a
// width other than 0, 4 or 8 bytes, an item has more than one extent when they take no bytes, an
// extent names another item's extent by index, or an offset overflows with its base.
std::optional<std::vector<ItemLocation>> readItemLocations(const Box& iloc);

using PictureSize = std::pair<std::uint64_t, std::uint64_t>;

// The canvas a grid or overlay item names in its data (width, height); none when it does not read.
std::optional<PictureSize> derivedCanvas(std::span<const std::uint8_t> data, bool grid);

// The size of the pictures the first sequence parameter set of an HEVC decoder configuration (an
// "hvcC" payload) describes, its conformance window cut off: what a decoder puts out. None when
// there is no such set or it does not read.
std::optional<PictureSize> hevcPictureSize(std::span<const std::uint8_t> hvcC);

// Whether a property type transforms the stored picture (crop, rotation, mirror): the size an item
// states must come before each of them.
inline bool isTransformativeProperty(std::string_view type) {
    return type == "clap" || type == "irot" || type == "imir";
}

}  // namespace platform::image::detail
