#pragma once

// Unicode canonical composition (NFC) of names, so that names which differ only in how their
// accented letters are encoded compare equal, and the one order of document member names.

#include <string>
#include <string_view>

namespace zorvane {

// The NFC form of valid UTF-8 text. Throws std::runtime_error when the normaliser is unavailable.
std::string composedForm(std::string_view utf8);

// The order of member names wherever one matters (listings, media, jobs, fingerprints): code-point
// order of the NFC forms, then the bytes, so the order is total (invalid UTF-8 counts as
// replacement characters). Negative when a sorts first, zero only for the same bytes.
int compareMemberNames(std::string_view a, std::string_view b);

struct MemberNameOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return compareMemberNames(a, b) < 0; }
};

}  // namespace zorvane
