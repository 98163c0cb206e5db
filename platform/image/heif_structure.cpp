// The HEIF box walk: the top-level boxes are read by their headers, the "meta" box whole (it
// holds no pixel data), and inside it only what the reader needs. Every length is checked
// against the box that holds it.

#include "platform/image/heif_structure.h"

#include <array>
#include <map>
#include <span>
#include <vector>

namespace platform::image::detail {

namespace {

// The most bytes a "meta" box may take; real ones hold a few kilobytes.
constexpr std::uint64_t maximumMetaBytes = 64 << 20;
// How many derivations (grid of an identity of a grid...) are followed to the coded item.
constexpr int maximumDerivations = 4;

struct Box {
    std::string type;
    std::span<const std::uint8_t> payload;
};

std::uint64_t be(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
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
std::optional<std::vector<Box>> children(std::span<const std::uint8_t> bytes) {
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
                         bytes.subspan(at + header, static_cast<std::size_t>(size - header))});
        at += static_cast<std::size_t>(size);
    }
    return boxes;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
    for (const auto& box : boxes) {
        if (box.type == type) return &box;
    }
    return nullptr;
}

struct TopLevel {
    std::string majorBrand;
    std::vector<std::uint8_t> meta;
};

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
            if (size - header > maximumMetaBytes) return std::nullopt;
            top.meta.resize(static_cast<std::size_t>(size - header));
            if (!bytes.readExact(at + header, top.meta.data(), top.meta.size())) return std::nullopt;
            break;
        }
        at += size;
    }
    if (!haveBrand || top.meta.empty()) return std::nullopt;
    return top;
}

struct Association {
    std::uint32_t index = 0;  // 1-based into the property container
};

// The item types by item, from the iinf box.
std::optional<std::map<std::uint32_t, std::string>> itemTypes(const Box& iinf) {
    Reader r(iinf.payload);
    const auto version = r.read(1);
    if (!version || !r.skip(3) || !r.skip(*version == 0 ? 2 : 4)) return std::nullopt;
    const auto entries = children(r.rest());
    if (!entries) return std::nullopt;
    std::map<std::uint32_t, std::string> types;
    for (const auto& entry : *entries) {
        if (entry.type != "infe") continue;
        Reader e(entry.payload);
        const auto entryVersion = e.read(1);
        if (!entryVersion || !e.skip(3)) return std::nullopt;
        if (*entryVersion < 2) continue;  // no item type in the old forms
        const auto id = e.read(*entryVersion == 2 ? 2 : 4);
        if (!id || !e.skip(2)) return std::nullopt;
        const auto type = e.fourCC();
        if (!type) return std::nullopt;
        types[static_cast<std::uint32_t>(*id)] = *type;
    }
    return types;
}

// The targets of the primary item's first "dimg" reference.
std::optional<std::vector<std::uint32_t>> derivedFrom(const Box& iref, std::uint32_t item) {
    Reader r(iref.payload);
    const auto version = r.read(1);
    if (!version || !r.skip(3)) return std::nullopt;
    const std::size_t idSize = *version == 0 ? 2 : 4;
    const auto references = children(r.rest());
    if (!references) return std::nullopt;
    for (const auto& reference : *references) {
        Reader e(reference.payload);
        const auto from = e.read(idSize);
        const auto count = e.read(2);
        if (!from || !count) return std::nullopt;
        if (reference.type != "dimg" || *from != item) continue;
        std::vector<std::uint32_t> targets;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto to = e.read(idSize);
            if (!to) return std::nullopt;
            targets.push_back(static_cast<std::uint32_t>(*to));
        }
        return targets;
    }
    return std::vector<std::uint32_t>{};
}

// The property associations of every item, in the order the ipma boxes list them.
std::optional<std::map<std::uint32_t, std::vector<Association>>> associations(const std::vector<Box>& iprp) {
    std::map<std::uint32_t, std::vector<Association>> byItem;
    for (const auto& box : iprp) {
        if (box.type != "ipma") continue;
        Reader r(box.payload);
        const auto version = r.read(1);
        const auto flags = r.read(3);
        const auto count = r.read(4);
        if (!version || !flags || !count) return std::nullopt;
        for (std::uint64_t i = 0; i < *count; ++i) {
            const auto item = r.read(*version < 1 ? 2 : 4);
            const auto n = r.read(1);
            if (!item || !n) return std::nullopt;
            auto& list = byItem[static_cast<std::uint32_t>(*item)];
            for (std::uint64_t k = 0; k < *n; ++k) {
                const auto raw = r.read(*flags & 1 ? 2 : 1);
                if (!raw) return std::nullopt;
                const std::uint32_t index = static_cast<std::uint32_t>(*raw & (*flags & 1 ? 0x7FFF : 0x7F));
                if (index != 0) list.push_back({index});
            }
        }
    }
    return byItem;
}

