#include "platform/fs/extended_attributes.h"

#include <sys/xattr.h>

#include <cerrno>

namespace platform::fs {

std::vector<std::string> listExtendedAttributeNames(const std::filesystem::path& path) {
    std::vector<std::string> names;
    ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 1) return names;
    std::vector<char> buffer(static_cast<std::size_t>(size), '\0');
    ssize_t filled = ::llistxattr(path.c_str(), buffer.data(), buffer.size());
    if (filled < 1) return names;
    std::size_t start = 0;
    const auto end = static_cast<std::size_t>(filled);
    for (std::size_t i = 0; i < end; ++i) {
        if (buffer[i] != '\0') continue;
        if (i > start) names.emplace_back(buffer.data() + start, i - start);
        start = i + 1;
    }
    if (end > start) names.emplace_back(buffer.data() + start, end - start);
    return names;
}

std::optional<AttributeValue> readExtendedAttribute(std::string_view name, const std::filesystem::path& path,
                                                    int* errorNumber) {
    const std::string key(name);
    ssize_t size = ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
    if (size < 0) {
        if (errorNumber) *errorNumber = errno;
        return std::nullopt;
    }
    if (size == 0) return AttributeValue{};
    AttributeValue value(static_cast<std::size_t>(size));
    ssize_t read = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if (read != size) {
        if (errorNumber) *errorNumber = read < 0 ? errno : ERANGE;
        return std::nullopt;
    }
    return value;
}

std::map<std::string, AttributeValue> readExtendedAttributes(const std::filesystem::path& path) {
    std::map<std::string, AttributeValue> attributes;
    for (auto& name : listExtendedAttributeNames(path)) {
        if (auto value = readExtendedAttribute(name, path)) attributes[name] = std::move(*value);
    }
    return attributes;
}

int writeExtendedAttribute(std::string_view name, const AttributeValue& value,
                           const std::filesystem::path& path) {
    const std::string key(name);
    if (::lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0) return errno;
    return 0;
}

int removeExtendedAttribute(std::string_view name, const std::filesystem::path& path) {
    const std::string key(name);
    if (::lremovexattr(path.c_str(), key.c_str()) != 0) return errno;
    return 0;
}

}  // namespace platform::fs
