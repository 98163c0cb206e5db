#pragma once

// UTF-8 over outside bytes: strict validation and decoding, and decoding that repairs what is
// invalid.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorvane {
namespace utf8_detail {

// The length of the well-formed sequence starting at bytes[i], or 0 when it is ill-formed; on 0,
// consumed receives the length of the maximal ill-formed subpart (at least 1), which one
// replacement character stands for.
inline std::size_t sequenceAt(std::span<const std::uint8_t> bytes, std::size_t i, std::size_t& consumed) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) return 1;
    std::size_t needed = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
    } else if (lead == 0xE0) {
        needed = 2, low = 0xA0;
    } else if (lead == 0xED) {
        needed = 2, high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        needed = 2;
    } else if (lead == 0xF0) {
        needed = 3, low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        needed = 3;
    } else if (lead == 0xF4) {
        needed = 3, high = 0x8F;
    } else {
        consumed = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
        if (j >= bytes.size() || bytes[j] < low || bytes[j] > high) {
            consumed = j - i;
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return needed + 1;
}

}  // namespace utf8_detail

inline bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        const std::size_t length = utf8_detail::sequenceAt(bytes, i, consumed);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Each maximal ill-formed subpart becomes U+FFFD; well-formed text comes out unchanged.
inline std::string decodeUTF8Repairing(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t consumed = 0;
        const std::size_t length = utf8_detail::sequenceAt(bytes, i, consumed);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            i += consumed;
        } else {
            text.append(reinterpret_cast<const char*>(bytes.data() + i), length);
            i += length;
        }
    }
    return text;
}

// The Unicode scalar values of strictly valid UTF-8, or none when any byte is out of place.
inline std::optional<std::u32string> decodeUTF8Strict(std::span<const std::uint8_t> bytes) {
    std::u32string scalars;
    scalars.resize(bytes.size());
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            scalars[count++] = lead;
            ++i;
            continue;
        }
        std::size_t consumed = 0;
        const std::size_t length = utf8_detail::sequenceAt(bytes, i, consumed);
        if (length == 0) return std::nullopt;
        char32_t scalar = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (bytes[i + k] & 0x3F);
        scalars[count++] = scalar;
        i += length;
    }
    scalars.resize(count);
    return scalars;
}

// Appends the UTF-8 form of Unicode scalar values (surrogates never occur in decoded text).
inline void appendUTF8(std::string& out, std::u32string_view scalars) {
    std::size_t length = 0;
    for (const char32_t c : scalars) length += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    const std::size_t start = out.size();
    out.resize(start + length);
    char* p = out.data() + start;
    for (const char32_t c : scalars) {
        if (c < 0x80) {
            *p++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<char>(0xE0 | (c >> 12));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<char>(0xF0 | (c >> 18));
            *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

}  // namespace zorvane
