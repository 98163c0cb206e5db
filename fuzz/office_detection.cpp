// Office and iWork detection of a file, and the container's reading of every member, as the
// engine opens a document: a ZIP archive named as an iWork document (Office Open XML is told by
// its content whatever the name).

#include <cstdint>
#include <span>
#include <system_error>

#include "engine/formats/documents/office_container.h"
#include "engine/formats/documents/office_format.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzzing::PrivateFile file("document.pages");
    const auto& path = file.write(std::span(data, size));
    try {
        (void)zorvane::OfficeFormat::detect(path);
    } catch (const zorvane::DocumentZIP::Failure&) {
    }
    try {
        const auto container = zorvane::OfficeContainer::open(path);
        for (const auto& name : container.names()) {
            try {
                (void)container.read(name);
            } catch (const zorvane::DocumentZIP::Failure&) {
            }
        }
    } catch (const zorvane::DocumentZIP::Failure&) {
    }
    return 0;
}
