#pragma once

// Conversion of WebM and Matroska files into MP4 copies placed beside them: the container is read
// from a private copy of the input, H.264, HEVC, AAC and MP3 are copied frame by frame, VP8, VP9 and
// AV1 are decoded by the native codec shim and re-encoded as H.264, Opus and PCM become AAC.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video-containers/ebml.h"
#include "engine/formats/video/media_time.h"
#include "engine/formats/video/video_geometry.h"
#include "engine/media/format_description.h"
#include "engine/media/reader.h"
#include "engine/media/writer.h"
#include "engine/vocabulary/compression_error.h"
#include "engine/vocabulary/compression_outcome.h"
#include "native/vpx-aom/brimvaler_codec.h"
#include "platform/media/decoder.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

class VideoDiskSpace;
class VideoInputSnapshot;

struct MatroskaExport {
    MatroskaExport() = delete;

    using ExportFailure = CompressionError::ExportFailure;

    // ---- Container reading ----

    // How a subtitle track's frames are stored, by its ContentEncodings: as they are, compressed with
    // zlib, with a header stripped from each, or otherwise (encrypted, another algorithm, a chain of
    // encodings, an unreadable entry).
    enum class FrameEncoding : std::uint8_t { none, zlib, strippedHeader, unsupported };

    struct TrackInfo {
        std::uint64_t number = 0;
        std::uint64_t kind = 0;  // 1 video, 2 audio
        std::string codecID;
        std::optional<std::vector<std::uint8_t>> codecPrivate;
        std::uint64_t defaultDuration = 0;  // nanoseconds
        std::optional<std::string> language;
        bool enabled = true;
        std::int64_t width = 0;
        std::int64_t height = 0;
        bool alpha = false;
        std::uint64_t bitDepth = 0;
        std::uint64_t transfer = 0;
        // The rest of the Colour element: ISO/IEC 23091-2 code points, 2 unspecified; range 1 limited,
        // 2 full, anything else unspecified.
        std::uint64_t primaries = 2;
        std::uint64_t matrix = 2;
        std::uint64_t range = 0;
        // A subtitle track's ContentEncodings; any encoding on a video or audio track is refused.
        FrameEncoding frameEncoding = FrameEncoding::none;
        std::vector<std::uint8_t> strippedHeader;  // put back before each frame under strippedHeader
        // DisplayWidth and DisplayHeight in a known unit (pixels, a length or a ratio); 0 when not stated.
        std::int64_t displayWidth = 0;
        std::int64_t displayHeight = 0;
        double sampleRate = 8000;
        std::uint32_t channels = 1;
        std::uint32_t audioBitDepth = 0;
    };

    struct Packet {
        std::uint64_t trackNumber = 0;
        std::int64_t timestampNanos = 0;
        std::int64_t durationNanos = 0;
        bool keyframe = false;
        EBML::Range range;
        bool operator==(const Packet&) const = default;
    };

    struct Container {
        std::shared_ptr<const VideoInputSnapshot> snapshot;  // keeps data alive; none for the byte form
        std::span<const std::uint8_t> data;
        std::uint64_t scale = 1'000'000;
        std::optional<double> declaredDuration;  // seconds
        TrackInfo video;
        std::vector<TrackInfo> audioTracks;
        std::vector<TrackInfo> subtitleTracks;
        // DateUTC: nanoseconds from 2001-01-01T00:00:00Z.
        std::optional<std::int64_t> dateUTC;
        std::vector<EBML::Element> clusters;

        std::span<const std::uint8_t> bytes(const EBML::Range& range) const {
            return data.subspan(static_cast<std::size_t>(range.lowerBound),
                                static_cast<std::size_t>(range.count()));
        }
    };

    static constexpr std::int64_t maximumElements = 100'000;
    static constexpr std::int64_t maximumBlockSize = 0x4000000;
    static constexpr std::int64_t maximumPixels = 0x800000;

