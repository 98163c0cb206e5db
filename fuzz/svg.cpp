// The SVG cleaner (decoding, tokenizer, support check, cleaning) and the structure reader of the
// result check, on the document and on its cleaned copy.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_validation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    std::optional<std::vector<std::uint8_t>> cleaned;
    try {
        cleaned = zorvane::SVGCleaner::clean(bytes);
    } catch (const zorvane::SVGCleaner::Failure&) {
    }
    try {
        (void)zorvane::SVGInspector::readStructure(bytes);
    } catch (const zorvane::SVGInspector::Failure&) {
    }
    if (cleaned) {
        try {
            (void)zorvane::SVGInspector::readStructure(*cleaned);
        } catch (const zorvane::SVGInspector::Failure&) {
        }
    }
    return 0;
}
