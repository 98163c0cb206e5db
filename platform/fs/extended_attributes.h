#pragma once

// Extended attributes of an item itself: symbolic links are never followed. Names are the exact
// names on disk, namespace included ("user.…", "system.posix_acl_access").

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

using AttributeValue = std::vector<std::uint8_t>;

// The attribute that holds a file's POSIX access-control list.
inline constexpr std::string_view kAccessControlListAttribute = "system.posix_acl_access";

// The names in the system's order; empty when there are none or they cannot be listed.
std::vector<std::string> listExtendedAttributeNames(const std::filesystem::path& path);

// The value, or none when it cannot be read or changed length while it was being read; errorNumber
// then receives the errno (ENODATA: no such attribute; ERANGE: it changed length) when given.
std::optional<AttributeValue> readExtendedAttribute(std::string_view name, const std::filesystem::path& path,
                                                    int* errorNumber = nullptr);

// Every attribute whose value could be read.
std::map<std::string, AttributeValue> readExtendedAttributes(const std::filesystem::path& path);

// Creates or replaces the attribute. Returns 0, or the errno of the failure.
int writeExtendedAttribute(std::string_view name, const AttributeValue& value,
                           const std::filesystem::path& path);

// Removes the attribute. Returns 0, or the errno of the failure (ENODATA when it was not there).
int removeExtendedAttribute(std::string_view name, const std::filesystem::path& path);

}  // namespace platform::fs
