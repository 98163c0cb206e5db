#include "engine/formats/documents/composed_form.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <span>
#include <stdexcept>

#include "engine/common/utf8.h"

namespace zorvane {
namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The NFC form of text whose invalid bytes stand as replacement characters, so that every name
// has a key and the order stays consistent.
std::string orderKey(std::string_view text) {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (isValidUTF8(bytes)) return composedForm(text);
    return composedForm(decodeUTF8Repairing(bytes));
}

int sign(int value) {
    return (value > 0) - (value < 0);
}

}  // namespace

std::string composedForm(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("The Unicode normaliser is unavailable");
    const icu::StringPiece piece(utf8.data(), static_cast<std::int32_t>(utf8.size()));
    // Most names are already composed; they are returned without a second pass.
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(utf8);
    status = U_ZERO_ERROR;
    std::string composed;
    icu::StringByteSink<std::string> sink(&composed);
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status)) throw std::runtime_error("A name could not be normalised");
    return composed;
}

int compareMemberNames(std::string_view a, std::string_view b) {
    // UTF-8 byte order is code-point order, and ASCII text is its own NFC form.
    const int bytes = sign(a.compare(b));
    if (bytes == 0 || (isASCII(a) && isASCII(b))) return bytes;
    const int composed = sign(orderKey(a).compare(orderKey(b)));
    return composed != 0 ? composed : bytes;
}

}  // namespace zorvane
