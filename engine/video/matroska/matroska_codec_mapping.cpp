/*
 * Turns a Matroska track's codec and settings into what an MP4-style writer needs. H.264 and HEVC
 * video, AAC and MP3 audio and text subtitles each get a format description holding a complete
 * sample-entry box plus its child atoms. VP8, VP9 and AV1 video is routed to decoding, and Opus
 * and PCM audio to their own modes. Boxes are built big-endian with put and box, and AAC and MP3
 * configuration is nested MPEG-4 descriptors made by mpeg4Descriptor. Layouts the writer cannot
 * describe throw unsupportedVariant, and frameDuration gives an audio frame's length in
 * nanoseconds.
 */
#include <cmath>
#include <limits>
#include <numeric>

#include "engine/video/matroska/matroska_export.h"

namespace zorvane {

namespace {

using Failure = CompressionError::ExportFailure;
using Bytes = std::vector<std::uint8_t>;

// Writes the low width bytes of value, most significant first, and drops any higher bytes:
// put(out, 0x12345, 2) appends 0x23 0x45.
void put(Bytes& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends the characters as raw bytes with no length or terminator; any length field is the
// caller's job.
void putText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// A box around a payload; a payload too large for a 32-bit size is a variant we cannot describe.
Bytes box(std::string_view type, const Bytes& payload) {
    // Comparing against the maximum minus 8 keeps payload.size() + 8 within what the 4-byte size
    // field can hold.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - 8u)
        throw Failure(Failure::unsupportedVariant);
    Bytes out;
    out.reserve(payload.size() + 8);
    // The size counts the 8-byte header too, so a 10-byte payload is written as size 18 followed
    // by the type characters.
    put(out, payload.size() + 8, 4);
    putText(out, type);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads big-endian fields forward through a span and throws unsupportedVariant rather than reading
// past its end. at_ never exceeds the span's size, so the size minus at_ cannot wrap.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t read(std::size_t width) {
        if (width > bytes_.size() - at_) throw Failure(Failure::unsupportedVariant);
        std::uint64_t value = 0;
        // Each byte shifts in below the previous ones: bytes 0x01 0x02 read with width 2 give
        // 0x0102.
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[at_++];
        return value;
    }
    void skip(std::size_t count) {
        if (count > bytes_.size() - at_) throw Failure(Failure::unsupportedVariant);
        at_ += count;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// An avcC or hvcC record of version 1 whose parameter sets lie within it.
void checkConfigurationRecord(std::span<const std::uint8_t> record, bool hevc) {
    Cursor cursor(record);
    // The first byte is the record's version, and only 1 is accepted.
    if (cursor.read(1) != 1) throw Failure(Failure::unsupportedVariant);
    if (!hevc) {
        // After four fixed bytes come two counted lists of units, each unit prefixed by a 2-byte
        // length. The first count uses only its low five bits, the second the whole byte.
        cursor.skip(4);
        for (const auto mask : {0x1Fu, 0xFFu}) {
            const auto count = cursor.read(1) & mask;
            for (std::uint64_t i = 0; i < count; ++i) cursor.skip(cursor.read(2));
        }
        return;
    }
    // The HEVC record has 21 fixed bytes before its array count. Each array then has one type
    // byte, a 2-byte unit count and length-prefixed units. Bytes after the last unit are not
    // examined.
    cursor.skip(21);
    const auto arrays = cursor.read(1);
    for (std::uint64_t a = 0; a < arrays; ++a) {
        cursor.skip(1);
        const auto units = cursor.read(2);
        for (std::uint64_t i = 0; i < units; ++i) cursor.skip(cursor.read(2));
    }
}

// Builds the avc1 or hvc1 sample entry with the codec record as its configuration child. The
// record is checked first, so a truncated one throws here. It expects codecPrivate to be present,
// which videoFormatDescription checks before calling.
media::FormatDescription visualEntry(const MatroskaExport::TrackInfo& track, std::string_view type,
                                     std::string_view configurationType) {
    const auto& record = *track.codecPrivate;
    checkConfigurationRecord(record, type == "hvc1");
    media::FormatDescription description;
    description.mediaType = "vide";
    description.entryType = std::string(type);
    // Packs the four type characters big-endian, so "avc1" becomes 0x61766331.
    description.mediaSubType = static_cast<std::uint32_t>(type[0]) << 24 |
                               static_cast<std::uint32_t>(type[1]) << 16 |
                               static_cast<std::uint32_t>(type[2]) << 8 | static_cast<std::uint32_t>(type[3]);
    description.width = static_cast<int>(track.width);
    description.height = static_cast<int>(track.height);
    // The same record bytes go both into atoms and, boxed, into the entry bytes built below.
    description.atoms.emplace_back(std::string(configurationType), record);
    Bytes payload;
    put(payload, 0, 6);
    put(payload, 1, 2);  // data reference index
    put(payload, 0, 16);
    // put keeps only the low 16 bits of width and height.
    put(payload, static_cast<std::uint64_t>(track.width), 2);
    put(payload, static_cast<std::uint64_t>(track.height), 2);
    put(payload, 0x00480000, 4);
    put(payload, 0x00480000, 4);
    put(payload, 0, 4);
    put(payload, 1, 2);  // frames per sample
    payload.insert(payload.end(), 32, 0);
    put(payload, 0x18, 2);
    put(payload, 0xFFFF, 2);
    const auto child = box(configurationType, record);
    payload.insert(payload.end(), child.begin(), child.end());
    // Aspect data is added only when pixelAspect reports non-square pixels. Like the configuration
    // record, it is recorded both in atoms and inside the entry.
    if (const auto aspect = MatroskaExport::pixelAspect(track)) {
        Bytes spacing;
        put(spacing, aspect->first, 4);
        put(spacing, aspect->second, 4);
        const auto pasp = box("pasp", spacing);
        payload.insert(payload.end(), pasp.begin(), pasp.end());
        description.atoms.emplace_back("pasp", spacing);
    }
    description.entry = box(type, payload);
    return description;
}

// Builds a tag-0x04 descriptor whose payload is the object type, a fixed byte and eleven zero
// bytes. When withSpecificInfo is set, a tag-0x05 descriptor carrying specificInfo follows.
Bytes decoderConfig(std::uint8_t objectType, std::span<const std::uint8_t> specificInfo,
                    bool withSpecificInfo) {
    Bytes config{objectType, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (withSpecificInfo) {
        const auto info = MatroskaExport::mpeg4Descriptor(0x05, specificInfo);
        config.insert(config.end(), info.begin(), info.end());
    }
    return MatroskaExport::mpeg4Descriptor(0x04, config);
}

// Wraps a decoder configuration in a tag-0x03 descriptor: three fixed bytes come before it, and a
// one-byte tag-0x06 descriptor comes after it.
Bytes elementaryStreamDescriptor(const Bytes& decoderConfiguration) {
    Bytes payload{0x00, 0x01, 0x00};
    payload.insert(payload.end(), decoderConfiguration.begin(), decoderConfiguration.end());
    const std::uint8_t sl = 0x02;
    const auto slConfig = MatroskaExport::mpeg4Descriptor(0x06, std::span(&sl, 1));
    payload.insert(payload.end(), slConfig.begin(), slConfig.end());
    return MatroskaExport::mpeg4Descriptor(0x03, payload);
}

// Builds an mp4a sample entry around an esds box holding the given descriptors. subType only sets
// mediaSubType, so AAC and MP3 share this layout.
media::FormatDescription audioEntry(const MatroskaExport::TrackInfo& track, std::uint32_t subType,
                                    const Bytes& descriptors) {
    // The channel count must fit the 2-byte field written below.
    if (track.channels > 0xFFFF) throw Failure(Failure::unsupportedVariant);
    media::FormatDescription description;
    description.mediaType = "soun";
    description.entryType = "mp4a";
    description.mediaSubType = subType;
    description.sampleRate = track.sampleRate;
    description.channels = static_cast<int>(track.channels);
    // Four zero bytes precede the descriptors. The same esds bytes are stored as an atom and also
    // boxed into the entry.
    Bytes esds{0, 0, 0, 0};
    esds.insert(esds.end(), descriptors.begin(), descriptors.end());
    description.atoms.emplace_back("esds", esds);
    Bytes payload;
    put(payload, 0, 6);
    put(payload, 1, 2);
    put(payload, 0, 8);
    put(payload, track.channels, 2);
    put(payload, 16, 2);
    put(payload, 0, 4);
    // Rates past the 16.16 field's range are left for the track's time scale to carry.
    const double rate = track.sampleRate;
    // Example: 44100 becomes 44100 << 16 = 0xAC440000, while 96000, anything below 1, and NaN all
    // write 0.
    put(payload, rate >= 1 && rate < 65536 ? static_cast<std::uint64_t>(rate) << 16 : 0, 4);
    const auto child = box("esds", esds);
    payload.insert(payload.end(), child.begin(), child.end());
    description.entry = box("mp4a", payload);
    return description;
}

// Only these three IDs count as PCM in audioMode and frameDuration; any other A_PCM ID is refused
// or gets no duration.
bool isPCM(const std::string& id) {
    return id == "A_PCM/INT/LIT" || id == "A_PCM/INT/BIG" || id == "A_PCM/FLOAT/IEEE";
}

}  // namespace

// Writes the tag, then the payload length in 7-bit groups, most significant first, with the top
// bit set on every group but the last, then the payload. Example: length 200 needs two groups and
// gives 0x81 0x48. Ten groups cover any 64-bit length.
std::vector<std::uint8_t> MatroskaExport::mpeg4Descriptor(std::uint8_t tag,
                                                          std::span<const std::uint8_t> payload) {
    Bytes out{tag};
    std::uint64_t length = payload.size();
    int groups = 1;
    while (groups < 10 && (length >> (7 * groups)) != 0) ++groups;
    for (int g = groups - 1; g >= 0; --g) {
        const auto bits = static_cast<std::uint8_t>((length >> (7 * g)) & 0x7F);
        out.push_back(g > 0 ? static_cast<std::uint8_t>(bits | 0x80) : bits);
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Object type 0x40 with the track's CodecPrivate as the specific info, unchanged.
std::vector<std::uint8_t> MatroskaExport::aacMagicCookie(std::span<const std::uint8_t> codecPrivate) {
    return elementaryStreamDescriptor(decoderConfig(0x40, codecPrivate, true));
}

// Compares displayWidth × height against displayHeight × width and reduces the pair to one pixel's
// width-to-height ratio. Example: 720×480 shown as 640×480 gives 307200:345600, which reduces to
// 8:9. Missing or oversized sizes and square pixels give no value, so callers add no aspect data.
std::optional<std::pair<std::uint32_t, std::uint32_t>> MatroskaExport::pixelAspect(const TrackInfo& track) {
    if (track.width <= 0 || track.height <= 0 || track.displayWidth <= 0 || track.displayHeight <= 0 ||
        track.displayWidth > 0xFFFFFF || track.displayHeight > 0xFFFFFF)
        return std::nullopt;
    // Display and picture sizes are each below 2^24: the products fit.
    auto horizontal =
        static_cast<std::uint64_t>(track.displayWidth) * static_cast<std::uint64_t>(track.height);
    auto vertical = static_cast<std::uint64_t>(track.displayHeight) * static_cast<std::uint64_t>(track.width);
    // Both products are positive after the checks above, so the divisor is never zero.
    const auto divisor = std::gcd(horizontal, vertical);
    horizontal /= divisor;
    vertical /= divisor;
    if (horizontal == vertical || horizontal > 0xFFFFFFFF || vertical > 0xFFFFFFFF) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(horizontal), static_cast<std::uint32_t>(vertical)};
}

// Example: 720×480 at 8:9 gives exactly 640 wide. A width that is not a multiple of 1/65536 is
// rounded to the nearest one.
VideoSize MatroskaExport::displaySize(const TrackInfo& track) {
    const auto width = static_cast<double>(track.width), height = static_cast<double>(track.height);
    const auto aspect = pixelAspect(track);
    if (!aspect) return {width, height};
    // The track header holds 16.16 fixed point: the stretched width as it will read back.
    const double stretched = width * aspect->first / aspect->second;
    return {std::round(stretched * 65536) / 65536, height};
}

// H.264 and HEVC keep their compressed samples and get a sample entry. VP8, VP9 and AV1 are marked
// for decoding with their codec kind, and any other codec ID throws.
MatroskaExport::VideoRoute MatroskaExport::videoFormatDescription(const TrackInfo& track) {
    const auto& id = track.codecID;
    VideoRoute route;
    if (id == "V_MPEG4/ISO/AVC" || id == "V_MPEGH/ISO/HEVC") {
        if (!track.codecPrivate || track.codecPrivate->empty()) throw Failure(Failure::unsupportedVariant);
        const bool hevc = id == "V_MPEGH/ISO/HEVC";
        route.description = visualEntry(track, hevc ? "hvc1" : "avc1", hevc ? "hvcC" : "avcC");
        return route;
    }
    // The route is marked for decoding before the checks below, which may still throw.
    route.kind = VideoRoute::Case::decode;
    if (id == "V_VP8") {
        if (track.alpha) throw Failure(Failure::unsupportedVariant);
        route.codecKind = BRIMVALER_CODEC_VP8;
        return route;
    }
    if (id != "V_VP9" && id != "V_AV1") throw Failure(Failure::unsupportedVariant);
    // VP9 or AV1 deeper than 8 bits, or with transfer 16 or 18, fails as highDynamicRange rather
    // than unsupportedVariant.
    if (track.bitDepth > 8 || track.transfer == 16 || track.transfer == 18)
        throw Failure(Failure::highDynamicRange);
    if (track.alpha) throw Failure(Failure::unsupportedVariant);
    route.codecKind = id == "V_VP9" ? BRIMVALER_CODEC_VP9 : BRIMVALER_CODEC_AV1;
    // An AV1 CodecPrivate of at least five bytes that starts with 0x81 is kept from its fifth byte
    // on as av1Prefix; otherwise av1Prefix is left unset.
    if (route.codecKind == BRIMVALER_CODEC_AV1 && track.codecPrivate && track.codecPrivate->size() >= 5 &&
        track.codecPrivate->front() == 0x81) {
        route.av1Prefix = Bytes(track.codecPrivate->begin() + 4, track.codecPrivate->end());
    }
    return route;
}

// AAC and MP3 get an mp4a description. Opus and PCM get their own kinds, and both are limited to
// one or two channels.
MatroskaExport::AudioMode MatroskaExport::audioMode(const TrackInfo& track) {
    const auto& id = track.codecID;
    AudioMode mode;
    if (id == "A_AAC" || id.starts_with("A_AAC/")) {
        if (!track.codecPrivate || track.codecPrivate->empty()) throw Failure(Failure::unsupportedVariant);
        mode.description = audioEntry(track, aacSubType, aacMagicCookie(*track.codecPrivate));
        return mode;
    }
    if (id == "A_MPEG/L3") {
        mode.description =
            audioEntry(track, mp3SubType, elementaryStreamDescriptor(decoderConfig(0x6B, {}, false)));
        return mode;
    }
    if (id == "A_OPUS") {
        if (track.channels != 1 && track.channels != 2) throw Failure(Failure::unsupportedVariant);
        mode.kind = AudioMode::Case::opus;
        mode.channels = track.channels;
        return mode;
    }
    if (!isPCM(id)) throw Failure(Failure::unsupportedVariant);
    // An absent or zero bit depth counts as 16.
    const std::uint32_t bits = track.audioBitDepth == 0 ? 16 : track.audioBitDepth;
    const bool isFloat = id == "A_PCM/FLOAT/IEEE";
    // Example: 24-bit stereo integer passes, but 24-bit float fails. A sample rate of 0 or NaN
    // fails the > 0 test.
    if ((track.channels != 1 && track.channels != 2) || !(track.sampleRate > 0) ||
        (bits != 16 && bits != 24 && bits != 32) || (isFloat && bits != 32)) {
        throw Failure(Failure::unsupportedVariant);
    }
    mode.kind = AudioMode::Case::pcm;
    auto& asbd = mode.asbd;
    asbd.sampleRate = track.sampleRate;
    asbd.formatID = formatLinearPCM;
    // Only A_PCM/INT/BIG is flagged big-endian; float is never flagged big-endian.
    asbd.formatFlags = isFloat                 ? formatFloat | formatPacked
                       : id == "A_PCM/INT/BIG" ? formatSignedInteger | formatPacked | formatBigEndian
                                               : formatSignedInteger | formatPacked;
    // Example: two channels of 24 bits give 6 bytes per frame and per packet, with one frame per
    // packet.
    asbd.bytesPerFrame = asbd.bytesPerPacket = track.channels * bits / 8;
    asbd.framesPerPacket = 1;
    asbd.channelsPerFrame = track.channels;
    asbd.bitsPerChannel = bits;
    return mode;
}

// Returns one frame's duration in nanoseconds. It returns 0 for an empty frame, an unknown codec,
// a sample rate below 1 or NaN, or a result of 1e15 ns or more.
std::int64_t MatroskaExport::frameDuration(const TrackInfo& track, std::span<const std::uint8_t> frame) {
    const auto& id = track.codecID;
    if (frame.empty()) return 0;
    if (id == "A_OPUS") {
        // Opus counts at 48 kHz whatever rate the track states.
        static constexpr std::int64_t frameMicros[32] = {
            10000, 20000, 40000, 60000, 10000, 20000, 40000, 60000, 10000, 20000, 40000,
            60000, 10000, 20000, 10000, 20000, 2500,  5000,  10000, 20000, 2500,  5000,
            10000, 20000, 2500,  5000,  10000, 20000, 2500,  5000,  10000, 20000};
        // The first byte's top five bits index the per-frame length in the table, and its low two
        // bits give the frame count. A value of 0 means one frame, 1 or 2 mean two, and 3 means
        // the count is in the second byte's low six bits.
        const auto table = frame[0];
        std::int64_t frames = (table & 3) == 0 ? 1 : (table & 3) < 3 ? 2 : 0;
        if ((table & 3) == 3) {
            if (frame.size() < 2) return 0;
            frames = frame[1] & 0x3F;
        }
        // Example: first byte 0x78 selects 20000 µs with one frame, giving 20,000,000 ns. A
        // count-3 frame with no second byte gives 0.
        return frames * frameMicros[table >> 3] * 1000;
    }
    std::int64_t samples = 0;
    if (id == "A_AAC" || id.starts_with("A_AAC/")) {
        samples = 1024;
    } else if (id == "A_MPEG/L3") {
        // MPEG-2 and 2.5 layer III frames hold half as many samples as MPEG-1 frames.
        const bool header = frame.size() >= 2 && frame[0] == 0xFF && (frame[1] & 0xE0) == 0xE0;
        // Bits 3 and 4 of the second byte must both be set for 1152 samples, and a frame without
        // the sync pattern also counts as 1152. Example: 1152 samples at 44100 Hz round to
        // 26,122,449 ns.
        samples = header && ((frame[1] >> 3) & 3) != 3 ? 576 : 1152;
    } else if (isPCM(id)) {
        const std::uint64_t bits = track.audioBitDepth == 0 ? 16 : track.audioBitDepth;
        const auto bytesPerFrame = static_cast<std::uint64_t>(track.channels) * (bits / 8);
        if (bytesPerFrame == 0) return 0;
        // Trailing bytes short of a whole frame are dropped: 17641 bytes of 16-bit stereo give
        // 4410 samples, which is 100 ms at 44100 Hz.
        samples = static_cast<std::int64_t>(frame.size() / bytesPerFrame);
    }
    if (samples == 0 || !(track.sampleRate >= 1)) return 0;
    const double nanos = static_cast<double>(samples) * 1e9 / track.sampleRate;
    return nanos < 1e15 ? static_cast<std::int64_t>(std::llround(nanos)) : 0;
}

// Gives a tx3g subtitle sample entry for the five text codec IDs, unless the track's frame
// encoding cannot be unpacked; any other track gets no value.
std::optional<media::FormatDescription> MatroskaExport::textFormatDescription(const TrackInfo& track) {
    const auto& id = track.codecID;
    const bool text = id == "S_TEXT/UTF8" || id == "S_TEXT/ASCII" || id == "S_TEXT/WEBVTT" ||
                      id == "D_WEBVTT/SUBTITLES" || id == "D_WEBVTT/CAPTIONS";
    if (!text || track.frameEncoding == FrameEncoding::unsupported) return std::nullopt;
    // White text centred at the bottom over nothing, in the default font: what players assume.
    Bytes payload;
    put(payload, 0, 6);
    put(payload, 1, 2);  // data reference index
    put(payload, 0, 4);  // display flags
    put(payload, 0x01, 1);
    put(payload, 0xFF, 1);  // centred, at the bottom
    put(payload, 0, 4);     // background
    put(payload, 0, 8);     // default text box
    put(payload, 0, 4);     // style record: from the first character to the last
    put(payload, 1, 2);     // font 1
    put(payload, 0, 1);     // plain
    put(payload, 0x10, 1);  // 16 points
    put(payload, 0xFFFFFFFF, 4);
    // The font table has one entry: font 1, named by a one-byte length of 5 followed by the five
    // characters. This matches font 1 in the style record above.
    Bytes fonts;
    put(fonts, 1, 2);
    put(fonts, 1, 2);
    put(fonts, 5, 1);
    putText(fonts, "Arial");
    const auto table = box("ftab", fonts);
    payload.insert(payload.end(), table.begin(), table.end());
    media::FormatDescription description;
    description.mediaType = "sbtl";
    description.entryType = "tx3g";
    description.mediaSubType = 0x74783367;  // 'tx3g'
    description.atoms.emplace_back("ftab", fonts);
    description.entry = box("tx3g", payload);
    return description;
}

}  // namespace zorvane
