#pragma once

// The batch driver's output: one JSON object per line.
//
// Paths are bytes on Linux and need not be UTF-8. A JSON string must be Unicode, so each byte that
// is not part of a well-formed UTF-8 sequence is written as a lone low surrogate, "\udc80" to
// "\udcff" for the bytes 0x80 to 0xFF (the convention of Python's "surrogateescape"; well-formed
// UTF-8 never encodes a surrogate, so the escape is unambiguous and the bytes can be restored).
// Quotes, backslashes, control characters and DEL are escaped; everything else passes unchanged.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/utf8.h"

namespace brimvaler_bench {

inline void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    out.push_back('"');
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t byte = bytes[i];
        if (byte >= 0x80) {
            std::size_t consumed = 0;
            const std::size_t length = zorvane::utf8_detail::sequenceAt(bytes, i, consumed);
            if (length == 0) {
                out += "\\udc";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 0xF]);
                ++i;
                continue;
            }
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    out += "\\u00";
                    out.push_back(hex[byte >> 4]);
                    out.push_back(hex[byte & 0xF]);
                } else {
                    out.push_back(static_cast<char>(byte));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Builds one object: {"key": value, ...}.
class JSONLine {
public:
    JSONLine& string(std::string_view key, std::string_view value) {
        appendKey(key);
        appendJSONString(text_, value);
        return *this;
    }
    JSONLine& null(std::string_view key) {
        appendKey(key);
        text_ += "null";
        return *this;
    }
    JSONLine& number(std::string_view key, long long value) {
        appendKey(key);
        text_ += std::to_string(value);
        return *this;
    }
    // JSON has no NaN or infinity: those are written as null.
    JSONLine& decimal(std::string_view key, double value) {
        if (!std::isfinite(value)) return null(key);
        appendKey(key);
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.3f", value);
        text_ += buffer;
        return *this;
    }
    JSONLine& boolean(std::string_view key, bool value) {
        appendKey(key);
        text_ += value ? "true" : "false";
        return *this;
    }
    std::string finish() const { return (text_.empty() ? std::string("{") : text_) + "}"; }

private:
    void appendKey(std::string_view key) {
        text_ += text_.empty() ? "{" : ",";
        appendJSONString(text_, key);
        text_ += ":";
    }

    std::string text_;
};

}  // namespace brimvaler_bench