    // Reads a private copy of source. Throws ExportFailure, WebMFailure, the copy's errors and
    // Cancelled.
    static Container parseContainer(const std::filesystem::path& source);
    // The same over bytes the caller keeps alive as long as the container.
    static Container parseContainer(std::span<const std::uint8_t> data);
    // The frames of the wanted tracks, in file order.
    static std::vector<Packet> collectPackets(const std::set<std::uint64_t>& wanted,
                                              const Container& container);
    // The frames' byte ranges of a block's laced data from start to end; mode 0 none, 1 Xiph, 2 fixed,
    // 3 EBML.
    static std::vector<EBML::Range> splitLaces(int mode, std::int64_t start, std::int64_t end,
                                               const Container& container);
    // A 4- or 8-byte IEEE float payload; none for any other length.
    static std::optional<double> readFloat(std::span<const std::uint8_t> data, EBML::Range payload);

    // ---- Track codec mapping ----

    // The PCM layout of a track, in the fields an audio stream description carries.
    struct StreamDescription {
        double sampleRate = 0;
        std::uint32_t formatID = 0;
        std::uint32_t formatFlags = 0;  // 1 float, 2 big-endian, 4 signed integer, 8 packed
        std::uint32_t bytesPerPacket = 0;
        std::uint32_t framesPerPacket = 0;
        std::uint32_t bytesPerFrame = 0;
        std::uint32_t channelsPerFrame = 0;
        std::uint32_t bitsPerChannel = 0;
        bool operator==(const StreamDescription&) const = default;
    };
    static constexpr std::uint32_t formatLinearPCM = 0x6C70636D;  // 'lpcm'
    static constexpr std::uint32_t aacSubType = 0x61616320;       // 'aac '
    static constexpr std::uint32_t mp3SubType = 0x2E6D7033;       // '.mp3'
    static constexpr std::uint32_t formatFloat = 1, formatBigEndian = 2, formatSignedInteger = 4,
                                   formatPacked = 8;

    struct AudioMode {
        enum class Case : std::uint8_t { passthrough, opus, pcm };
        Case kind = Case::passthrough;
        media::FormatDescription description;  // passthrough
        std::uint32_t channels = 0;            // opus
        StreamDescription asbd;                // pcm
    };

    struct VideoRoute {
        enum class Case : std::uint8_t { passthrough, decode };
        Case kind = Case::passthrough;
        media::FormatDescription description;  // passthrough
        std::uint32_t codecKind = 0;           // decode: the shim's VP8 0, VP9 1, AV1 2
        std::optional<std::vector<std::uint8_t>> av1Prefix;
    };

    // The pixel spacing the display size implies, in lowest terms; none for square pixels, no
    // display size or one that gives no usable ratio.
    static std::optional<std::pair<std::uint32_t, std::uint32_t>> pixelAspect(const TrackInfo& track);
    // The size the track is shown at: the pixel width stretched by the pixel aspect.
    static VideoSize displaySize(const TrackInfo& track);
    // Throw ExportFailure unsupportedVariant or highDynamicRange.
    static VideoRoute videoFormatDescription(const TrackInfo& track);
    static AudioMode audioMode(const TrackInfo& track);
    // A timed-text (tx3g) entry for a plain-text or WebVTT subtitle track, the MP4 form players read;
    // none for any other subtitle (styled or bitmap, or stored in a way that cannot be unpacked),
    // which the copy leaves out.
    static std::optional<media::FormatDescription> textFormatDescription(const TrackInfo& track);
    // How long a frame of the track lasts by its own samples, in nanoseconds: an AAC frame 1024
    // samples, an MP3 frame 1152 or 576 by its header, an Opus packet by its table of contents, PCM
    // by its size; 0 when the codec does not tell.
    static std::int64_t frameDuration(const TrackInfo& track, std::span<const std::uint8_t> frame);
    // The descriptor chain of an esds box around an AudioSpecificConfig.
    static std::vector<std::uint8_t> aacMagicCookie(std::span<const std::uint8_t> codecPrivate);
    static std::vector<std::uint8_t> mpeg4Descriptor(std::uint8_t tag, std::span<const std::uint8_t> payload);

