#include "engine/files/generation_marker.h"

#include "engine/common/raw_values.h"

namespace zorvane {
namespace {

using K = GenerationMarker::Kind;
constexpr RawValueTable<K::Value, 9> kKinds{{
    {K::office, "com.brimvaler.officeOptimization"},
    {K::officeResources, "com.brimvaler.officeResources"},
    {K::pdf, "com.brimvaler.pdfOptimization"},
    {K::audio, "com.brimvaler.audioOptimization"},
    {K::video, "com.brimvaler.videoOptimization"},
    {K::webm, "com.brimvaler.webmOptimization"},
    {K::png, "com.brimvaler.pngOptimization"},
    {K::heic, "com.brimvaler.heicOptimization"},
    {K::gif, "com.brimvaler.gifOptimization"},
}};

}  // namespace

std::string_view GenerationMarker::Kind::rawValue() const { return rawValueOf(kKinds, value); }

std::optional<GenerationMarker::Kind> GenerationMarker::Kind::fromRawValue(std::string_view raw) {
    if (auto v = caseForRawValue(kKinds, raw)) return Kind(*v);
    return std::nullopt;
}

const std::set<std::string, std::less<>>& GenerationMarker::attributeNames() {
    static const std::set<std::string, std::less<>> names = [] {
        std::set<std::string, std::less<>> set;
        for (auto kind : Kind::allCases) set.emplace(Kind(kind).rawValue());
        return set;
    }();
    return names;
}

}  // namespace zorvane
