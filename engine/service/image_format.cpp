#include "engine/service/image_format.h"

#include "engine/common/raw_values.h"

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

}  // namespace

std::string_view ImageFormat::rawValue() const { return rawValueOf(kRawValues, value); }

std::optional<ImageFormat> ImageFormat::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kRawValues, raw)) return ImageFormat(*v);
    return std::nullopt;
}

}  // namespace zorvane
