#pragma once

// A movie file read through its boxes: its duration, tracks, metadata, alternate groups and
// chapters. Opening reads the movie box only; media bytes are read by the reader. A FLAC, WAVE or
// AIFF file opens as one audio track, its tags as the metadata items an M4A file stores.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/video/media_time.h"
#include "engine/media/metadata_item.h"
#include "engine/media/track.h"
#include "platform/media/audio_demuxer.h"

namespace zorvane::media {

struct TimedMetadataGroup {
    MediaTime start;
    MediaTime duration;
    std::vector<MetadataItem> items;
};

class Asset {
public:
    // The most chapters one chapter track gives.
    static constexpr std::size_t maximumChapterCount = 10'000;

    // Throws MediaError for a file without one well-formed movie (a non-ISO file included) and for
    // a lossless audio file its demuxer refuses, the file's open and read errors, and Cancelled.
    static Asset open(const std::filesystem::path& url);

    const std::filesystem::path& url() const { return url_; }
    MediaTime duration() const { return duration_; }
    std::uint32_t movieTimescale() const { return timescale_; }
    // The movie header's times, seconds since 1904 (0 when unstated).
    std::uint64_t creationTime() const { return creationTime_; }
    std::uint64_t modificationTime() const { return modificationTime_; }
    // The movie box comes before the media (fast start).
    bool movieBeforeMedia() const { return movieBeforeMedia_; }
    const std::vector<Track>& tracks() const { return tracks_; }
    std::vector<const Track*> tracks(std::string_view mediaType) const;
    const Track* track(std::uint32_t trackID) const;
    // The movie's metadata items, read on first call, so that a damaged metadata box fails only
    // those who need it. Throws MediaError when they cannot be read.
    const std::vector<MetadataItem>& metadata() const;
    // Track IDs of each alternate group, groups in order of first appearance.
    std::vector<std::vector<std::uint32_t>> trackGroups() const;
    bool hasProtectedContent() const;
    // The container a lossless audio file is demuxed from; none for a movie.
    const std::optional<platform::media::AudioContainer>& audioContainer() const { return audioContainer_; }

    // The locales of the chapter tracks, in track order without repeats.
    std::vector<std::string> availableChapterLocales() const;
    // One group per chapter sample of the chapter tracks of the locale, each holding the title.
    // Throws MediaError and the file's read errors.
    std::vector<TimedMetadataGroup> chapterMetadataGroups(std::string_view locale) const;

private:
    std::filesystem::path url_;
    MediaTime duration_;
    std::uint32_t timescale_ = 0;
    std::uint64_t creationTime_ = 0;
    std::uint64_t modificationTime_ = 0;
    bool movieBeforeMedia_ = false;
    std::vector<Track> tracks_;
    struct Metadata {
        std::mutex lock;
        bool read = false;
        std::vector<std::uint8_t> boxes;  // the movie's udta and meta boxes until read
        std::vector<MetadataItem> items;
        std::optional<std::string> error;
    };
    std::shared_ptr<Metadata> metadata_ = std::make_shared<Metadata>();
    std::optional<platform::media::AudioContainer> audioContainer_;

    static Asset openLosslessAudio(const std::filesystem::path& url,
                                   platform::media::AudioContainer container);
    std::vector<const Track*> chapterTracks() const;
};

// The locale a chapter track's language gives: its extended tag, else its language code, else "und".
std::string chapterLocale(const Track& track);

}  // namespace zorvane::media
