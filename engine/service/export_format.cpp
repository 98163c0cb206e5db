#include "engine/service/export_format.h"

#include <tuple>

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

const Row& rowOf(ExportFormat::Value value) { return kRows[value]; }

}  // namespace

std::string_view ExportFormat::rawValue() const { return rowOf(value).raw; }
std::string_view ExportFormat::fileExtension() const { return rowOf(value).extension; }
std::string_view ExportFormat::label() const { return rowOf(value).label; }

std::optional<ExportFormat> ExportFormat::fromRawValue(std::string_view raw) {
    for (const auto& row : kRows) {
        if (row.raw == raw) return ExportFormat(row.value);
    }
    return std::nullopt;
}

}  // namespace zorvane
