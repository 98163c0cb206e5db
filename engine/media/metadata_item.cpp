/*
 * Turns a container's udta and meta boxes into metadata items, and rebuilds item lists from such
 * items. readMetadataItems walks the container's children; a meta box's hdlr picks the key space
 * and its keys box supplies names, then each data box of each ilst entry becomes one item whose
 * box is the entry's type around its non-data children and that one data box. QuickTime user data
 * boxes whose type starts with 0xA9 give items in the udta space. ItemList::append goes the other
 * way, folding consecutive entries of one key back into a single entry.
 */
#include "engine/media/metadata_item.h"

#include <algorithm>

#include "engine/common/utf8.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/media/box_bytes.h"

namespace zorvane::media {
namespace {

using ISOBaseMedia::Atom;

// Every parse of child boxes goes through here, so a parse failure surfaces as malformedMovie()
// rather than as the parser's own Failure.
std::vector<Atom> children(std::span<const std::uint8_t> payload) {
    try {
        return ISOBaseMedia::parseAtoms(payload);
    } catch (const ISOBaseMedia::Failure&) {
        malformedMovie();
    }
}

MetadataItem makeItem(const std::string& keySpace, const std::string& key, std::vector<std::uint8_t> box) {
    MetadataItem item;
    item.keySpace = keySpace;
    item.key = key;
    // The identifier joins space and key with a slash, so key 'abcd' in space 'itsk' reads
    // 'itsk/abcd'.
    item.identifier = keySpace + "/" + key;
    item.box = std::move(box);
    return item;
}

void setValue(MetadataItem& item, std::span<const std::uint8_t> bytes, bool utf8) {
    // A value flagged as UTF-8 that does not validate is kept as raw bytes rather than dropped.
    if (utf8 && isValidUTF8(bytes)) {
        item.value = std::string(bytes.begin(), bytes.end());
    } else {
        item.value = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
}

// An ilst's items: each child holds one or more data boxes (type indicator 1 is UTF-8).
void readItemList(const Atom& ilst, const std::string& keySpace, const std::vector<std::string>& keys,
                  std::vector<MetadataItem>& items) {
    for (const auto& entry : children(ilst.payload)) {
        std::string key;
        if (keySpace == "mdta") {
            std::uint32_t index = 0;
            // In the mdta space the entry type is a big-endian 1-based index into the keys box:
            // bytes 00 00 00 02 pick keys[1], and 0 or an index past the list skips the entry.
            for (const unsigned char byte : entry.type) index = (index << 8) | byte;
            if (index == 0 || index > keys.size()) continue;
            key = keys[index - 1];
        } else {
            key = latin1Text(entry.type);
        }
        const auto boxes = children(entry.payload);
        // Every value's box keeps the entry's other children (a "----" entry's mean and name).
        std::vector<std::uint8_t> others;
        for (const auto& box : boxes) {
            if (box.type == "data") continue;
            const auto bytes = box.encoded();
            others.insert(others.end(), bytes.begin(), bytes.end());
        }
        for (const auto& data : boxes) {
            if (data.type != "data") continue;
            BoxBytes reader(data.payload);
            // The data box opens with a 32-bit word whose low 24 bits are the type indicator, its
            // top byte dropped, then a 32-bit locale; the rest is the value.
            const auto indicator = reader.u32() & 0x00FFFFFF;
            const auto locale = reader.u32();
            // Each data box gets a box of its own, the entry type around the shared others and
            // just this data box, so an entry holding two data boxes yields two items that each
            // encode as a single-valued entry.
            ISOBaseMedia::Atom value{entry.type, others};
            const auto bytes = data.encoded();
            value.payload.insert(value.payload.end(), bytes.begin(), bytes.end());
            auto item = makeItem(keySpace, key, value.encoded());
            item.dataType = indicator;
            item.locale = dataLocale(locale);
            setValue(item, reader.rest(), indicator == 1);
            items.push_back(std::move(item));
        }
    }
}

std::vector<Atom> metaChildren(const Atom& meta) {
    // ISO meta boxes carry a version and flags; QuickTime ones do not.
    if (meta.payload.size() >= 12 && std::equal(meta.payload.begin() + 4, meta.payload.begin() + 8, "hdlr")) {
        return children(meta.payload);
    }
    // A payload under 4 bytes gives an empty span rather than reading past its end.
    return children(std::span(meta.payload).subspan(std::min<std::size_t>(4, meta.payload.size())));
}

void readMeta(const Atom& meta, std::vector<MetadataItem>& items) {
    const auto boxes = metaChildren(meta);
    std::string handler;
    std::vector<std::string> keys;
    for (const auto& box : boxes) {
        if (box.type == "hdlr") {
            BoxBytes reader(box.payload);
            // Skips version, flags and the 32-bit field ahead of the handler type.
            reader.skip(8);
            handler = reader.fourCC();
        } else if (box.type == "keys") {
            BoxBytes reader(box.payload);
            reader.skip(4);
            const auto count = reader.u32();
            // Every key needs at least 8 bytes, its size and namespace, so a count the remaining
            // bytes cannot hold is rejected before the loop starts.
            if (count > reader.remaining() / 8) malformedMovie();
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto size = reader.u32();
                if (size < 8) malformedMovie();
                reader.skip(4);  // namespace
                // size counts its own 8 header bytes, leaving size − 8 bytes of name; a key of
                // size 13 has a 5-byte name.
                const auto name = reader.take(size - 8);
                keys.emplace_back(name.begin(), name.end());
            }
        }
    }
    // Keys are gathered from the whole meta first, so an ilst stored before its keys box still
    // resolves. Only mdta and mdir handlers are read, mdir items going in the 'itsk' space; any
    // other handler yields nothing.
    const std::string keySpace = handler == "mdta" ? "mdta" : handler == "mdir" ? "itsk" : "";
    if (keySpace.empty()) return;
    for (const auto& box : boxes) {
        if (box.type == "ilst") readItemList(box, keySpace, keys, items);
    }
}

// QuickTime user data: "©xxx" boxes holding 16-bit length, 16-bit language and the text.
void readUserData(const Atom& udta, std::vector<MetadataItem>& items) {
    std::vector<Atom> boxes;
    // QuickTime user data may end in a 32-bit zero.
    const auto& payload = udta.payload;
    std::size_t length = payload.size();
    // When the payload ends in four zeros, a whole parse is tried first since the zeros may belong
    // to the last box; only if that fails are they dropped and the rest parsed, where a failure is
    // malformed.
    if (length >= 4 && std::all_of(payload.end() - 4, payload.end(), [](auto b) { return b == 0; })) {
        try {
            boxes = ISOBaseMedia::parseAtoms(payload);
        } catch (const ISOBaseMedia::Failure&) {
            length -= 4;
        }
    }
    if (boxes.empty()) boxes = children(std::span(payload).first(length));
    for (const auto& box : boxes) {
        if (box.type == "meta") {
            readMeta(box, items);
        } else if (static_cast<unsigned char>(box.type[0]) == 0xA9 && box.payload.size() >= 4) {
            BoxBytes reader(box.payload);
            const auto size = reader.u16();
            reader.skip(2);
            // The key goes through latin1Text, so the 0xA9 byte becomes '©' encoded as C2 A9.
            auto item = makeItem("udta", latin1Text(box.type), box.encoded());
            // A stated length past the payload is cut to what remains instead of failing.
            setValue(item, reader.take(std::min<std::size_t>(size, reader.remaining())), true);
            items.push_back(std::move(item));
        }
    }
}

// An entry's children other than data, and its data boxes; false when it does not parse.
bool splitEntry(const std::vector<std::uint8_t>& box, std::vector<std::uint8_t>& others,
                std::vector<std::uint8_t>& values) {
    // Starts after the entry's own 8-byte header and copies each child whole, header included,
    // into values or others.
    std::size_t at = 8;
    while (at < box.size()) {
        if (box.size() - at < 8) return false;
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | box[at + i];
        // A child under 8 bytes, including size 0, or one running past the entry makes the split
        // fail.
        if (size < 8 || size > box.size() - at) return false;
        auto& into = std::equal(box.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                box.begin() + static_cast<std::ptrdiff_t>(at + 8), "data")
                         ? values
                         : others;
        into.insert(into.end(), box.begin() + static_cast<std::ptrdiff_t>(at),
                    box.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    // An entry with no data box is also reported as not split, so it never takes part in a merge.
    return !values.empty();
}

}  // namespace

bool ItemList::append(const std::vector<std::uint8_t>& box, const std::string& key) {
    std::vector<std::uint8_t> others, values;
    const bool split = splitEntry(box, others, values);
    // Merges only into the entry begun last, and only when that entry split, has the same key and
    // has the same non-data children.
    if (split && mergeable_ && key == lastKey_ && others == lastOthers_) {
        // The size is summed in 64 bits: an entry of size 40 taking one 24-byte data box becomes
        // 64, written back big-endian before the data box is appended. A sum past UINT32_MAX falls
        // through to a new entry.
        std::uint64_t size = 0;
        for (int i = 0; i < 4; ++i) size = (size << 8) | bytes_[lastStart_ + i];
        size += values.size();
        if (size <= UINT32_MAX) {
            for (int i = 0; i < 4; ++i)
                bytes_[lastStart_ + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
            bytes_.insert(bytes_.end(), values.begin(), values.end());
            // False tells the caller no new entry was started.
            return false;
        }
    }
    // Otherwise the box starts a new entry and becomes the merge target for the next call; one
    // that did not split can never be merged into.
    lastStart_ = bytes_.size();
    bytes_.insert(bytes_.end(), box.begin(), box.end());
    mergeable_ = split;
    lastKey_ = key;
    lastOthers_ = std::move(others);
    return true;
}

std::string latin1Text(std::string_view bytes) {
    std::string text;
    for (const unsigned char byte : bytes) {
        if (byte < 0x80) {
            text.push_back(static_cast<char>(byte));
        } else {
            // Bytes from 0x80 up become two-byte UTF-8: 0xE9 gives 0xC3 0xA9.
            text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
            text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
    return text;
}

std::optional<std::string> dataLocale(std::uint32_t locale) {
    if (locale == 0) return std::nullopt;
    const auto country = static_cast<std::uint16_t>(locale >> 16);
    // The language is the low 15 bits; the bit above them is dropped.
    const auto language = static_cast<std::uint16_t>(locale & 0x7FFF);
    std::string text;
    // At 0x400 and above a packed ISO 639-2 code; below, an old Macintosh language number.
    if (language >= 0x400) {
        // Three 5-bit letters, high first, each plus 0x60: 0x15C7 splits into 5, 14 and 7 and
        // reads 'eng'.
        for (int shift = 10; shift >= 0; shift -= 5)
            text.push_back(static_cast<char>(((language >> shift) & 0x1F) + 0x60));
    } else {
        text = "mac" + std::to_string(language);
    }
    // A country whose two bytes are ASCII letters adds '_' and the letters; otherwise its decimal
    // value, so country 1 adds '_1'.
    if (country != 0) {
        const char first = static_cast<char>(country >> 8), second = static_cast<char>(country & 0xFF);
        const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
        text +=
            "_" + (letter(first) && letter(second) ? std::string{first, second} : std::to_string(country));
    }
    return text;
}

std::vector<MetadataItem> readMetadataItems(std::span<const std::uint8_t> containerPayload) {
    std::vector<MetadataItem> items;
    // Both udta and meta children are read in stored order, so items keep the container's order; a
    // meta inside udta is read through readUserData.
    for (const auto& box : children(containerPayload)) {
        if (box.type == "udta") readUserData(box, items);
        if (box.type == "meta") readMeta(box, items);
    }
    return items;
}

}  // namespace zorvane::media
