/*
 * Wraps a codec-library video or audio decoder behind packet-in, frame-out calls. The constructor
 * finds the decoder by name, gives it the time scale, padded extradata and the container's size or
 * audio parameters, and opens it. send copies each packet and hands it over, skipping packets the
 * decoder calls invalid, and finish flushes. receivePicture and receiveAudio each pull one frame
 * through State::nextFrame and convert it with a scaler or resampler kept in State, rebuilt only
 * when the frame's parameters change. Pictures also carry colour signalling and HDR metadata
 * packed as box payloads.
 */
#include "platform/media/decoder.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/media/av_handles.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace platform::media {
namespace {

// Deleters that let the scaler and resampler live in unique_ptr; swr_free takes the address of the
// pointer.
struct ScaleFree {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct ResampleFree {
    void operator()(SwrContext* context) const { swr_free(&context); }
};

// AV_PIX_FMT_NONE is reached only for a value outside the enum.
AVPixelFormat libraryFormat(PixelFormat format) {
    switch (format) {
        case PixelFormat::bgra32:
            return AV_PIX_FMT_BGRA;
        case PixelFormat::yuv420Planar8:
            return AV_PIX_FMT_YUV420P;
        case PixelFormat::yuv420BiPlanar10VideoRange:
            return AV_PIX_FMT_P010LE;
    }
    return AV_PIX_FMT_NONE;
}

// Picks the scaler's coefficient set from the frame's matrix; both BT.2020 variants share one set,
// and unspecified or any other matrix falls back to BT.601.
int swscaleMatrix(AVColorSpace space) {
    switch (space) {
        case AVCOL_SPC_BT709:
            return SWS_CS_ITU709;
        case AVCOL_SPC_FCC:
            return SWS_CS_FCC;
        case AVCOL_SPC_SMPTE240M:
            return SWS_CS_SMPTE240M;
        case AVCOL_SPC_BT2020_NCL:
        case AVCOL_SPC_BT2020_CL:
            return SWS_CS_BT2020;
        default:
            return SWS_CS_ITU601;
    }
}

// Appends the low width bytes of value, most significant first: 0x1234 with width 2 gives 0x12
// then 0x34.
void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A rational in the box's units, clamped to the field's width.
std::uint64_t inUnits(AVRational value, double perUnit, std::uint64_t limit) {
    // A zero denominator counts as 0 rather than being divided by.
    if (value.den == 0) return 0;
    // Adding 0.5 before truncation rounds to nearest: a chromaticity of 0.31271 gives 15635.5 +
    // 0.5, stored as 15636.
    const double units = av_q2d(value) * perUnit + 0.5;
    // The negated test also sends NaN to 0, since NaN compares false with everything.
    if (!(units > 0)) return 0;
    // Values at or above the limit clamp to it, e.g. 500000 cd/m² gives 5e9 units and is stored as
    // 0xFFFFFFFF.
    return units >= static_cast<double>(limit) ? limit : static_cast<std::uint64_t>(units);
}

// The mdcv payload: primaries green, blue, red (the stream's order), white point, then luminance.
std::optional<std::vector<std::uint8_t>> masteringDisplayOf(const AVFrame* frame) {
    const auto* data = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    // Side data shorter than the struct is ignored rather than cast.
    if (data == nullptr || data->size < sizeof(AVMasteringDisplayMetadata)) return std::nullopt;
    const auto& metadata = *reinterpret_cast<const AVMasteringDisplayMetadata*>(data->data);
    // The payload needs both primaries and luminance, so a frame with only one of them yields
    // none.
    if (!metadata.has_primaries || !metadata.has_luminance) return std::nullopt;
    std::vector<std::uint8_t> payload;
    // The library indexes primaries red 0, green 1, blue 2, so {1, 2, 0} writes green, blue, red;
    // each pair is x then y in steps of 0.00002.
    for (const int colour : {1, 2, 0}) {
        for (const int axis : {0, 1}) putBigEndian(payload, inUnits(metadata.display_primaries[colour][axis], 50000, 0xFFFF), 2);
    }
    for (const int axis : {0, 1}) putBigEndian(payload, inUnits(metadata.white_point[axis], 50000, 0xFFFF), 2);
    // Luminance is in steps of 0.0001 cd/m², max before min; the payload totals 24 bytes: 12 for
    // primaries, 4 for the white point and 8 for luminance.
    putBigEndian(payload, inUnits(metadata.max_luminance, 10000, 0xFFFFFFFF), 4);
    putBigEndian(payload, inUnits(metadata.min_luminance, 10000, 0xFFFFFFFF), 4);
    return payload;
}

std::optional<std::vector<std::uint8_t>> contentLightOf(const AVFrame* frame) {
    const auto* data = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
    if (data == nullptr || data->size < sizeof(AVContentLightMetadata)) return std::nullopt;
    const auto& metadata = *reinterpret_cast<const AVContentLightMetadata*>(data->data);
    std::vector<std::uint8_t> payload;
    // Both levels clamp to 16 bits, giving a 4-byte payload with MaxCLL first.
    putBigEndian(payload, std::min<unsigned>(metadata.MaxCLL, 0xFFFF), 2);
    putBigEndian(payload, std::min<unsigned>(metadata.MaxFALL, 0xFFFF), 2);
    return payload;
}

}  // namespace

// Holds the opened context, one reused frame and packet, and the cached converters with the
// parameters they were built for.
struct Decoder::State {
    av::CodecContext context;
    av::Frame frame{av_frame_alloc()};
    av::Packet packet{av_packet_alloc()};
    std::unique_ptr<SwsContext, ScaleFree> scaler;
    std::unique_ptr<SwrContext, ResampleFree> resampler;
    // What the scaler and resampler were made for, so a change of stream makes new ones.
    int scaleWidth = 0, scaleHeight = 0, scaleSource = -1, scaleTarget = -1, scaleMatrix = -1,
        scaleRange = -1;
    int resampleRate = 0, resampleFormat = -1;
    // A copy owned by State, released in the destructor and before each new copy.
    AVChannelLayout resampleLayout{};
    bool finished = false;

