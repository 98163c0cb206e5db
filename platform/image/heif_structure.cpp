// The HEIF box walk: the top-level boxes are read by their headers, the "meta" box whole (it
// holds no pixel data), and inside it only what the reader needs. Every length is checked
// against the box that holds it.
//
// libheif 1.15 allocates the canvas a grid or overlay names in its own data, whatever the item's
// ispe says and whatever size limit it was given: a file of a few hundred bytes can make it fill
// gigabytes. A file whose derived item names another canvas than its ispe is refused here.

#include "platform/image/heif_structure.h"

#include "platform/image/heif_boxes.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <tuple>
#include <vector>

namespace platform::image::detail {

namespace {

// How many derivations (grid of an identity of a grid...) are followed to the coded item.
constexpr int maximumDerivations = 4;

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

// The targets of an item's first "dimg" reference.
std::vector<std::uint32_t> derivedFrom(const std::vector<ItemReference>& references, std::uint32_t item) {
    for (const auto& reference : references) {
        if (reference.type == "dimg" && reference.from == item) return reference.to;
    }
    return {};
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

// Where each item's data lies, from the iloc box; a later entry for an item stands.
std::optional<std::map<std::uint32_t, ItemLocation>> locations(const Box& iloc) {
    auto entries = readItemLocations(iloc);
    if (!entries) return std::nullopt;
    std::map<std::uint32_t, ItemLocation> byItem;
    for (auto& location : *entries) byItem[location.id] = std::move(location);
    return byItem;
}

// The first bytes (up to count) of an item's data; none when they cannot be read.
std::optional<std::vector<std::uint8_t>> itemHead(const ByteSource& file, const Box* idat,
                                                  const ItemLocation& location, std::size_t count) {
    std::vector<std::uint8_t> head;
    for (const auto& extent : location.extents) {
        if (head.size() >= count) break;
        // A length of 0 runs to the end of the file or of the idat box.
        const std::uint64_t size = location.method == 0 ? file.size() : idat ? idat->payload.size() : 0;
        if (extent.offset > size) return std::nullopt;
        const std::uint64_t length = extent.length == 0 ? size - extent.offset : extent.length;
        if (length > size - extent.offset) return std::nullopt;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, count - head.size()));
        const std::size_t at = head.size();
        head.resize(at + take);
        if (location.method == 0) {
            if (!file.readExact(extent.offset, head.data() + at, take)) return std::nullopt;
        } else if (location.method == 1 && idat) {
            std::copy_n(idat->payload.begin() + static_cast<std::ptrdiff_t>(extent.offset), take,
                        head.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
            return std::nullopt;
        }
    }
    return head;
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

    // The size an item's ispe states, and whether it comes before the item's first transformative
    // property.
    const auto statedSize = [&](std::uint32_t id) -> std::pair<std::optional<PictureSize>, bool> {
        const auto found = byItem->find(id);
        if (found == byItem->end()) return {std::nullopt, false};
        bool transformed = false;
        for (const auto& association : found->second) {
            const Box* property = propertyOf(association);
            if (!property) continue;
            if (property->type == "ispe" && property->payload.size() >= 12)
                return {PictureSize{be(property->payload, 4, 4), be(property->payload, 8, 4)}, !transformed};
            transformed = transformed || isTransformativeProperty(property->type);
        }
        return {std::nullopt, false};
    };

    // Every grid and overlay must name the canvas its ispe gives (either way round: libheif 1.15
    // writes the ispe of a rotated picture after the rotation, turned).
    const Box* iloc = find(*meta, "iloc");
    const auto where = iloc ? locations(*iloc) : std::nullopt;
    std::map<std::uint32_t, PictureSize> canvases;
    for (const auto& [id, itemType] : *types) {
        if (itemType != "grid" && itemType != "iovl") continue;
        if (!where || !where->contains(id)) return std::nullopt;
        const auto head = itemHead(bytes, find(*meta, "idat"), where->at(id), 20);
        const auto canvas = head ? derivedCanvas(*head, itemType == "grid") : std::nullopt;
        if (!canvas) return std::nullopt;
        const auto ispe = statedSize(id).first;
        if (!ispe || (*canvas != *ispe && *canvas != PictureSize{ispe->second, ispe->first}))
            return std::nullopt;
        canvases[id] = *canvas;
    }

    HEIFStructure s;
    s.majorBrand = top->majorBrand;
    s.descriptionsFirst = std::all_of(byItem->begin(), byItem->end(), [&](const auto& entry) {
        bool transformed = false;
        for (const auto& association : entry.second) {
            const Box* property = propertyOf(association);
            if (!property) continue;
            const bool transformative = isTransformativeProperty(property->type);
            if (transformed && !transformative) return false;
            transformed = transformed || transformative;
        }
        return true;
    });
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
                s.cleanApertureBox.assign(property->whole.begin(), property->whole.end());
            }
        }
    }
    s.orientation = orientation.exifOrientation();
    std::tie(s.storedSize, s.storedSizeFirst) = statedSize(item);

    // A derived picture (grid, identity, overlay) is coded as the items it is made from.
    std::string type = primaryType->second;
    const Box* iref = find(*meta, "iref");
    std::optional<std::vector<ItemReference>> references;  // read only for a derived picture
    const auto codedSizeOf = [&](std::uint32_t id) -> std::optional<PictureSize> {
        if (const auto canvas = canvases.find(id); canvas != canvases.end()) return canvas->second;
        const auto found = byItem->find(id);
        if (found == byItem->end()) return std::nullopt;
        for (const auto& association : found->second) {
            const Box* property = propertyOf(association);
            if (property && property->type == "hvcC") return hevcPictureSize(property->payload);
        }
        return std::nullopt;
    };
    if (type == "grid" || type == "iovl" || type == "hvc1") s.codedSize = codedSizeOf(item);
    for (int step = 0; step < maximumDerivations && (type == "grid" || type == "iden" || type == "iovl");
         ++step) {
        if (!iref) break;
        if (!references && !(references = readItemReferences(*iref))) return std::nullopt;
        const auto targets = derivedFrom(*references, item);
        if (targets.empty()) break;
        item = targets.front();
        const auto next = types->find(item);
        if (next == types->end()) break;
        type = next->second;
        // An identity shows the picture it is derived from at that picture's size.
        if (!s.codedSize && (type == "grid" || type == "iovl" || type == "hvc1"))
            s.codedSize = codedSizeOf(item);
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
