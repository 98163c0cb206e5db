#include "engine/vocabulary/image_format.h"

#include <algorithm>
#include <cstring>

#include "engine/common/raw_values.h"
#include "platform/fs/regular_file.h"

namespace zorvane {
namespace {

constexpr RawValueTable<ImageFormat::Value, 6> kRawValues{{
    {ImageFormat::jpeg, "jpeg"},
    {ImageFormat::png, "png"},
    {ImageFormat::heic, "heic"},
    {ImageFormat::webp, "webp"},
    {ImageFormat::gif, "gif"},
    {ImageFormat::tiff, "tiff"},
}};

bool beginsWith(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The major brands of HEIF images. Compared as raw bytes: every brand is ASCII, so the bytes match
// exactly when their repaired UTF-8 text does.
constexpr std::array<std::string_view, 8> kHEIFBrands{"heic", "heix", "heim", "heis",
                                                      "hevc", "hevx", "mif1", "msf1"};

}  // namespace

std::string_view ImageFormat::rawValue() const {
    return rawValueOf(kRawValues, value);
}

std::optional<ImageFormat> ImageFormat::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kRawValues, raw)) return ImageFormat(*v);
    return std::nullopt;
}

std::optional<ImageFormat> ImageFormat::detect(std::span<const std::uint8_t> bytes) {
    const auto head = bytes.first(std::min(bytes.size(), headerLength));
    if (beginsWith(head, "\xFF\xD8\xFF")) return jpeg;
    if (beginsWith(head, "\x89PNG\r\n\x1A\n")) return png;
    if (beginsWith(head, "GIF87a") || beginsWith(head, "GIF89a")) return gif;
    if (beginsWith(head, std::string_view("II*\0", 4)) || beginsWith(head, std::string_view("MM\0*", 4)))
        return tiff;
    if (head.size() < 12) return std::nullopt;
    const auto at = [&](std::size_t offset) {
        return std::string_view(reinterpret_cast<const char*>(head.data() + offset), 4);
    };
    if (at(0) == "RIFF" && at(8) == "WEBP") return webp;
    if (at(4) == "ftyp" && std::find(kHEIFBrands.begin(), kHEIFBrands.end(), at(8)) != kHEIFBrands.end())
        return heic;
    return std::nullopt;
}

std::optional<ImageFormat> ImageFormat::detectFile(const std::filesystem::path& url) {
    try {
        return detect(platform::fs::readPrefix(url, headerLength));
    } catch (const platform::fs::NotRegularFileError&) {
        // Only regular files are read: a FIFO would block and a device reaches its driver.
        return std::nullopt;
    }
}

}  // namespace zorvane
