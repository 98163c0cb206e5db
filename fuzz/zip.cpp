// The strict ZIP reader of Office and iWork documents: the listing, then every member's bytes.

#include <cstdint>
#include <vector>

#include "engine/formats/documents/document_zip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto archive = zorvane::DocumentZIP::parse(std::vector<std::uint8_t>(data, data + size));
        for (const auto& entry : archive.entries()) {
            try {
                (void)archive.contents(entry);
            } catch (const zorvane::DocumentZIP::Failure&) {
            }
        }
    } catch (const zorvane::DocumentZIP::Failure&) {
    }
    return 0;
}
