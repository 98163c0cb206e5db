#include "platform/plist/property_list.h"

#include <cstring>

#include "platform/plist/formats.h"

namespace platform::plist {

Value read(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) throw PlistError("the input is empty");
    static constexpr char binaryMagic[] = "bplist";
    if (bytes.size() >= 6 && std::memcmp(bytes.data(), binaryMagic, 6) == 0) return detail::readBinary(bytes);
    return detail::readXml(bytes);
}

}  // namespace platform::plist
