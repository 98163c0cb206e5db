/*
 * Reads a movie's box tree into an Asset, or hands a lossless audio file to openLosslessAudio
 * before any box parsing. For a movie, the movie header gives the timescale, the creation and
 * modification times and the duration. Each trak child becomes a Track, in box order, built from
 * its tkhd, mdia, tref and edts boxes and its sample tables. The movie's udta and meta boxes are
 * stored as raw bytes and parsed only on the first metadata() call. Lookups by media type, ID,
 * alternate group and chapter reference scan tracks_ linearly. Chapter titles are read from the
 * file on each chapterMetadataGroups call.
 */
#include "engine/media/asset.h"

#include <algorithm>
#include <cmath>

#include "engine/common/utf8.h"
#include "engine/formats/audio/lossless_audio.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/media/box_bytes.h"
#include "engine/media/reader.h"
#include "platform/fs/regular_file.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using ISOBaseMedia::Atom;
using platform::media::MediaError;

// Parses the payload as a run of child atoms. A parser Failure is reported through
// malformedMovie(), so any damage below the movie box surfaces as the same error.
std::vector<Atom> children(std::span<const std::uint8_t> payload) {
    try {
        return ISOBaseMedia::parseAtoms(payload);
    } catch (const ISOBaseMedia::Failure&) {
        malformedMovie();
    }
}

// Returns the first atom of the type in payload order, or null when there is none. Later
// duplicates are never seen, and callers test optional boxes such as elng, tref and edts before
// using them.
const Atom* child(const std::vector<Atom>& atoms, std::string_view type) {
    for (const auto& atom : atoms) {
        if (atom.type == type) return &atom;
    }
    return nullptr;
}

// Like child, but a missing box goes to malformedMovie(). Used for boxes every track needs: tkhd,
// mdia, mdhd, hdlr, minf, stbl and stsd.
const Atom& required(const std::vector<Atom>& atoms, std::string_view type) {
    const auto* atom = child(atoms, type);
    if (atom == nullptr) malformedMovie();
    return *atom;
}

// Signed 16.16 fixed point: the bits are read as int32 and divided by 65536. For example,
// 0x00010000 gives 1.0 and 0xFFFF0000 gives -1.0.
double fixed16(std::uint32_t value) {
    return static_cast<std::int32_t>(value) / 65536.0;
}

struct TrackHeader {
    std::uint32_t trackID = 0;
    std::uint64_t duration = 0;
    std::uint16_t alternateGroup = 0;
    float volume = 0;
    bool enabled = false;
    AffineTransform transform;
    VideoSize size;
};

// Reads tkhd strictly in field order. Every skip keeps the cursor aligned, so a wrong width or
// skip shifts every field after it.
TrackHeader readTrackHeader(const Atom& tkhd) {
    BoxBytes box(tkhd.payload);
    const auto version = box.u8();
    const auto flags = box.read(3);
    // Version 1 widens the two times and the duration to 64 bits; any other version reads 32-bit
    // ones.
    const std::size_t timeWidth = version == 1 ? 8 : 4;
    TrackHeader header;
    header.enabled = (flags & 1) != 0;
    // Skips the creation and modification times.
    box.skip(2 * timeWidth);
    header.trackID = box.u32();
    box.skip(4);
    header.duration = box.read(timeWidth);
    // Skips 8 reserved bytes and the 2-byte layer, which is not kept.
    box.skip(8 + 2);
    header.alternateGroup = box.u16();
    // Signed 8.8 volume: 0x0100 gives 1.0 and 0xFF00 gives -1.0.
    header.volume = static_cast<float>(static_cast<std::int16_t>(box.u16()) / 256.0);
    box.skip(2);
    std::uint32_t matrix[9];
    for (auto& value : matrix) value = box.u32();
    // Only matrix entries 0, 1, 3, 4, 6 and 7 are kept; entries 2, 5 and 8 are read only to
    // advance the cursor.
    header.transform = {fixed16(matrix[0]), fixed16(matrix[1]), fixed16(matrix[3]),
                        fixed16(matrix[4]), fixed16(matrix[6]), fixed16(matrix[7])};
    // Width and height are unsigned 16.16.
    header.size = {box.u32() / 65536.0, box.u32() / 65536.0};
    return header;
}

