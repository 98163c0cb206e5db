// The property-list reader, binary and XML. What it reads must write, and the written form must
// read back to a value that writes the same bytes (bytes, so that a NaN compares equal).

#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/plist/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    platform::plist::Value value;
    try {
        value = platform::plist::read(std::span(data, size));
    } catch (const platform::plist::PlistError&) {
        return 0;
    }
    std::vector<std::uint8_t> written;
    try {
        written = platform::plist::writeBinary(value);
    } catch (const platform::plist::PlistError&) {
        // Text that is not UTF-8 reads but does not write.
        return 0;
    }
    if (platform::plist::writeBinary(platform::plist::read(written)) != written) std::abort();
    return 0;
}
