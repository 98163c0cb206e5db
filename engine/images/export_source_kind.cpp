#include "engine/images/export_source_kind.h"

#include "engine/vocabulary/image_format.h"

namespace zorvane {

std::optional<ImageSourceKind> exportSourceKind(const std::filesystem::path& url) {
    if (isAVIFImage(url)) return ImageSourceKind::avif;
    if (auto kind = imageIOSourceKind(url)) return kind;
    const auto format = ImageFormat::detectFile(url);
    if (!format) return std::nullopt;
    switch (*format) {
        case ImageFormat::jpeg:
            return ImageSourceKind::jpeg;
        case ImageFormat::png:
            return ImageSourceKind::png;
        case ImageFormat::heic:
            return ImageSourceKind::heic;
        case ImageFormat::webp:
            return ImageSourceKind::webp;
        case ImageFormat::gif:
            return ImageSourceKind::gif;
        case ImageFormat::tiff:
            return ImageSourceKind::tiff;
    }
    return std::nullopt;
}

}  // namespace zorvane
