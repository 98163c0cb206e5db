#include "engine/service/media_format.h"

namespace zorvane {

std::optional<ImageFormat> MediaFormat::imageFormat() const {
    if (kind_ != Kind::image) return std::nullopt;
    return ImageFormat(static_cast<ImageFormat::Value>(payload_));
}

std::optional<OfficeFormat> MediaFormat::officeFormat() const {
    if (kind_ != Kind::office) return std::nullopt;
    return OfficeFormat(static_cast<OfficeFormat::Value>(payload_));
}

std::optional<VideoFormat> MediaFormat::videoFormat() const {
    if (kind_ != Kind::video) return std::nullopt;
    return VideoFormat(static_cast<VideoFormat::Value>(payload_));
}

std::string_view MediaFormat::fileExtension() const {
    switch (kind_) {
        case Kind::image: return imageFormat()->rawValue();
        case Kind::office: return officeFormat()->rawValue();
        case Kind::video: return videoFormat()->rawValue();
        case Kind::audio: return "m4a";
        case Kind::pdf: return "pdf";
        case Kind::svg: return "svg";
    }
    return {};
}

const std::set<std::string, std::less<>>& MediaFormat::compressibleExtensions() {
    static const std::set<std::string, std::less<>> extensions{
        "jpg", "jpeg", "jpe",  "png", "apng", "heic", "heif", "webp", "gif",  "tif",   "tiff", "svg",
        "pdf", "mp4",  "mov",  "m4v", "webm", "m4a",  "docx", "pptx", "xlsx", "pages", "key",  "numbers",
    };
    return extensions;
}

}  // namespace zorvane