    ~State() { av_channel_layout_uninit(&resampleLayout); }

    // 0 with a frame in `frame`, or false when none is ready.
    bool nextFrame() {
        av_frame_unref(frame.get());
        const int result = avcodec_receive_frame(context.get(), frame.get());
        // EAGAIN (more packets needed) and EOF (flush done) both read as no frame.
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return false;
        if (result < 0) throw MediaError("the stream could not be decoded: " + av::libraryText(result));
        return true;
    }
};

Decoder::Decoder(const DecoderConfiguration& configuration) : state_(std::make_unique<State>()) {
    av::quietLog();
    if (!state_->frame || !state_->packet) throw MediaError("out of memory");
    const AVCodec* codec = avcodec_find_decoder_by_name(configuration.decoder.c_str());
    if (codec == nullptr) throw MediaError("no decoder for " + configuration.decoder);
    state_->context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* context = state_->context.get();
    if (context == nullptr) throw MediaError("out of memory");
    // The time scale becomes the packet time base, so times come out in the caller's units
    // unchanged.
    if (configuration.timescale <= 0) throw MediaError("invalid time scale");
    context->pkt_timebase = AVRational{1, configuration.timescale};
    context->time_base = context->pkt_timebase;
    if (!configuration.extradata.empty()) {
        // The bound keeps size plus padding within int, the type of extradata_size.
        if (configuration.extradata.size() >
            static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
            throw MediaError("codec configuration too large");
        }
        const auto size = configuration.extradata.size();
        // av_mallocz leaves the padding after the bytes zeroed, as the library expects of
        // extradata; the context frees the buffer with itself.
        context->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
        if (context->extradata == nullptr) throw MediaError("out of memory");
        std::memcpy(context->extradata, configuration.extradata.data(), size);
        context->extradata_size = static_cast<int>(size);
    }
    if (codec->type == AVMEDIA_TYPE_VIDEO) {
        context->width = configuration.width;
        context->height = configuration.height;
    } else if (codec->type == AVMEDIA_TYPE_AUDIO) {
        context->sample_rate = configuration.sampleRate;
        // With no channel count the layout is left for the decoder to set.
        if (configuration.channels > 0)
            av_channel_layout_default(&context->ch_layout, configuration.channels);
        context->bits_per_coded_sample = configuration.bitsPerCodedSample;
        context->block_align = configuration.blockAlign;
    } else {
        // Only video and audio decoders are accepted; any other type is refused before opening.
        throw MediaError("no decoder for " + configuration.decoder);
    }
    const int opened = avcodec_open2(context, codec, nullptr);
    if (opened < 0) throw MediaError("the decoder could not be opened: " + av::libraryText(opened));
}

Decoder::~Decoder() = default;

bool Decoder::isVideo() const {
    return state_->context->codec_type == AVMEDIA_TYPE_VIDEO;
}

void Decoder::send(std::span<const std::uint8_t> bytes, std::int64_t presentationTime,
                   std::int64_t decodeTime, std::int64_t duration, bool sync) {
    // Keeps the size within int for av_new_packet, which adds the padding itself.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
        throw MediaError("sample too large");
    }
    AVPacket* packet = state_->packet.get();
    av_packet_unref(packet);
    const int made = av_new_packet(packet, static_cast<int>(bytes.size()));
    if (made < 0) throw MediaError("out of memory");
    if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
    packet->pts = presentationTime;
    packet->dts = decodeTime;
    packet->duration = duration;
    if (sync) packet->flags |= AV_PKT_FLAG_KEY;
    // A decoder with full output takes the packet only once some frames have been received; callers
    // receive until none is left before sending again, so EAGAIN here means a misuse of the stream.
    const int result = avcodec_send_packet(state_->context.get(), packet);
    // The decoder holds its own reference or copy once it has the packet, so the packet is
    // released at once.
    av_packet_unref(packet);
    if (result < 0 && result != AVERROR(EAGAIN)) {
        // A broken packet: the decoder carries on with the next one, as players do; a stream that is
        // broken throughout fails when nothing comes out.
        if (result == AVERROR_INVALIDDATA) return;
        throw MediaError("the stream could not be decoded: " + av::libraryText(result));
    }
}

