// A FLAC, WAVE or AIFF file as an asset of one audio track. Its common tags become the iTunes
// items an M4A stores, so a writer puts them into a copy as it puts an M4A's.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "engine/common/utf8.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/media/asset.h"
#include "platform/fs/regular_file.h"
#include "platform/media/media_error.h"
#include "platform/runtime/task_context.h"

namespace zorvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Tags = std::vector<std::pair<std::string, std::string>>;
using platform::media::AudioStreamFormat;

void putU32(Bytes& out, std::uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

FormatDescription describe(const AudioStreamFormat& format) {
    FormatDescription description;
    description.mediaType = "soun";
    description.sampleRate = format.sampleRate;
    description.channels = format.channels;
    description.bitsPerChannel = format.bitsPerChannel;
    if (format.flac) {
        // As an MP4 FLAC entry carries it: a dfLa box holding the STREAMINFO block.
        description.entryType = "fLaC";
        Bytes dfLa{0, 0, 0, 0};
        putU32(dfLa, 0x80000000u | format.flacStreamInfo.size());
        dfLa.insert(dfLa.end(), format.flacStreamInfo.begin(), format.flacStreamInfo.end());
        description.atoms.emplace_back("dfLa", std::move(dfLa));
    } else {
        description.entryType = "lpcm";
        description.pcmFloat = format.pcmFloat;
        description.pcmBigEndian = format.pcmBigEndian;
        description.pcmSigned = format.pcmSigned;
    }
    description.mediaSubType = fourCharCode(description.entryType);
    return description;
}

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// The first value of any of the names, compared without case.
const std::string* tagValue(const Tags& tags, std::initializer_list<std::string_view> names) {
    for (const auto& [key, value] : tags) {
        const auto lower = lowerCase(key);
        if (std::find(names.begin(), names.end(), lower) != names.end()) return &value;
    }
    return nullptr;
}

// An ilst entry: the key's box holding one data box of the type indicator, locale 0 and the value.
std::optional<MetadataItem> itunesItem(std::string_view key, std::uint32_t typeIndicator,
                                       std::span<const std::uint8_t> value) {
    if (value.size() > UINT32_MAX - 24) return std::nullopt;
    Bytes box;
    box.reserve(value.size() + 24);
    putU32(box, value.size() + 24);
    box.insert(box.end(), key.begin(), key.end());
    putU32(box, value.size() + 16);
    box.insert(box.end(), {'d', 'a', 't', 'a'});
    putU32(box, typeIndicator);
    putU32(box, 0);
    box.insert(box.end(), value.begin(), value.end());
    MetadataItem item;
    item.keySpace = "itsk";
    const auto text = latin1Text(key);
    item.key = text;
    item.identifier = "itsk/" + text;
    item.dataType = typeIndicator;
    if (typeIndicator == 1) {
        item.value = std::string(value.begin(), value.end());
    } else {
        item.value = Bytes(value.begin(), value.end());
    }
    item.box = std::move(box);
    return item;
}

// A leading number of a "3" or "3/12" value, when it fits 16 bits.
std::optional<std::uint16_t> leadingNumber(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// A track or disc number with its total (from "n/total", else from a separate total tag), in the
// eight bytes M4A files store for both.
std::optional<MetadataItem> numberItem(const Tags& tags, std::string_view key, std::string_view name,
                                       std::initializer_list<std::string_view> totalNames) {
    const auto* value = tagValue(tags, {name});
    if (value == nullptr) return std::nullopt;
    const auto number = leadingNumber(*value);
    if (!number) return std::nullopt;
    std::optional<std::uint16_t> total;
    if (const auto slash = value->find('/'); slash != std::string::npos) {
        total = leadingNumber(std::string_view(*value).substr(slash + 1));
    } else if (const auto* separate = tagValue(tags, totalNames)) {
        total = leadingNumber(*separate);
    }
    const std::uint16_t count = total.value_or(0);
    Bytes payload{0,
                  0,
                  static_cast<std::uint8_t>(*number >> 8),
                  static_cast<std::uint8_t>(*number),
                  static_cast<std::uint8_t>(count >> 8),
                  static_cast<std::uint8_t>(count),
                  0,
                  0};
    return itunesItem(key, 0, payload);
}

std::vector<MetadataItem> itunesItems(const Tags& tags,
                                      const std::vector<platform::media::AttachedPicture>& pictures) {
    // "\251" is the Latin-1 "©" of the keys as stored.
    static constexpr std::pair<std::string_view, std::string_view> textKeys[] = {
        {"title", "\251nam"},    {"artist", "\251ART"}, {"album", "\251alb"}, {"album_artist", "aART"},
        {"composer", "\251wrt"}, {"genre", "\251gen"},  {"date", "\251day"},  {"comment", "\251cmt"},
    };
    std::vector<MetadataItem> items;
    for (const auto& [name, key] : textKeys) {
        const auto* value = tagValue(tags, {name});
        if (value == nullptr || value->empty()) continue;
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
        if (!isValidUTF8(bytes)) continue;
        if (auto item = itunesItem(key, 1, bytes)) items.push_back(std::move(*item));
    }
    if (auto item = numberItem(tags, "trkn", "track", {"tracktotal", "totaltracks"}))
        items.push_back(std::move(*item));
    if (auto item = numberItem(tags, "disk", "disc", {"disctotal", "totaldiscs"}))
        items.push_back(std::move(*item));
    // Every cover, one value each: the writer puts them back into one entry.
    for (const auto& picture : pictures) {
        // The cover's type indicator: JPEG 13, PNG 14, BMP 27; other pictures have none.
        const std::uint32_t type = picture.codec == "mjpeg" ? 13
                                   : picture.codec == "png" ? 14
                                   : picture.codec == "bmp" ? 27
                                                            : 0;
        if (type != 0) {
            if (auto item = itunesItem("covr", type, picture.data)) items.push_back(std::move(*item));
        }
    }
    return items;
}

// The frames of a stream whose header does not state them: what its packets hold.
std::int64_t countFrames(platform::media::AudioDemuxer& demuxer) {
    std::int64_t frames = 0;
    while (const auto packet = demuxer.nextPacket()) {
        platform::checkCancellation();
        frames += packet->duration;
    }
    return frames;
}

}  // namespace

Asset Asset::openLosslessAudio(const std::filesystem::path& url, platform::media::AudioContainer container) {
    const auto file = platform::fs::openRegularFile(url);
    platform::media::AudioDemuxer demuxer(file.get(), container);
    const auto& format = demuxer.format();
    const auto rate = format.sampleRate;
    const auto frames = demuxer.statedFrameCount() ? *demuxer.statedFrameCount() : countFrames(demuxer);

    Asset asset;
    asset.url_ = url;
    asset.audioContainer_ = container;
    asset.timescale_ = static_cast<std::uint32_t>(rate);
    asset.duration_ = MediaTime(frames, rate);
    Track track;
    track.trackID = 1;
    track.mediaType = "soun";
    track.isEnabled = true;
    track.preferredVolume = 1;
    track.naturalTimeScale = rate;
    track.movieTimescale = static_cast<std::uint32_t>(rate);
    track.mediaDuration = static_cast<std::uint64_t>(std::max<std::int64_t>(frames, 0));
    track.timeRange = {MediaTime(0, rate), asset.duration_};
    track.estimatedDataRate = static_cast<float>(format.bitRate);
    track.shared_->file = url;
    track.shared_->descriptions = {describe(format)};
    asset.tracks_.push_back(std::move(track));
    try {
        asset.metadata_->items = itunesItems(demuxer.tags(), demuxer.pictures());
    } catch (const std::exception&) {
        // Tags that cannot be read leave the file without metadata, not unreadable.
        asset.metadata_->items.clear();
    }
    asset.metadata_->read = true;
    return asset;
}

}  // namespace zorvane::media
