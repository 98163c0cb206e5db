#include "engine/vocabulary/export_format.h"

#include <string>
#include <tuple>

#include "engine/common/path_extension.h"
#include "engine/formats/audio/lossless_audio.h"
#include "engine/formats/images/image_source_kind.h"
#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video/video_format.h"
#include "engine/vocabulary/image_format.h"
#include "engine/vocabulary/kinds_by_name.h"
#include "platform/fs/environment.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace zorvane {
namespace {

struct Row {
    ExportFormat::Value value;
    std::string_view raw;
    std::string_view extension;
    std::string_view label;
};

constexpr std::array<Row, 8> kRows{{
    {ExportFormat::jpeg, "jpeg", "jpg", "JPEG"},
    {ExportFormat::png, "png", "png", "PNG"},
    {ExportFormat::heic, "heic", "heic", "HEIC"},
    {ExportFormat::webp, "webp", "webp", "WebP"},
    {ExportFormat::apng, "apng", "png", "APNG"},
    {ExportFormat::mp4, "mp4", "mp4", "MP4"},
    {ExportFormat::m4a, "m4a", "m4a", "M4A"},
    {ExportFormat::extractAudio, "extractAudio", "m4a", "M4A"},
}};

const Row& rowOf(ExportFormat::Value value) {
    return kRows[value];
}

using Choices = std::vector<ExportFormat>;
using E = ExportFormat;

const Choices& stillImageTargets() {
    static const Choices targets{E::jpeg, E::png, E::heic, E::webp};
    return targets;
}

// The recognisers' errors count as "not recognised": choices never fail.
template <class F>
bool recognised(F&& test) {
    try {
        return test();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Choices> imageChoices(const std::filesystem::path& url) {
    std::optional<ImageFormat> format;
    try {
        format = ImageFormat::detectFile(url);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!format) return std::nullopt;
    switch (*format) {
        case ImageFormat::jpeg:
            return Choices{E::png, E::heic, E::webp};
        case ImageFormat::png:
            if (recognised([&] { return isAnimatedPNGFile(url); })) return Choices{E::webp};
            return Choices{E::jpeg, E::heic, E::webp};
        case ImageFormat::heic:
            return Choices{E::jpeg, E::png, E::webp};
        case ImageFormat::webp:
            return Choices{E::jpeg, E::png, E::heic};
        case ImageFormat::gif:
            return Choices{E::apng, E::webp, E::mp4};
        case ImageFormat::tiff:
            return stillImageTargets();
    }
    return std::nullopt;
}

std::optional<Choices> videoChoices(const std::filesystem::path& url) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::fs::readPrefix(url, 1024);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (auto format = VideoFormat::detect(bytes)) {
        switch (*format) {
            case VideoFormat::mp4:
                return Choices{E::extractAudio};
            case VideoFormat::mov:
            case VideoFormat::m4v:
                return Choices{E::mp4, E::extractAudio};
            case VideoFormat::webm:
                return Choices{E::mp4};
        }
    }
    if (EBML::documentType(bytes) == "matroska") return Choices{E::mp4};
    return std::nullopt;
}

}  // namespace

std::string_view ExportFormat::rawValue() const {
    return rowOf(value).raw;
}
std::string_view ExportFormat::fileExtension() const {
    return rowOf(value).extension;
}
std::string_view ExportFormat::label() const {
    return rowOf(value).label;
}

std::optional<ExportFormat> ExportFormat::fromRawValue(std::string_view raw) {
    for (const auto& row : kRows) {
        if (row.raw == raw) return ExportFormat(row.value);
    }
    return std::nullopt;
}

std::vector<ExportFormat> ExportFormat::choices(const std::filesystem::path& url) {
    if (url.empty()) return {};
    const auto status = platform::fs::tryStatNoFollow(url);
    // A cloud placeholder's content is not read: its extension decides.
    if (status && platform::fs::environment().isCloudPlaceholder(url))
        return choicesByExtension(lowercasedExtension(url));
    // Folders, packages, links, FIFOs and devices offer nothing.
    if (!status || !status->isRegular()) return {};

    if (recognised([&] { return isAVIFImage(url); }) ||
        recognised([&] { return imageIOSourceKind(url).has_value(); })) {
        return stillImageTargets();
    }
    if (auto targets = imageChoices(url)) return *targets;
    if (auto targets = videoChoices(url)) return *targets;
    if (recognised([&] { return AudioExport::isLosslessAudioFile(url); })) return {m4a};
    return {};
}

std::vector<ExportFormat> ExportFormat::choicesByExtension(std::string_view lowercasedExtension) {
    const std::string extension(lowercasedExtension);
    const KindByName* kind = kindByName(extension.c_str());
    if (!kind) return {};
    switch (kind->source) {
        case SourceKindNone:
            return {};
        case SourceKindJpeg:
            return {png, heic, webp};
        case SourceKindPng:
            return {jpeg, heic, webp};
        case SourceKindHeic:
            return {jpeg, png, webp};
        case SourceKindWebp:
            return {jpeg, png, heic};
        case SourceKindTiff:
        case SourceKindAvif:
        case SourceKindOtherStaticImage:
            return stillImageTargets();
        case SourceKindGif:
            return {apng, webp, mp4};
        case SourceKindMp4Video:
            return {extractAudio};
        case SourceKindVideoRemuxable:
            return {mp4, extractAudio};
        case SourceKindVideoToMp4:
            return {mp4};
        case SourceKindAudioConvertible:
            return {m4a};
    }
    return {};
}

}  // namespace zorvane