void Decoder::finish() {
    // The flag makes a second call a no-op; EOF from the library is accepted too.
    if (state_->finished) return;
    state_->finished = true;
    const int result = avcodec_send_packet(state_->context.get(), nullptr);
    if (result < 0 && result != AVERROR_EOF)
        throw MediaError("the stream could not be decoded: " + av::libraryText(result));
}

std::optional<DecodedPicture> Decoder::receivePicture(PixelFormat format) {
    State& state = *state_;
    if (!state.nextFrame()) return std::nullopt;
    const AVFrame* frame = state.frame.get();
    // A frame without size or format cannot be given a scaler.
    if (frame->width <= 0 || frame->height <= 0 || frame->format < 0)
        throw MediaError("a picture has no size");
    const auto target = libraryFormat(format);
    const auto source = static_cast<AVPixelFormat>(frame->format);
    const int matrix = swscaleMatrix(frame->colorspace);
    // Full range comes from the frame's range flag or from the YUVJ formats, which stand for
    // full-range YUV.
    const int fullRange = frame->color_range == AVCOL_RANGE_JPEG || source == AV_PIX_FMT_YUVJ420P ||
                                  source == AV_PIX_FMT_YUVJ422P || source == AV_PIX_FMT_YUVJ444P
                              ? 1
                              : 0;
    // The scaler is rebuilt when any parameter it was built with differs from this frame's, so
    // mid-stream changes of size, format, matrix or range are followed.
    if (!state.scaler || state.scaleWidth != frame->width || state.scaleHeight != frame->height ||
        state.scaleSource != source || state.scaleTarget != target || state.scaleMatrix != matrix ||
        state.scaleRange != fullRange) {
        // Same size in and out: the scaler converts only format and colour, with bicubic
        // filtering, accurate rounding and full chroma interpolation.
        state.scaler.reset(sws_getContext(frame->width, frame->height, source, frame->width, frame->height,
                                          target, SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                          nullptr, nullptr, nullptr));
        if (!state.scaler) throw MediaError("the picture could not be converted");
        // The source's own matrix and range; the target is video range except for BGRA.
        const int* coefficients = sws_getCoefficients(matrix);
        // Brightness 0, and contrast and saturation of 1 << 16, i.e. 1.0 in 16.16 fixed point,
        // leave the levels unchanged.
        sws_setColorspaceDetails(state.scaler.get(), coefficients, fullRange, coefficients,
                                 format == PixelFormat::bgra32 ? 1 : 0, 0, 1 << 16, 1 << 16);
        state.scaleWidth = frame->width;
        state.scaleHeight = frame->height;
        state.scaleSource = source;
        state.scaleTarget = target;
        state.scaleMatrix = matrix;
        state.scaleRange = fullRange;
    }
    DecodedPicture picture;
    picture.format = format;
    picture.width = frame->width;
    picture.height = frame->height;
    const int planeCount = format == PixelFormat::bgra32 ? 1 : format == PixelFormat::yuv420Planar8 ? 3 : 2;
    std::uint8_t* destinations[4] = {};
    int strides[4] = {};
    // Row bytes come from the library for the target: a width of 1920 gives 7680 for BGRA, 1920,
    // 960 and 960 for planar 8-bit, and 3840 and 3840 for P010.
    if (av_image_fill_linesizes(strides, target, frame->width) < 0)
        throw MediaError("the picture is too large");
    // Chroma rows round up for odd heights: 1081 rows give 541.
    const int chromaHeight = (frame->height + 1) / 2;
    for (int plane = 0; plane < planeCount; ++plane) {
        const int rows = plane == 0 ? frame->height : chromaHeight;
        picture.planes.emplace_back(static_cast<std::size_t>(strides[plane]) *
                                    static_cast<std::size_t>(rows));
        picture.strides.push_back(strides[plane]);
        destinations[plane] = picture.planes.back().data();
    }
    // The whole frame converts as one slice from row 0 into the plane buffers sized above.
    sws_scale(state.scaler.get(), frame->data, frame->linesize, 0, frame->height, destinations, strides);
    // best_effort_timestamp is preferred; pts is used when the library has no estimate.
    picture.time = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    picture.duration = frame->pkt_duration;
    // fullRange is the value derived above, not only the frame's flag.
    picture.colour = {frame->color_primaries, frame->color_trc, frame->colorspace, fullRange == 1};
    picture.dynamicHDRMetadata = av_frame_get_side_data(frame, AV_FRAME_DATA_DYNAMIC_HDR_PLUS) != nullptr;
    // A zero or negative ratio leaves sampleAspect at {0, 0}, meaning none stated.
    if (frame->sample_aspect_ratio.num > 0 && frame->sample_aspect_ratio.den > 0)
        picture.sampleAspect = {frame->sample_aspect_ratio.num, frame->sample_aspect_ratio.den};
    picture.masteringDisplay = masteringDisplayOf(frame);
    picture.contentLight = contentLightOf(frame);
    return picture;
}