std::optional<HEIFProperties::Chroma> chromaOf(const Box& property) {
    using Chroma = HEIFProperties::Chroma;
    if (property.type == "hvcC" && property.payload.size() > 16) {
        switch (property.payload[16] & 3) {
            case 0:
                return Chroma::monochrome;
            case 1:
                return Chroma::c420;
            case 2:
                return Chroma::c422;
            default:
                return Chroma::c444;
        }
    }
    if (property.type == "av1C" && property.payload.size() > 2) {
        const std::uint8_t flags = property.payload[2];
        if (flags & 0x10) return Chroma::monochrome;
        const bool x = flags & 0x08, y = flags & 0x04;
        return x && y ? Chroma::c420 : x ? Chroma::c422 : Chroma::c444;
    }
    return std::nullopt;
}

}  // namespace

void HEIFOrientation::rotateAnticlockwise(int quarterTurns) {
    for (int i = 0; i < (quarterTurns & 3); ++i) {
        // (x, y) -> (y, -x) after the transform so far.
        const int a = c_, b = d_, c = -a_, d = -b_;
        a_ = a, b_ = b, c_ = c, d_ = d;
    }
}

void HEIFOrientation::mirror(int mode) {
    if (mode & 1) {
        a_ = -a_, b_ = -b_;
    } else {
        c_ = -c_, d_ = -d_;
    }
}

int HEIFOrientation::exifOrientation() const {
    static constexpr std::array<std::array<int, 4>, 8> table{{
        {1, 0, 0, 1},
        {-1, 0, 0, 1},
        {-1, 0, 0, -1},
        {1, 0, 0, -1},
        {0, 1, 1, 0},
        {0, -1, 1, 0},
        {0, -1, -1, 0},
        {0, 1, -1, 0},
    }};
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i] == std::array<int, 4>{a_, b_, c_, d_}) return static_cast<int>(i) + 1;
    }
    return 1;
}

std::optional<HEIFStructure> readHEIFStructure(const ByteSource& bytes) {
    const auto top = readTopLevel(bytes);
    if (!top || top->meta.size() < 4) return std::nullopt;
    const auto meta = children(std::span(top->meta).subspan(4));  // after version and flags
    if (!meta) return std::nullopt;
    const Box* pitm = find(*meta, "pitm");
    const Box* iinf = find(*meta, "iinf");
    const Box* iprpBox = find(*meta, "iprp");
    if (!pitm || !iinf || !iprpBox) return std::nullopt;

    Reader p(pitm->payload);
    const auto pitmVersion = p.read(1);
    if (!pitmVersion || !p.skip(3)) return std::nullopt;
    const auto primary = p.read(*pitmVersion == 0 ? 2 : 4);
    if (!primary) return std::nullopt;

    const auto types = itemTypes(*iinf);
    const auto iprp = children(iprpBox->payload);
    if (!types || !iprp) return std::nullopt;
    const Box* ipco = find(*iprp, "ipco");
    if (!ipco) return std::nullopt;
    const auto properties = children(ipco->payload);
    const auto byItem = associations(*iprp);
    if (!properties || !byItem) return std::nullopt;
    const auto propertyOf = [&](const Association& a) -> const Box* {
        return a.index <= properties->size() ? &(*properties)[a.index - 1] : nullptr;
    };

    HEIFStructure s;
    s.majorBrand = top->majorBrand;
    auto item = static_cast<std::uint32_t>(*primary);
    const auto primaryType = types->find(item);
    if (primaryType == types->end()) return std::nullopt;

    HEIFOrientation orientation;
    if (const auto found = byItem->find(item); found != byItem->end()) {
        for (const auto& association : found->second) {
            const Box* property = propertyOf(association);
            if (!property) continue;
            if (property->type == "irot" && !property->payload.empty()) {
                orientation.rotateAnticlockwise(property->payload[0] & 3);
            } else if (property->type == "imir" && !property->payload.empty()) {
                orientation.mirror(property->payload[0] & 1);
            } else if (property->type == "clap") {
                s.cleanAperture = true;
            }
        }
    }
    s.orientation = orientation.exifOrientation();

    // A derived picture (grid, identity, overlay) is coded as the items it is made from.
    std::string type = primaryType->second;
    const Box* iref = find(*meta, "iref");
    for (int step = 0; step < maximumDerivations && (type == "grid" || type == "iden" || type == "iovl");
         ++step) {
        if (!iref) break;
        const auto targets = derivedFrom(*iref, item);
        if (!targets) return std::nullopt;
        if (targets->empty()) break;
        item = targets->front();
        const auto next = types->find(item);
        if (next == types->end()) break;
        type = next->second;
    }
    s.codedItemType = type;
    if (const auto found = byItem->find(item); found != byItem->end()) {
        for (const auto& association : found->second) {
            const Box* property = propertyOf(association);
            if (property && (s.chroma = chromaOf(*property))) break;
        }
    }
    return s;
}

}  // namespace platform::image::detail