    // ---- Subtitles ----

    // A run of a cue's characters (from start up to end, counted in characters, not bytes) shown
    // bold (1), italic (2) or underlined (4), as a timed-text style record holds it.
    struct TextStyle {
        std::uint16_t start = 0;
        std::uint16_t end = 0;
        std::uint8_t face = 0;
        bool operator==(const TextStyle&) const = default;
    };
    static constexpr std::uint8_t bold = 1, italic = 2, underline = 4;
    // A cue's words without their markup, and the runs its markup styled.
    struct StyledText {
        std::vector<std::uint8_t> text;
        std::vector<TextStyle> styles;
        bool operator==(const StyledText&) const = default;
    };

    // One cue of a carried subtitle track: its times and its words as a timed-text sample holds
    // them.
    struct TextCue {
        std::int64_t timestampNanos = 0;
        std::int64_t durationNanos = 0;  // 0 when the block gives none
        std::vector<std::uint8_t> text;
        std::vector<TextStyle> styles;
    };
    struct CarriedSubtitles {
        const TrackInfo* track = nullptr;
        media::FormatDescription description;
        std::vector<TextCue> cues;
    };
    // Every subtitle track of a container: carried as timed text, or left out and named.
    struct Subtitles {
        std::vector<CarriedSubtitles> carried;
        std::vector<SubtitleTrackLeftOut> leftOut;  // in the order of the file's subtitle tracks
    };

    // What the cues of all carried tracks may hold together; a track that would pass it is left out.
    static constexpr std::size_t maximumSubtitleText = 64 * 1024 * 1024;
    // What one frame may unpack to before its WebVTT lines are dropped.
    static constexpr std::size_t maximumCueFrame = 256 * 1024;

    // The name players list a subtitle format by ("SRT", "ASS", "PGS", "VobSub"), else the codec ID
    // as stored, cut to 32 bytes.
    static std::string subtitleFormatName(const std::string& codecID);
    // A frame's text as a timed-text sample holds it: unpacked from the track's encoding, a WebVTT
    // block's identifier and settings lines dropped; none when it cannot be unpacked or its text is
    // longer than a sample may be (65,535 bytes, trailing NULs not counted).
    static std::optional<std::vector<std::uint8_t>> cueText(const TrackInfo& track,
                                                            std::span<const std::uint8_t> frame);
    // A cue's text as players of timed text show it: bold, italic and underline tags become style
    // runs; other markup (colours, classes, voices, SRT's {\an8}-style overrides) goes, its words
    // kept, as does WebVTT's ruby text; character references are decoded. SRT markup is read only
    // where it forms a known tag, as SRT writes a bare "<" too; WebVTT markup is every tag.
    static StyledText styledCue(const TrackInfo& track, std::span<const std::uint8_t> text);
    // Decides for each subtitle track of the container whether the copy carries it: plain text and
    // WebVTT are carried with every cue unpacked, unless a cue cannot be, the track shares its number
    // with a kept track, or the text of all carried tracks would pass maximumSubtitleText; anything
    // else is left out. Throws Cancelled.
    static Subtitles subtitles(const Container& container);

    // ---- Sample buffers ----

    struct SampleTiming {
        MediaTime duration;
        MediaTime presentationTime;
        MediaTime decodeTime;
    };