struct MediaHeaderFields {
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
    std::optional<std::string> language;
};

// Uses the same version-dependent width as tkhd for the two skipped times and for the duration;
// the flags are skipped unread.
MediaHeaderFields readMediaHeaderFields(const Atom& mdhd) {
    BoxBytes box(mdhd.payload);
    const auto version = box.u8();
    box.skip(3);
    const std::size_t timeWidth = version == 1 ? 8 : 4;
    box.skip(2 * timeWidth);
    MediaHeaderFields fields;
    fields.timescale = box.u32();
    fields.duration = box.read(timeWidth);
    // The top bit is dropped, and the low 15 bits hold three 5-bit letters, each stored minus
    // 0x60. For "eng", e=5, n=14 and g=7 pack to 5<<10 | 14<<5 | 7 = 0x15C7.
    const auto packed = box.u16() & 0x7FFF;
    // Below 0x400 is an old Macintosh code or nothing: no ISO language.
    if (packed >= 0x400) {
        std::string code;
        // Shifts of 10, 5 and 0 take the first, second and third letter.
        for (int shift = 10; shift >= 0; shift -= 5)
            code.push_back(static_cast<char>(((packed >> shift) & 0x1F) + 0x60));
        fields.language = code;
    }
    // A zero timescale is rejected because readTrack divides the duration by it to get seconds.
    if (fields.timescale == 0) malformedMovie();
    return fields;
}

std::vector<Edit> readEdits(const Atom& elst) {
    BoxBytes box(elst.payload);
    const auto version = box.u8();
    box.skip(3);
    const std::size_t width = version == 1 ? 8 : 4;
    const auto count = box.u32();
    // Checks the count against the bytes left before allocating. Each entry takes 2*width+4 bytes
    // (12 in version 0, 20 in version 1), so a 120-byte remainder allows at most 10 version-0
    // entries. A larger count is refused instead of being read past the payload.
    if (count > box.remaining() / (2 * width + 4)) malformedMovie();
    std::vector<Edit> edits;
    for (std::uint32_t i = 0; i < count; ++i) {
        Edit edit;
        edit.segmentDuration = box.read(width);
        const auto mediaTime = box.read(width);
        // A version-0 media time is sign-extended, so 0xFFFFFFFF becomes -1, the empty-edit value
        // readTrack tests for.
        edit.mediaTime = width == 8 ? static_cast<std::int64_t>(mediaTime)
                                    : static_cast<std::int64_t>(static_cast<std::int32_t>(mediaTime));
        edit.rate = static_cast<std::int32_t>(box.u32());
        edits.push_back(edit);
    }
    return edits;
}

// Builds a time only when the timescale is nonzero and fits int32 and the value fits int64.
// Anything else becomes an invalid time rather than a wrapped one; for example, timescale
// 0x80000000 gives invalid.
MediaTime mediaTime(std::uint64_t value, std::uint32_t timescale) {
    if (timescale == 0 || timescale > static_cast<std::uint32_t>(INT32_MAX) ||
        value > static_cast<std::uint64_t>(INT64_MAX)) {
        return MediaTime::invalid();
    }
    return MediaTime(static_cast<std::int64_t>(value), static_cast<std::int32_t>(timescale));
}

