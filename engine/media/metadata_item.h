#pragma once

// One metadata item of a movie, a track or a chapter: where its key lives, the key, and a text or
// data value, with the box it came from kept for a writer.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvane::media {

struct MetadataItem {
    std::optional<std::string> identifier;  // key space, "/" and key
    std::optional<std::string> keySpace;    // "itsk", "mdta", "udta"
    std::optional<std::string> key;
    std::optional<std::string> extendedLanguageTag;
    std::optional<std::uint32_t> dataType;  // a data box's type indicator
    std::optional<std::string> locale;      // a data box's locale, when it names one ("eng_US")
    // Text for UTF-8 values, the stored bytes for every other value.
    std::variant<std::monostate, std::string, std::vector<std::uint8_t>> value;
    // The stored item box, header included. An entry of several values gives one item per value,
    // each box holding the entry's other children and that value's data box only.
    std::vector<std::uint8_t> box;

    bool operator==(const MetadataItem&) const = default;
};

// An ilst's entries being written. An entry of several values reads as one item per value, each
// holding the entry's other children and one data box: consecutive items of one key with the same
// other children go back into one entry, so every value is written once.
class ItemList {
public:
    // Appends the item's box as an entry; false when its values joined the last entry instead.
    bool append(const std::vector<std::uint8_t>& box, const std::string& key);
    // Where the last entry starts.
    std::size_t lastStart() const { return lastStart_; }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t lastStart_ = 0;
    bool mergeable_ = false;
    std::string lastKey_;
    std::vector<std::uint8_t> lastOthers_;
};

// Key bytes as text: ISO keys may hold a Latin-1 "©".
std::string latin1Text(std::string_view bytes);

// The identifier of a data box's locale (country and language, 16 bits each); none for 0.
std::optional<std::string> dataLocale(std::uint32_t locale);

// The items of the udta and meta boxes among a movie's or a track's children. Throws MediaError.
std::vector<MetadataItem> readMetadataItems(std::span<const std::uint8_t> containerPayload);

}  // namespace zorvane::media
