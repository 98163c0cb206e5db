// The Office XML reader: the size and text checks, then the parse, keeping the start tags and not.

#include <cstdint>
#include <span>

#include "engine/formats/documents/office_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span bytes(data, size);
    try {
        (void)zorvane::OfficeXML::parse(bytes);
    } catch (const zorvane::DocumentZIP::Failure&) {
    }
    try {
        zorvane::OfficeXML::check(bytes);
    } catch (const zorvane::DocumentZIP::Failure&) {
    }
    return 0;
}