// Builds one Track from a trak box, reading the headers, language, handler type, references,
// edits, metadata, sample descriptions and sample table in that order. It then derives the rates
// and the time range. The url is stored in the track's shared state so the samples can be read
// later.
Track readTrack(const Atom& trak, std::uint32_t movieTimescale, const std::filesystem::path& url) {
    const auto boxes = children(trak.payload);
    const auto header = readTrackHeader(required(boxes, "tkhd"));
    const auto mdia = children(required(boxes, "mdia").payload);
    const auto mediaHeader = readMediaHeaderFields(required(mdia, "mdhd"));
    Track track;
    track.trackID = header.trackID;
    track.isEnabled = header.enabled;
    track.alternateGroup = header.alternateGroup;
    track.preferredVolume = header.volume;
    track.preferredTransform = header.transform;
    track.naturalSize = header.size;
    track.movieTimescale = movieTimescale;
    // Clamped because naturalTimeScale is signed while mdhd allows values up to 2^32-1.
    track.naturalTimeScale =
        static_cast<std::int32_t>(std::min<std::uint32_t>(mediaHeader.timescale, INT32_MAX));
    track.mediaDuration = mediaHeader.duration;
    track.languageCode = mediaHeader.language;
    // The elng payload starts with 4 bytes of version and flags, so a payload of 4 bytes or fewer
    // carries no tag.
    if (const auto* elng = child(mdia, "elng"); elng != nullptr && elng->payload.size() > 4) {
        std::string tag(elng->payload.begin() + 4, elng->payload.end());
        // Cuts at the first NUL; with no NUL, the whole remainder is kept.
        tag = tag.substr(0, tag.find('\0'));
        // An empty or non-UTF-8 tag is dropped, which leaves chapterLocale to fall back on
        // languageCode.
        if (!tag.empty() &&
            isValidUTF8(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()))) {
            track.extendedLanguageTag = tag;
        }
    }
    {
        BoxBytes hdlr(required(mdia, "hdlr").payload);
        // Skips the version, the flags and the 4 bytes before the handler type.
        hdlr.skip(8);
        track.mediaType = hdlr.fourCC();
    }
    // Each tref child is one reference type, such as "chap", followed by 32-bit track IDs. A
    // remainder shorter than 4 bytes is ignored.
    if (const auto* tref = child(boxes, "tref")) {
        for (const auto& reference : children(tref->payload)) {
            BoxBytes ids(reference.payload);
            std::vector<std::uint32_t> trackIDs;
            while (ids.remaining() >= 4) trackIDs.push_back(ids.u32());
            track.associations.emplace_back(reference.type, std::move(trackIDs));
        }
    }
    if (const auto* edts = child(boxes, "edts")) {
        const auto edits = children(edts->payload);
        // Only elst is read from edts; without it, edits stays empty.
        if (const auto* elst = child(edits, "elst")) track.edits = readEdits(*elst);
    }
    track.metadata = readMetadataItems(trak.payload);
    const auto minf = children(required(mdia, "minf").payload);
    const auto stbl = children(required(minf, "stbl").payload);
    track.shared_->file = url;
    track.shared_->descriptions = readSampleDescriptions(track.mediaType, required(stbl, "stsd").payload);
    track.samples = SampleTable::read(stbl);

    // Works in media seconds. For example, duration 90000 at timescale 30000 is 3 s, so 90 samples
    // give 30 fps and 1,500,000 bytes give 4,000,000 bits per second.
    const double mediaSeconds = static_cast<double>(mediaHeader.duration) / mediaHeader.timescale;
    // Zero-length media leaves both rates unset rather than dividing by zero.
    if (mediaSeconds > 0) {
        track.nominalFrameRate = static_cast<float>(track.samples.sampleCount / mediaSeconds);
        track.estimatedDataRate =
            static_cast<float>(static_cast<double>(track.samples.totalSize()) * 8 / mediaSeconds);
    }
    // A leading empty edit (media time -1) delays the track, and its segment duration becomes the
    // start. For example, an empty edit of 600 at movie timescale 600 starts the track at 1 s.
    std::uint64_t start = 0;
    if (!track.edits.empty() && track.edits.front().mediaTime == -1)
        start = track.edits.front().segmentDuration;
    // Both the start and the tkhd duration are in the movie timescale.
    track.timeRange = {mediaTime(start, movieTimescale), mediaTime(header.duration, movieTimescale)};
    return track;
}

}  // namespace

