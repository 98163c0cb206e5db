/*
 * Maps a video container format to and from its short text name through one four-entry table. A
 * separate table maps four-character brand codes to a format. Lookups that match nothing return an
 * empty optional instead of throwing.
 */
#include "engine/video/formats/video_format.h"

#include "engine/common/raw_values.h"

namespace zorvane {
namespace {

constexpr RawValueTable<VideoFormat::Value, 4> kRawValues{{
    {VideoFormat::mp4, "mp4"},
    {VideoFormat::mov, "mov"},
    {VideoFormat::m4v, "m4v"},
    {VideoFormat::webm, "webm"},
}};

}  // namespace

std::string_view VideoFormat::rawValue() const { return rawValueOf(kRawValues, value); }

std::optional<VideoFormat> VideoFormat::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kRawValues, raw)) return VideoFormat(*v);
    return std::nullopt;
}

// Built once, on the first call. The transparent std::less<> lets forBrand search with a
// string_view without building a string. Brands match exactly, case included, so "qt  " needs its
// two trailing spaces.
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

}  // namespace zorvane
