#include "engine/documents/formats/composed_form.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <stdexcept>

namespace zorvane {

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

}  // namespace zorvane
