#include "engine/video/video_validation.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "engine/common/base64.h"
#include "engine/media/asset.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video/video_disk_space.h"
#include "engine/vocabulary/media_format.h"
#include "platform/runtime/task_context.h"
#include "platform/text/canonical_form.h"

namespace zorvane {
namespace {

// Stands for the key of an item that has none.
constexpr std::string_view missingKey = "<no key>";

double seconds(const MediaTime& time) { return time.seconds(); }

// A track's position in the asset's list, counted from 0.
std::optional<std::int64_t> position(const media::Asset& asset, std::uint32_t trackID) {
    const auto& tracks = asset.tracks();
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (tracks[i].trackID == trackID) return static_cast<std::int64_t>(i);
    }
    return std::nullopt;
}

VideoDescriptor::TrackSemantics semantics(const media::Asset& asset, const media::Track& track) {
    VideoDescriptor::TrackSemantics entry;
    for (const auto& [type, ids] : track.associations) {
        for (const auto id : ids) {
            const auto at = position(asset, id);
            if (!at) throw VideoInspector::Failure::unreadable();
            entry.associations.push_back(type + ":" + std::to_string(*at));
        }
    }
    std::sort(entry.associations.begin(), entry.associations.end());
    entry.mediaType = track.mediaType;
    entry.language = track.languageCode;
    entry.extendedLanguage = track.extendedLanguageTag;
    entry.metadata = VideoInspector::metadataStrings(track.metadata);
    entry.volume = track.preferredVolume;
    entry.enabled = track.isEnabled;
    entry.start = seconds(track.timeRange.start);
    entry.duration = seconds(track.timeRange.duration);
    return entry;
}

std::vector<std::vector<std::int64_t>> alternateGroups(const media::Asset& asset) {
    std::vector<std::vector<std::int64_t>> groups;
    for (const auto& ids : asset.trackGroups()) {
        if (ids.size() < 2) continue;
        std::vector<std::int64_t> positions;
        for (const auto id : ids) {
            if (const auto at = position(asset, id)) positions.push_back(*at);
        }
        std::sort(positions.begin(), positions.end());
        groups.push_back(std::move(positions));
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::vector<VideoDescriptor::Chapter> chapters(const media::Asset& asset) {
    auto locales = asset.availableChapterLocales();
    std::sort(locales.begin(), locales.end());
    std::vector<VideoDescriptor::Chapter> list;
    for (const auto& locale : locales) {
        for (const auto& group : asset.chapterMetadataGroups(locale)) {
            list.push_back({locale, seconds(group.start), seconds(group.duration),
                            VideoInspector::metadataStrings(group.items)});
        }
    }
    return list;
}

bool validDimension(double value) { return std::isfinite(value) && value > 0 && value <= 65535; }

VideoDescriptor inspectMovie(const std::filesystem::path& url) {
    std::optional<media::Asset> opened;
    try {
        opened.emplace(media::Asset::open(url));
    } catch (const platform::Cancelled&) {
        throw;
    } catch (const std::exception&) {
        throw VideoInspector::Failure::unreadable();
    }
    const auto& asset = *opened;
    const auto video = asset.tracks("vide");
    const auto audio = asset.tracks("soun");
    if (video.empty()) throw VideoInspector::Failure::noVideoTrack();
    const auto& first = *video.front();
    const auto& descriptions = first.formatDescriptions();
    const auto duration = asset.duration();
    if (!validDimension(first.naturalSize.width) || !validDimension(first.naturalSize.height) ||
        !std::isfinite(first.nominalFrameRate) || first.nominalFrameRate <= 0 || !std::isfinite(duration.seconds()) ||
        duration.seconds() <= 0 || descriptions.empty()) {
        throw VideoInspector::Failure::unreadable();
    }
    const auto& description = descriptions.front();
    VideoDescriptor descriptor;
    descriptor.isStereoMultiview = first.containsStereoMultiviewVideo();
    for (const auto& track : asset.tracks()) descriptor.trackSemantics.push_back(semantics(asset, track));
    descriptor.trackGroups = alternateGroups(asset);
    descriptor.chapters = chapters(asset);
    descriptor.duration = duration;
    descriptor.naturalSize = first.naturalSize;
    const auto [codedWidth, codedHeight] = description.pictureSize();
    descriptor.codedSize = {static_cast<double>(codedWidth), static_cast<double>(codedHeight)};
    descriptor.pixelAspect = description.pixelAspect();
    if (asset.creationTime() != 0) descriptor.creationTime = asset.creationTime();
    descriptor.transform = first.preferredTransform;
    descriptor.videoTracks = static_cast<std::int64_t>(video.size());
    descriptor.audioTracks = static_cast<std::int64_t>(audio.size());
    descriptor.otherTracks = static_cast<std::int64_t>(asset.tracks().size() - video.size() - audio.size());
    descriptor.frameRate = first.nominalFrameRate;
    descriptor.isHighDynamicRange = first.containsHDRVideo() || VideoInspector::isHighDynamicRange(description);
    descriptor.isDolbyVision = VideoInspector::isDolbyVision(description);
    descriptor.colorPrimaries = description.colorPrimaries;
    descriptor.transferFunction = description.transferFunction;
    descriptor.ycbcrMatrix = description.ycbcrMatrix;
    descriptor.codec = description.mediaSubType;
    descriptor.metadata = VideoInspector::metadataStrings(asset.metadata());
    return descriptor;
}

}  // namespace

VideoDescriptor VideoInspector::inspect(const std::filesystem::path& url) {
    const auto format = MediaFormat::detect(url);
    const auto native = [&url](auto describe) {
        return VideoDiskSpace::shared()->withReservation(url, url, 0, [&] { return describe(url); });
    };
    if (format && format->videoFormat() == VideoFormat::webm) return native(&WebMDocument::signature);
    if (MP4PacketDocument::hasVP9OrAV1Video(url)) return native(&MP4PacketDocument::signature);
    return inspectMovie(url);
}

std::vector<std::string> VideoInspector::metadataStrings(const std::vector<media::MetadataItem>& items) {
    std::vector<std::pair<std::string, std::string>> keyed;  // canonical form, text
    keyed.reserve(items.size());
    for (const auto& item : items) {
        std::string text = item.identifier.value_or("") + "|" + item.keySpace.value_or("") + "|" +
                           (item.key ? *item.key : std::string(missingKey)) + "|" +
                           item.extendedLanguageTag.value_or("") + "|";
        if (const auto* value = std::get_if<std::string>(&item.value)) text += *value;
        if (const auto* data = std::get_if<std::vector<std::uint8_t>>(&item.value)) text += base64(*data);
        keyed.emplace_back(platform::text::canonicalComposition(text), std::move(text));
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> strings;
    strings.reserve(keyed.size());
    for (auto& [key, text] : keyed) strings.push_back(std::move(text));
    return strings;
}

bool VideoInspector::isDolbyVision(const media::FormatDescription& description) {
    return description.isDolbyVision();
}

bool VideoInspector::isHighDynamicRange(const media::FormatDescription& description) {
    return description.isHighDynamicRange();
}

}  // namespace zorvane