Asset Asset::open(const std::filesystem::path& url) {
    // A file recognised as lossless audio never reaches the ISO parser. AIFF and AIFC share the
    // AIFF demuxer.
    if (const auto container = AudioExport::losslessAudioContainer(url)) {
        using platform::media::AudioContainer;
        switch (*container) {
            case AudioExport::LosslessContainer::flac:
                return openLosslessAudio(url, AudioContainer::flac);
            case AudioExport::LosslessContainer::wave:
                return openLosslessAudio(url, AudioContainer::wave);
            case AudioExport::LosslessContainer::aiff:
            case AudioExport::LosslessContainer::aifc:
                return openLosslessAudio(url, AudioContainer::aiff);
        }
    }
    ISOBaseMedia::Movie movie;
    try {
        movie = ISOBaseMedia::readMovie(url);
    } catch (const ISOBaseMedia::Failure& failure) {
        // Only a missing movie gets its own message; every other parser failure reads as
        // malformed.
        throw MediaError(failure.kind() == ISOBaseMedia::Failure::Case::missingMovie ? "no movie in the file"
                                                                                     : "malformed movie");
    }
    Asset asset;
    asset.url_ = url;
    try {
        const auto boxes = children(movie.atom.payload);
        const auto header = ISOBaseMedia::readMediaHeader(required(boxes, "mvhd").payload);
        asset.timescale_ = header.timescale;
        {
            // Reads mvhd again from its start because the times come right after the version and
            // flags. The version byte sets whether they are 4 or 8 bytes wide.
            BoxBytes times(required(boxes, "mvhd").payload);
            const std::size_t width = times.u8() == 1 ? 8 : 4;
            times.skip(3);
            asset.creationTime_ = times.read(width);
            asset.modificationTime_ = times.read(width);
        }
        asset.movieBeforeMedia_ = movie.beforeMedia;
        // The duration is in the movie timescale and is invalid when out of range.
        asset.duration_ = mediaTime(header.duration, header.timescale);
        for (const auto& box : boxes) {
            // Tracks keep box order, so lookups by a duplicated ID find the first one.
            if (box.type == "trak") asset.tracks_.push_back(readTrack(box, header.timescale, url));
        }
        for (const auto& box : boxes) {
            if (box.type != "udta" && box.type != "meta") continue;
            // Each box is copied with its header, back to back, so metadata() can parse the
            // concatenation later.
            const auto bytes = box.encoded();
            asset.metadata_->boxes.insert(asset.metadata_->boxes.end(), bytes.begin(), bytes.end());
        }
    } catch (const WebMFailure&) {
        malformedMovie();
    }
    return asset;
}

// The first caller parses under the mutex; later callers get the cached items or a fresh
// MediaError carrying the cached message. metadata_ is a shared_ptr, so copies of an Asset share
// one cache.
const std::vector<MetadataItem>& Asset::metadata() const {
    auto& metadata = *metadata_;
    const std::lock_guard lock(metadata.lock);
    if (!metadata.read) {
        // Marked as read before parsing, so a failure is cached and never retried.
        metadata.read = true;
        try {
            metadata.items = readMetadataItems(metadata.boxes);
        } catch (const MediaError& error) {
            metadata.items.clear();
            metadata.error = error.what();
        }
        // Frees the raw bytes whether or not parsing succeeded.
        metadata.boxes = {};
    }
    if (metadata.error) throw MediaError(*metadata.error);
    return metadata.items;
}

// The returned pointers point into tracks_ and stay valid as long as the asset does.
std::vector<const Track*> Asset::tracks(std::string_view mediaType) const {
    std::vector<const Track*> found;
    for (const auto& track : tracks_) {
        if (track.mediaType == mediaType) found.push_back(&track);
    }
    return found;
}

const Track* Asset::track(std::uint32_t trackID) const {
    for (const auto& track : tracks_) {
        if (track.trackID == trackID) return &track;
    }
    return nullptr;
}

