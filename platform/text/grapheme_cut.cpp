#include "platform/text/grapheme_cut.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cstdint>
#include <limits>
#include <memory>

namespace platform::text {
namespace {

// Without ICU, cut before the first byte of a UTF-8 sequence: never inside a character.
std::string_view cutAtCharacterStart(std::string_view text, std::size_t maximumBytes) noexcept {
    std::size_t end = maximumBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string_view dropTrailingGraphemes(std::string_view utf8, std::size_t maximumBytes) noexcept {
    if (utf8.size() <= maximumBytes) return utf8;
    if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return cutAtCharacterStart(utf8, maximumBytes);
    }
    UErrorCode status = U_ZERO_ERROR;
    // A UText over UTF-8 keeps native indexes in bytes, so boundaries are byte offsets.
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<std::int64_t>(utf8.size()), &status), &utext_close);
    // An iterator per call: instances are not safe to share between threads.
    std::unique_ptr<icu::BreakIterator> graphemes(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !text || !graphemes) return cutAtCharacterStart(utf8, maximumBytes);
    graphemes->setText(text.get(), status);
    if (U_FAILURE(status)) return cutAtCharacterStart(utf8, maximumBytes);
    std::int32_t boundary = graphemes->last();
    while (boundary != icu::BreakIterator::DONE && boundary > 0 &&
           static_cast<std::size_t>(boundary) > maximumBytes) {
        boundary = graphemes->previous();
    }
    if (boundary == icu::BreakIterator::DONE || boundary < 0) return {};
    return utf8.substr(0, static_cast<std::size_t>(boundary));
}

}  // namespace platform::text
