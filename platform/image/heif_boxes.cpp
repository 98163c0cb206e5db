// The box readers the HEIF structure walk and the HEIF item writer share.

#include "platform/image/heif_boxes.h"

namespace platform::image::detail {

std::optional<TopLevel> readTopLevel(const ByteSource& bytes) {
    TopLevel top;
    bool haveBrand = false;
    std::uint64_t at = 0;
    while (at < bytes.size()) {
        std::uint8_t head[16];
        if (!bytes.readExact(at, head, 8)) return std::nullopt;
        std::uint64_t size = be(head, 0, 4);
        std::uint64_t header = 8;
        if (size == 1) {
            if (!bytes.readExact(at + 8, head + 8, 8)) return std::nullopt;
            size = be(head, 8, 8);
            header = 16;
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < header || size > bytes.size() - at) return std::nullopt;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if (type == "ftyp" && !haveBrand) {
            if (size - header < 4) return std::nullopt;
            std::uint8_t brand[4];
            if (!bytes.readExact(at + header, brand, 4)) return std::nullopt;
            top.majorBrand.assign(reinterpret_cast<const char*>(brand), 4);
            haveBrand = true;
        } else if (type == "meta") {
            if (size - header > maximumHEIFMetaBytes) return std::nullopt;
            top.meta.resize(static_cast<std::size_t>(size - header));
            if (!bytes.readExact(at + header, top.meta.data(), top.meta.size())) return std::nullopt;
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
    const std::size_t offsetSize = (*sizes >> 12) & 15, lengthSize = (*sizes >> 8) & 15;
    const std::size_t baseSize = (*sizes >> 4) & 15, indexSize = *version == 0 ? 0 : *sizes & 15;
    for (const std::size_t size : {offsetSize, lengthSize, baseSize, indexSize}) {
        if (size != 0 && size != 4 && size != 8) return std::nullopt;
    }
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
            const auto offset = index ? r.read(offsetSize) : std::nullopt;
            const auto length = r.read(lengthSize);
            // An extent index points into another item's data, which no reader here follows.
            if (!offset || !length || *index != 0) return std::nullopt;
            std::uint64_t at = 0;
            if (__builtin_add_overflow(*base, *offset, &at)) return std::nullopt;
            location.extents.push_back({at, *length});
        }
        locations.push_back(std::move(location));
    }
    return locations;
}

}  // namespace platform::image::detail