    static std::vector<std::int64_t> decodeTimestamps(const std::vector<Packet>& frames);
    static double estimateFrameRate(const TrackInfo& track, const std::vector<Packet>& frames);
    static media::Sample makeVideoSampleBuffer(std::span<const std::uint8_t> bytes,
                                               const media::FormatDescription& description,
                                               const SampleTiming& timing, bool keyframe);
    // The planes' rows copied into a picture of the pool, or a new one without a pool. Throws
    // cannotConvert for a missing plane or a size out of range.
    static platform::media::DecodedPicture makePixelBuffer(const brimvaler_planes& planes,
                                                           media::FramePool* pool);
    // A timed-text sample: the text's length in 16 bits and the text, trailing NULs left out, then
    // a style box ('styl') of the runs when there are any; no bytes is the empty sample that ends a
    // cue. Throws unsupportedVariant for a text over 65,535 bytes.
    static media::Sample makeTextSampleBuffer(std::span<const std::uint8_t> text,
                                              const media::FormatDescription& description,
                                              MediaTime presentationTime, MediaTime duration,
                                              std::span<const TextStyle> styles = {});
    static media::Sample makeAudioSampleBuffer(std::span<const std::uint8_t> bytes,
                                               const media::FormatDescription& description,
                                               MediaTime presentationTime);
    // The frames as interleaved float at the description's rate. Throws cannotConvert.
    static media::Sample makePCMSampleBuffer(std::span<const std::uint8_t> bytes,
                                             const StreamDescription& asbd, std::int64_t frameCount,
                                             MediaTime presentationTime);

    // ---- Opus decoding ----

    class OpusDecoder {
    public:
        static constexpr int maximumFrames = 5760;  // 120 ms at 48 kHz

        // Throws unsupportedVariant when the decoder does not open.
        explicit OpusDecoder(std::uint32_t channels);
        // Interleaved float at 48 kHz stamped with the time, or none when the packet gave no
        // frames. Throws cannotConvert.
        std::optional<media::Sample> decode(std::span<const std::uint8_t> packet, MediaTime presentationTime);
        const StreamDescription& outputDescription() const { return output_; }

    private:
        std::unique_ptr<platform::media::Decoder> decoder_;
        StreamDescription output_;
    };

    // ---- Writing ----

    struct ExpectedOutput {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::int64_t audioTrackCount = 0;
        std::int64_t subtitleTrackCount = 0;
        std::vector<SubtitleTrackLeftOut> subtitlesLeftOut;  // what the copy does not carry
        bool operator==(const ExpectedOutput&) const = default;
    };

    // Writes output from source; the file is complete when this returns. Throws ExportFailure, the
    // reading's errors and Cancelled.
    static ExpectedOutput transcode(const std::filesystem::path& source, const std::filesystem::path& output,
                                    const platform::TranscodeCancellation& cancellation,
                                    const FileCompressionProgress::ReporterRef& reporter);
    // The promise once the writer has finished: Cancelled when stopped meanwhile, cannotConvert
    // unless the file was completed.
    static ExpectedOutput resumeAfterWriting(const platform::TranscodeCancellation& cancellation,
                                             bool writerCompleted, ExpectedOutput expected);
    struct AudioCursor {
        std::vector<const Packet*> frames;
        std::size_t next = 0;
        bool finished = false;
    };
    static bool hasUnfinishedAudio(const std::vector<AudioCursor>& cursors);

    // ---- The conversion ----

    static platform::SerialQueue& queue();

    // The MP4 copy of source beside it, or why not. Never throws.
    static CompressionOutcome exportToMP4(const std::filesystem::path& source);
    static CompressionOutcome exportToMP4(const std::filesystem::path& source, VideoDiskSpace& book);
    // Runs the transcode on the queue; a stop of the task reaches it through its stop flag.
    static ExpectedOutput convert(const std::filesystem::path& source, const std::filesystem::path& output);
    // Throws cannotConvert when output is not the promised MP4, and the media layer's errors.
    static void verifyOutput(const std::filesystem::path& output, const ExpectedOutput& expected);
    static CompressionOutcome failureOutcome(ExportFailure reason, const std::filesystem::path& url);
};

}  // namespace zorvane