// groups[i] is the group number of members[i]. Group 0 means no group and is skipped. Tracks
// (1,g1), (2,g0), (3,g1), (4,g2) give [[1,3],[4]].
std::vector<std::vector<std::uint32_t>> Asset::trackGroups() const {
    std::vector<std::uint16_t> groups;
    std::vector<std::vector<std::uint32_t>> members;
    for (const auto& track : tracks_) {
        if (track.alternateGroup == 0) continue;
        const auto at = std::find(groups.begin(), groups.end(), track.alternateGroup);
        if (at == groups.end()) {
            groups.push_back(track.alternateGroup);
            members.push_back({track.trackID});
        } else {
            members[static_cast<std::size_t>(at - groups.begin())].push_back(track.trackID);
        }
    }
    return members;
}

bool Asset::hasProtectedContent() const {
    return std::any_of(tracks_.begin(), tracks_.end(),
                       [](const Track& track) { return track.isProtected(); });
}

std::string chapterLocale(const Track& track) {
    if (track.extendedLanguageTag) return *track.extendedLanguageTag;
    return track.languageCode.value_or("und");
}

// Follows the "chap" references of every track. Targets that are missing or not "text" or "sbtl"
// are skipped, and repeats are dropped, so the order is that of first reference.
std::vector<const Track*> Asset::chapterTracks() const {
    std::vector<const Track*> found;
    for (const auto& track : tracks_) {
        for (const auto& [type, ids] : track.associations) {
            if (type != "chap") continue;
            for (const auto id : ids) {
                const auto* target = this->track(id);
                if (target != nullptr && (target->mediaType == "text" || target->mediaType == "sbtl") &&
                    std::find(found.begin(), found.end(), target) == found.end()) {
                    found.push_back(target);
                }
            }
        }
    }
    return found;
}

std::vector<std::string> Asset::availableChapterLocales() const {
    std::vector<std::string> locales;
    for (const auto* track : chapterTracks()) {
        auto locale = chapterLocale(*track);
        if (std::find(locales.begin(), locales.end(), locale) == locales.end())
            locales.push_back(std::move(locale));
    }
    return locales;
}

// Opens the file once per call and walks each chapter track of the locale sample by sample.
std::vector<TimedMetadataGroup> Asset::chapterMetadataGroups(std::string_view locale) const {
    std::vector<TimedMetadataGroup> groups;
    const auto file = platform::fs::openRegularFile(url_);
    for (const auto* track : chapterTracks()) {
        if (chapterLocale(*track) != locale) continue;
        SampleCursor cursor(track->samples, track->storedFormatDescriptions().size());
        while (const auto location = cursor.next()) {
            // The limit counts groups across all matching tracks and is checked before each
            // sample, so at most maximumChapterCount groups are built.
            if (groups.size() >= maximumChapterCount) throw MediaError("too many chapters");
            // A chapter sample: a 16-bit length and the title.
            std::vector<std::uint8_t> bytes(std::min<std::uint32_t>(location->size, 2 + 65535));
            if (platform::fs::readUpToAt(file.get(), bytes.data(), bytes.size(), location->offset) !=
                bytes.size()) {
                throw MediaError("a chapter lies outside the file");
            }
            BoxBytes sample(bytes);
            const auto length = sample.u16();
            // A stated length past the bytes read is clamped, so the title is whatever is present.
            const auto text = sample.take(std::min<std::size_t>(length, sample.remaining()));
            MetadataItem title;
            title.keySpace = "chap";
            title.key = "title";
            title.identifier = "chap/title";
            // Non-UTF-8 titles are kept as raw bytes instead of being lost.
            if (isValidUTF8(text)) {
                title.value = std::string(text.begin(), text.end());
            } else {
                title.value = std::vector<std::uint8_t>(text.begin(), text.end());
            }
            // Start and duration are in the chapter track's own media timescale.
            const auto scale = static_cast<std::uint32_t>(track->naturalTimeScale);
            groups.push_back({mediaTime(static_cast<std::uint64_t>(location->decodeTime), scale),
                              mediaTime(location->duration, scale),
                              {std::move(title)}});
        }
    }
    return groups;
}

}  // namespace zorvane::media
