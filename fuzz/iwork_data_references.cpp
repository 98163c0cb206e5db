// The data references of an iWork package metadata message, rewritten for one replaced file, and
// the fields walk under it.

#include <cstdint>
#include <span>

#include "engine/formats/documents/iwork_data_references.h"
#include "fuzz/iwork_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zorvane::DocumentZIP;
    namespace IWorkArchive = zorvane::IWorkArchive;
    const std::span bytes(data, size);
    try {
        (void)IWorkArchive::parseFields(bytes);
    } catch (const DocumentZIP::Failure&) {
    }
    try {
        (void)IWorkArchive::rewriteDataInfo(bytes, fuzzing::iworkResources());
    } catch (const DocumentZIP::Failure&) {
    }
    return 0;
}
