#include "platform/text/path_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace platform::text {
namespace {

// Tertiary strength keeps case out of the comparison until everything else is equal, so "a" <
// "B" < "c" while "a" and "A" still get a fixed order.
std::unique_ptr<const icu::Collator> makeCollator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale("en"), status));
    if (U_FAILURE(status) || !collator) return nullptr;
    collator->setStrength(icu::Collator::TERTIARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    collator->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    if (U_FAILURE(status)) return nullptr;
    return collator;
}

// Only const members are used after construction, which the collator allows from many threads.
const icu::Collator* sharedCollator() {
    static const std::unique_ptr<const icu::Collator> collator = makeCollator();
    return collator.get();
}

int byteOrder(std::string_view a, std::string_view b) noexcept {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int comparePathsForDisplay(std::string_view a, std::string_view b) noexcept {
    constexpr auto kMaxLength = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    const icu::Collator* collator = sharedCollator();
    if (collator && a.size() <= kMaxLength && b.size() <= kMaxLength) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result =
            collator->compareUTF8(icu::StringPiece(a.data(), static_cast<std::int32_t>(a.size())),
                                  icu::StringPiece(b.data(), static_cast<std::int32_t>(b.size())), status);
        if (U_SUCCESS(status) && result != UCOL_EQUAL) return result == UCOL_LESS ? -1 : 1;
    }
    return byteOrder(a, b);
}

}  // namespace platform::text
