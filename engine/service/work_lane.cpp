#include "engine/service/work_lane.h"

#include <string>
#include <string_view>

#include "engine/common/path_extension.h"
#include "engine/vocabulary/media_format.h"
#include "platform/fs/environment.h"

namespace zorvane {
namespace {

WorkLane laneOfPlaceholder(const std::filesystem::path& url) {
    const std::string extension = lowercasedExtension(url);
    const std::string_view e = extension;
    if (e == "pdf") return WorkLane::pdf;
    if (e == "docx" || e == "pptx" || e == "xlsx" || e == "pages" || e == "key" || e == "numbers") {
        return WorkLane::office;
    }
    if (e == "mp4" || e == "mov" || e == "m4v") return WorkLane::video;
    if (e == "webm") return WorkLane::webm;
    if (e == "m4a") return WorkLane::audio;
    return WorkLane::parallel;
}

WorkLane laneOfContent(const std::filesystem::path& url) {
    std::optional<MediaFormat> format;
    try {
        format = MediaFormat::detect(url);
    } catch (...) {
        return WorkLane::parallel;
    }
    if (!format) return WorkLane::parallel;
    switch (format->kind()) {
        case MediaFormat::Kind::office:
            return WorkLane::office;
        case MediaFormat::Kind::video:
            return format->videoFormat() == VideoFormat::webm ? WorkLane::webm : WorkLane::video;
        case MediaFormat::Kind::audio:
            return WorkLane::audio;
        case MediaFormat::Kind::pdf:
            return WorkLane::pdf;
        case MediaFormat::Kind::image:
        case MediaFormat::Kind::svg:
            return WorkLane::parallel;
    }
    return WorkLane::parallel;
}

}  // namespace

WorkLane WorkLane::forFile(const std::filesystem::path& url) {
    if (platform::fs::environment().isCloudPlaceholder(url)) return laneOfPlaceholder(url);
    return laneOfContent(url);
}

}  // namespace zorvane
