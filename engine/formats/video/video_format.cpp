#include "engine/formats/video/video_format.h"

#include <algorithm>

#include "engine/common/raw_values.h"
#include "engine/formats/video-containers/ebml.h"

namespace zorvane {
namespace {

constexpr RawValueTable<VideoFormat::Value, 4> kRawValues{{
    {VideoFormat::mp4, "mp4"},
    {VideoFormat::mov, "mov"},
    {VideoFormat::m4v, "m4v"},
    {VideoFormat::webm, "webm"},
}};

}  // namespace

std::string_view VideoFormat::rawValue() const {
    return rawValueOf(kRawValues, value);
}

std::optional<VideoFormat> VideoFormat::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kRawValues, raw)) return VideoFormat(*v);
    return std::nullopt;
}

const std::map<std::string, VideoFormat, std::less<>>& VideoFormat::brandTable() {
    static const std::map<std::string, VideoFormat, std::less<>> table{
        {"isom", mp4}, {"iso2", mp4}, {"iso4", mp4}, {"iso5", mp4}, {"iso6", mp4}, {"mp41", mp4},
        {"mp42", mp4}, {"avc1", mp4}, {"av01", mp4}, {"vp09", mp4}, {"dash", mp4}, {"mmp4", mp4},
        {"qt  ", mov}, {"M4V ", m4v}, {"M4VH", m4v}, {"M4VP", m4v},
    };
    return table;
}

std::optional<VideoFormat> VideoFormat::forBrand(std::string_view brand) {
    const auto& table = brandTable();
    if (auto it = table.find(brand); it != table.end()) return it->second;
    return std::nullopt;
}

std::optional<VideoFormat> VideoFormat::detect(std::span<const std::uint8_t> bytes) {
    const auto head = bytes.first(std::min<std::size_t>(bytes.size(), 1024));
    if (EBML::documentType(head) == "webm") return webm;
    // Only the major brand decides. Brand keys are ASCII, so comparing the raw bytes is the same
    // as comparing their repaired UTF-8 text.
    if (head.size() < 12) return std::nullopt;
    const auto text = [&](std::size_t offset) {
        return std::string_view(reinterpret_cast<const char*>(head.data() + offset), 4);
    };
    if (text(4) != "ftyp") return std::nullopt;
    return forBrand(text(8));
}

}  // namespace zorvane
