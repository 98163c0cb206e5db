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
    // Text for UTF-8 values, the stored bytes for every other value.
    std::variant<std::monostate, std::string, std::vector<std::uint8_t>> value;
    std::vector<std::uint8_t> box;  // the stored item box, header included

    bool operator==(const MetadataItem&) const = default;
};

// Key bytes as text: ISO keys may hold a Latin-1 "©".
std::string latin1Text(std::string_view bytes);

// The items of the udta and meta boxes among a movie's or a track's children. Throws MediaError.
std::vector<MetadataItem> readMetadataItems(std::span<const std::uint8_t> containerPayload);

}  // namespace zorvane::media
