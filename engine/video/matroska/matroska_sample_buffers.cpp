/*
 * Builds the samples the Matroska export passes on: decode timestamps for reordered frames, a
 * frame rate estimate, and media samples for video, text, compressed audio, PCM and Opus. Text and
 * compressed-audio samples are first assembled as bytes and then go through makeVideoSampleBuffer,
 * which copies the bytes and points at the caller's format description. PCM and Opus packets are
 * instead run through the platform decoder, so their samples carry decoded audio. makePixelBuffer
 * copies three 8-bit YUV planes into a picture, taken from a pool when one is given. Every failure
 * leaves as an ExportFailure, and platform media errors are mapped to cannotConvert or
 * unsupportedVariant.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/video/matroska/matroska_export.h"
#include "platform/media/media_error.h"

namespace zorvane {

namespace {

using Failure = CompressionError::ExportFailure;

// Only finite rates above 0 and at most 240 frames per second pass. NaN fails the finiteness test,
// so a rate from a garbled duration falls through to the next estimate.
bool usableRate(double rate) {
    return std::isfinite(rate) && rate > 0 && rate <= 240;
}

// The codec library's decoder of a raw PCM layout.
std::string pcmDecoderName(const MatroskaExport::StreamDescription& asbd) {
    // Any float layout maps to the 32-bit little-endian float decoder, whatever its bit depth or
    // endian flag. Integer layouts name signed PCM by bit depth, so 16-bit big-endian gives
    // pcm_s16be and 24-bit little-endian gives pcm_s24le.
    if (asbd.formatFlags & MatroskaExport::formatFloat) return "pcm_f32le";
    const bool big = (asbd.formatFlags & MatroskaExport::formatBigEndian) != 0;
    return "pcm_s" + std::to_string(asbd.bitsPerChannel) + (big ? "be" : "le");
}

}  // namespace

// Turns the frames' timestamps, in their stored order, into decode timestamps. Each result is the
// i-th smallest timestamp moved back by one shared delay. The delay is the largest amount any
// frame's timestamp falls before its sorted slot, so no decode time is later than its own frame's
// timestamp. For example, frames 0, 80, 40 sort to 0, 40, 80; the differences 0, -40, 40 give a
// delay of 40 and decode times -40, 0, 40.
std::vector<std::int64_t> MatroskaExport::decodeTimestamps(const std::vector<Packet>& frames) {
    std::vector<std::int64_t> times;
    times.reserve(frames.size());
    for (const auto& frame : frames) times.push_back(frame.timestampNanos);
    // Frames already in order need no delay, so their timestamps serve as decode times unchanged.
    if (std::is_sorted(times.begin(), times.end())) return times;
    auto sorted = times;
    std::sort(sorted.begin(), sorted.end());
    // Differences of two in-range timestamps may pass 64 bits; such a file is refused.
    std::int64_t delay = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(sorted[i], times[i], &difference)) throw Failure(Failure::unreadable);
        delay = std::max(delay, difference);
    }
    // Shifting the sorted times by one amount keeps their spacing and their order.
    for (std::size_t i = 0; i < times.size(); ++i) {
        if (__builtin_sub_overflow(sorted[i], delay, &times[i])) throw Failure(Failure::unreadable);
    }
    return times;
}

// Prefers the track's default duration, read as nanoseconds per frame, then the average spacing of
// the frames, and settles for 30 when neither gives a usable rate. A default duration of
// 41,708,333 gives about 23.976. With no default, 11 frames from 0 to 400,000,000 ns give 10
// intervals over 0.4 s, which is 25.
double MatroskaExport::estimateFrameRate(const TrackInfo& track, const std::vector<Packet>& frames) {
    if (track.defaultDuration != 0) {
        const double rate = 1e9 / static_cast<double>(track.defaultDuration);
        if (usableRate(rate)) return rate;
    }
    // Only the first and last timestamps count, and they must rise, which keeps the span positive
    // before it divides.
    if (frames.size() >= 2 && frames.front().timestampNanos < frames.back().timestampNanos) {
        const double span = (static_cast<double>(frames.back().timestampNanos) -
                             static_cast<double>(frames.front().timestampNanos)) /
                            1e9;
        const double rate = static_cast<double>(frames.size() - 1) / span;
        if (usableRate(rate)) return rate;
    }
    return 30;
}

// The description is stored by address, not copied, so it must outlive the sample. The bytes are
// copied, so the span may be released once this returns.
media::Sample MatroskaExport::makeVideoSampleBuffer(std::span<const std::uint8_t> bytes,
                                                    const media::FormatDescription& description,
                                                    const SampleTiming& timing, bool keyframe) {
    media::Sample sample;
    sample.presentationTime = timing.presentationTime;
    sample.decodeTime = timing.decodeTime;
    sample.duration = timing.duration;
    sample.sync = keyframe;
    sample.description = &description;
    sample.data.assign(bytes.begin(), bytes.end());
    return sample;
}

// Copies a decoded 4:2:0 frame row by row into a picture with one full-size luma plane and two
// chroma planes of half width and half height, each rounded up, so a 5×3 frame has 3×2 chroma
// planes.
platform::media::DecodedPicture MatroskaExport::makePixelBuffer(const brimvaler_planes& planes,
                                                                media::FramePool* pool) {
    const std::size_t chromaWidth = (planes.width + 1) / 2;
    // Refuses missing planes, an empty frame, more pixels than BRIMVALER_CODEC_MAX_PIXELS, and any
    // source stride shorter than its plane's row. The pixel product is taken in 64 bits so it
    // cannot wrap.
    if (!planes.y || !planes.u || !planes.v || planes.width < 1 || planes.height < 1 ||
        static_cast<std::uint64_t>(planes.width) * planes.height > BRIMVALER_CODEC_MAX_PIXELS ||
        planes.stride_y < static_cast<std::int64_t>(planes.width) ||
        planes.stride_u < static_cast<std::int64_t>(chromaWidth) ||
        planes.stride_v < static_cast<std::int64_t>(chromaWidth)) {
        throw Failure(Failure::cannotConvert);
    }
    using platform::media::PixelFormat;
    const auto width = static_cast<int>(planes.width), height = static_cast<int>(planes.height);
    platform::media::DecodedPicture picture;
    try {
        // A pool's picture may use wider strides than the frame. Without a pool the planes are
        // packed, each stride equal to its row width.
        if (pool) {
            picture = pool->makePicture(PixelFormat::yuv420Planar8, width, height);
        } else {
            picture.format = PixelFormat::yuv420Planar8;
            picture.width = width;
            picture.height = height;
            const int chroma = static_cast<int>(chromaWidth), chromaRows = (height + 1) / 2;
            for (const auto& [stride, rows] :
                 {std::pair{width, height}, {chroma, chromaRows}, {chroma, chromaRows}}) {
                picture.planes.emplace_back(static_cast<std::size_t>(stride) *
                                            static_cast<std::size_t>(rows));
                picture.strides.push_back(stride);
            }
        }
    } catch (const platform::media::MediaError&) {
        throw Failure(Failure::cannotConvert);
    }
    const std::size_t widths[3] = {planes.width, chromaWidth, chromaWidth};
    const std::size_t heights[3] = {planes.height, (planes.height + 1) / 2, (planes.height + 1) / 2};
    const std::uint8_t* sources[3] = {planes.y, planes.u, planes.v};
    const std::int32_t strides[3] = {planes.stride_y, planes.stride_u, planes.stride_v};
    // The pool's picture is checked too, since the copy below indexes three planes and three
    // strides.
    if (picture.planes.size() != 3 || picture.strides.size() != 3) throw Failure(Failure::cannotConvert);
    for (std::size_t p = 0; p < 3; ++p) {
        const auto stride = static_cast<std::size_t>(picture.strides[p]);
        auto& plane = picture.planes[p];
        // Each destination row must hold a source row and the plane must hold every row, so the
        // copy below stays inside the plane.
        if (stride < widths[p] || plane.size() < stride * heights[p]) throw Failure(Failure::cannotConvert);
        for (std::size_t row = 0; row < heights[p]; ++row) {
            // Source and destination strides can differ, so each row is copied on its own and only
            // over its visible width. Any padding past that width is left as the picture had it.
            std::memcpy(plane.data() + row * stride, sources[p] + row * static_cast<std::size_t>(strides[p]),
                        widths[p]);
        }
    }
    return picture;
}

// Packs a cue as a timed text sample: a 16-bit big-endian byte count, the text bytes, and, when
// there are styles, one 'styl' box with a 12-byte record per run. Trailing NUL bytes are trimmed
// first, so they are neither counted nor stored.
media::Sample MatroskaExport::makeTextSampleBuffer(std::span<const std::uint8_t> text,
                                                   const media::FormatDescription& description,
                                                   MediaTime presentationTime, MediaTime duration,
                                                   std::span<const TextStyle> styles) {
    while (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
    // A text of at most 65,535 bytes has no more characters, so no more runs.
    if (text.size() > 0xFFFF || styles.size() > text.size()) throw Failure(Failure::unsupportedVariant);
    // For example, a 300-byte text starts with 0x01, 0x2C.
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(text.size() >> 8),
                                    static_cast<std::uint8_t>(text.size())};
    bytes.insert(bytes.end(), text.begin(), text.end());
    if (!styles.empty()) {
        // Appends value big-endian in width bytes, dropping any higher bytes; put(0x7374796C, 4)
        // writes s, t, y, l.
        const auto put = [&bytes](std::uint32_t value, int width) {
            for (int i = width - 1; i >= 0; --i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        };
        // The box size is 4 bytes of size, 4 of type and 2 of run count, plus 12 per run, so two
        // runs give 34.
        put(static_cast<std::uint32_t>(10 + 12 * styles.size()), 4);
        put(0x7374796C, 4);  // 'styl'
        put(static_cast<std::uint32_t>(styles.size()), 2);
        // The track's font and size and white, as its default style has them.
        for (const auto& style : styles) {
            // Start and end are character offsets. They fit in 2 bytes for styledCue's runs
            // because that function never counts past 0xFFFF characters.
            put(style.start, 2);
            put(style.end, 2);
            put(1, 2);
            put(style.face, 1);
            put(0x10, 1);
            put(0xFFFFFFFF, 4);
        }
    }
    // Text samples reuse the video path and are always marked sync.
    return makeVideoSampleBuffer(bytes, description, {duration, presentationTime, presentationTime}, true);
}

media::Sample MatroskaExport::makeAudioSampleBuffer(std::span<const std::uint8_t> bytes,
                                                    const media::FormatDescription& description,
                                                    MediaTime presentationTime) {
    // Our writer learns a packet's length only from the sample: an AAC packet holds 1024 frames, an
    // MP3 packet 1152, at the description's rate.
    const double rate = description.sampleRate;
    // The rate becomes the duration's timescale, so it must be a whole number from 1 to the 32-bit
    // maximum. A rate of 44100 gives 1024/44100 s, about 23.2 ms, while 22050.5 leaves the
    // duration invalid.
    const bool wholeRate =
        rate >= 1 && rate <= std::numeric_limits<std::int32_t>::max() && rate == std::floor(rate);
    const auto duration = wholeRate ? MediaTime(description.mediaSubType == mp3SubType ? 1152 : 1024,
                                                static_cast<std::int32_t>(rate))
                                    : MediaTime::invalid();
    // Like text, every compressed audio packet is marked sync.
    return makeVideoSampleBuffer(bytes, description, {duration, presentationTime, presentationTime}, true);
}

// Decodes a whole PCM buffer at once through the platform decoder and returns a sample carrying
// the decoded audio, lasting frameCount frames at the rounded rate.
media::Sample MatroskaExport::makePCMSampleBuffer(std::span<const std::uint8_t> bytes,
                                                  const StreamDescription& asbd, std::int64_t frameCount,
                                                  MediaTime presentationTime) {
    // The rate is rounded before it is checked, so 44099.6 passes and runs as 44100.
    const double rate = std::round(asbd.sampleRate);
    // The buffer must hold exactly frameCount frames. For example, 1000 stereo 16-bit frames at 4
    // bytes each need 4000 bytes, and an empty buffer passes only with a frame count of 0.
    if (!(rate >= 1 && rate <= std::numeric_limits<std::int32_t>::max()) || asbd.bytesPerFrame == 0 ||
        frameCount < 0 || static_cast<std::uint64_t>(frameCount) * asbd.bytesPerFrame != bytes.size()) {
        throw Failure(Failure::cannotConvert);
    }
    media::Sample sample;
    sample.presentationTime = presentationTime;
    sample.decodeTime = presentationTime;
    try {
        platform::media::DecoderConfiguration configuration;
        configuration.decoder = pcmDecoderName(asbd);
        configuration.timescale = static_cast<std::int32_t>(rate);
        configuration.sampleRate = static_cast<int>(rate);
        configuration.channels = static_cast<int>(asbd.channelsPerFrame);
        configuration.bitsPerCodedSample = static_cast<int>(asbd.bitsPerChannel);
        configuration.blockAlign = static_cast<int>(asbd.bytesPerFrame);
        platform::media::Decoder decoder(configuration);
        decoder.send(bytes, 0, 0, frameCount, true);
        decoder.finish();
        platform::media::DecodedAudio audio;
        audio.sampleRate = configuration.sampleRate;
        audio.channels = configuration.channels;
        // Every part the decoder yields is appended, in order, into one buffer.
        while (auto part = decoder.receiveAudio()) {
            audio.samples.insert(audio.samples.end(), part->samples.begin(), part->samples.end());
        }
        audio.duration = frameCount;
        // The duration comes from frameCount, not from how many samples the decoder returned.
        sample.duration = MediaTime(frameCount, configuration.sampleRate);
        sample.frame = media::Frame{std::nullopt, std::move(audio)};
    } catch (const platform::media::MediaError&) {
        throw Failure(Failure::cannotConvert);
    }
    return sample;
}

// Sets up a 48 kHz Opus decoder whose output is described as packed 32-bit float, with 4 bytes per
// channel in each frame.
MatroskaExport::OpusDecoder::OpusDecoder(std::uint32_t channels) {
    // The upper bound keeps 4 * channels within 32 bits: 0x3FFFFFFF channels need 0xFFFFFFFC bytes
    // per frame.
    if (channels < 1 || channels > 0x3FFFFFFF) throw Failure(Failure::unsupportedVariant);
    output_ = {48000, formatLinearPCM, formatFloat | formatPacked, 4 * channels, 1, 4 * channels, channels,
               32};
    platform::media::DecoderConfiguration configuration;
    configuration.decoder = "libopus";
    configuration.timescale = 48000;
    configuration.sampleRate = 48000;
    configuration.channels = static_cast<int>(channels);
    try {
        decoder_ = std::make_unique<platform::media::Decoder>(configuration);
    } catch (const platform::media::MediaError&) {
        throw Failure(Failure::unsupportedVariant);
    }
}

// Feeds one packet to decoder_, which lives across calls, and gathers everything it yields. It
// keeps at most maximumFrames frames and drops the rest, and returns none when no whole frame came
// out.
std::optional<media::Sample> MatroskaExport::OpusDecoder::decode(std::span<const std::uint8_t> packet,
                                                                 MediaTime presentationTime) {
    platform::media::DecodedAudio audio;
    audio.sampleRate = 48000;
    audio.channels = static_cast<int>(output_.channelsPerFrame);
    const std::size_t limit = static_cast<std::size_t>(maximumFrames) * output_.channelsPerFrame;
    try {
        decoder_->send(packet, 0, 0, 0, true);
        while (auto part = decoder_->receiveAudio()) {
            // A part with another channel count cannot join samples laid out for output_'s channel
            // count.
            if (part->channels != audio.channels) throw Failure(Failure::cannotConvert);
            // take never exceeds room, so the buffer never grows past limit and room never
            // underflows.
            const auto room = limit - audio.samples.size();
            const auto take = std::min(room, part->samples.size());
            audio.samples.insert(audio.samples.end(), part->samples.begin(),
                                 part->samples.begin() + static_cast<std::ptrdiff_t>(take));
        }
    } catch (const platform::media::MediaError&) {
        throw Failure(Failure::cannotConvert);
    }
    // Integer division leaves out any trailing samples short of a whole frame.
    const auto frames = static_cast<std::int64_t>(audio.samples.size() / output_.channelsPerFrame);
    if (frames == 0) return std::nullopt;
    audio.duration = frames;
    media::Sample sample;
    sample.presentationTime = presentationTime;
    sample.decodeTime = presentationTime;
    sample.duration = MediaTime(frames, 48000);
    sample.frame = media::Frame{std::nullopt, std::move(audio)};
    return sample;
}

}  // namespace zorvane