std::optional<DecodedAudio> Decoder::receiveAudio() {
    State& state = *state_;
    if (!state.nextFrame()) return std::nullopt;
    const AVFrame* frame = state.frame.get();
    const int channels = frame->ch_layout.nb_channels;
    if (channels <= 0 || frame->sample_rate <= 0 || frame->nb_samples < 0)
        throw MediaError("audio without channels");
    // The resampler is kept while rate, sample format and channel layout all match the frame.
    if (!state.resampler || state.resampleRate != frame->sample_rate ||
        state.resampleFormat != frame->format ||
        av_channel_layout_compare(&state.resampleLayout, &frame->ch_layout) != 0) {
        SwrContext* made = nullptr;
        // The library's signature takes the layouts without const; it does not change them.
        auto* layout = const_cast<AVChannelLayout*>(&frame->ch_layout);
        // Input and output share rate and layout, so only the sample format changes, to packed
        // 32-bit float.
        if (swr_alloc_set_opts2(&made, layout, AV_SAMPLE_FMT_FLT, frame->sample_rate, layout,
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                nullptr) < 0 ||
            made == nullptr) {
            throw MediaError("the audio could not be converted");
        }
        // Stored before swr_init so a failing init still frees the context through the handle.
        state.resampler.reset(made);
        if (swr_init(made) < 0) throw MediaError("the audio could not be converted");
        state.resampleRate = frame->sample_rate;
        state.resampleFormat = frame->format;
        av_channel_layout_uninit(&state.resampleLayout);
        if (av_channel_layout_copy(&state.resampleLayout, &frame->ch_layout) < 0)
            throw MediaError("out of memory");
    }
    DecodedAudio audio;
    audio.sampleRate = frame->sample_rate;
    audio.channels = channels;
    // Room for every input sample of every channel: 1024 stereo samples take 2048 floats.
    audio.samples.resize(static_cast<std::size_t>(frame->nb_samples) * static_cast<std::size_t>(channels));
    std::uint8_t* output = reinterpret_cast<std::uint8_t*>(audio.samples.data());
    const int converted =
        swr_convert(state.resampler.get(), &output, frame->nb_samples,
                    const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
    if (converted < 0) throw MediaError("the audio could not be converted");
    // Trimmed to the frames the resampler wrote, which may be fewer than it was given.
    audio.samples.resize(static_cast<std::size_t>(converted) * static_cast<std::size_t>(channels));
    audio.time = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    audio.duration = frame->pkt_duration;
    return audio;
}

}  // namespace platform::media
