#pragma once

// The text of the Office marks (the document's generation mark and the per-member resource
// lines): a level word and a SHA-256 in hexadecimal, separated by ":".

#include <algorithm>
#include <string_view>
#include <vector>

namespace zorvane::office_mark_text {

// The parts between colons; empty parts are dropped, so doubled or leading colons do not count.
inline std::vector<std::string_view> parts(std::string_view text) {
    std::vector<std::string_view> found;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t colon = text.find(':', start);
        if (colon == std::string_view::npos) colon = text.size();
        if (colon > start) found.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    return found;
}

// Exactly 64 ASCII hexadecimal digits, in either case.
inline bool isHexDigest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace zorvane::office_mark_text
