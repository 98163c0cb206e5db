// The .iwa reader: chunks and Snappy blocks, the first message's type, and the rewrite of the
// package metadata's data references for one replaced file.

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/formats/documents/iwork_archive.h"
#include "engine/formats/documents/iwork_data_references.h"
#include "fuzz/iwork_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using zorvane::DocumentZIP;
    namespace IWorkArchive = zorvane::IWorkArchive;
    const std::span bytes(data, size);
    try {
        (void)IWorkArchive::decompress(bytes);
    } catch (const DocumentZIP::Failure&) {
    }
    try {
        (void)IWorkArchive::decode(bytes);
    } catch (const DocumentZIP::Failure&) {
    }
    try {
        (void)IWorkArchive::encode(IWorkArchive::Bytes(bytes.begin(), bytes.end()),
                                   fuzzing::iworkResources());
    } catch (const DocumentZIP::Failure&) {
    }
    return 0;
}
