/*
 * Wraps a libavcodec H.264 or H.265 encoder. The constructor opens the codec with global headers,
 * so the parameter sets land in extradata, where configurationRecord parses them into an avcC or
 * hvcC payload. send copies each picture into one reused frame, padding it to the even coded size
 * and turning 10-bit biplanar samples into planar ones. receive then drains packets and rewrites
 * their Annex B start codes as 4-byte lengths. Calls run construct, then send and receive
 * interleaved, then finish, then receive until it returns nothing.
 */
#include "platform/media/encoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/media/av_handles.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace platform::media {
namespace {

// Writes a big-endian 16-bit size, the width the configuration records use for counts and NAL
// lengths; anything above 65535 cannot be stored and throws.
void put16(std::vector<std::uint8_t>& out, std::size_t value) {
    if (value > 0xFFFF) throw MediaError("stream header too large");
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// The NAL unit's payload with emulation-prevention bytes removed.
std::vector<std::uint8_t> rawPayload(const std::vector<std::uint8_t>& unit, std::size_t from) {
    std::vector<std::uint8_t> raw;
    int zeros = 0;
    for (std::size_t i = from; i < unit.size(); ++i) {
        // After two zero bytes a 0x03 is an emulation-prevention byte: it is dropped and the zero
        // run restarts, so 00 00 03 01 reads as 00 00 01.
        if (zeros >= 2 && unit[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[i] == 0 ? zeros + 1 : 0;
        raw.push_back(unit[i]);
    }
    return raw;
}

std::vector<std::uint8_t> avcRecord(const std::vector<std::vector<std::uint8_t>>& units) {
    std::vector<const std::vector<std::uint8_t>*> sps, pps;
    for (const auto& unit : units) {
        if (unit.empty()) continue;
        // H.264 keeps the NAL type in the low five bits of the first byte; 7 is an SPS and 8 a
        // PPS.
        const int type = unit[0] & 0x1F;
        if (type == 7) sps.push_back(&unit);
        if (type == 8) pps.push_back(&unit);
    }
    // The SPS count must fit the five bits OR-ed into 0xE0 below, the PPS count one byte, and the
    // first SPS must reach byte 3 for its profile and level.
    if (sps.empty() || pps.empty() || sps[0]->size() < 4 || sps.size() > 31 || pps.size() > 255)
        throw MediaError("the encoder gave no stream headers");
    // Version 1, then the SPS's profile, constraint flags and level bytes, then 0xFF (reserved
    // bits with a length size of 4 bytes), then the SPS count under three reserved bits.
    std::vector<std::uint8_t> out{1, (*sps[0])[1], (*sps[0])[2], (*sps[0])[3], 0xFF,
                                  static_cast<std::uint8_t>(0xE0 | sps.size())};
    for (const auto* unit : sps) {
        put16(out, unit->size());
        out.insert(out.end(), unit->begin(), unit->end());
    }
    out.push_back(static_cast<std::uint8_t>(pps.size()));
    for (const auto* unit : pps) {
        put16(out, unit->size());
        out.insert(out.end(), unit->begin(), unit->end());
    }
    return out;
}

std::vector<std::uint8_t> hevcRecord(const std::vector<std::vector<std::uint8_t>>& units, int bitDepth) {
    std::map<int, std::vector<const std::vector<std::uint8_t>*>> arrays;  // VPS, SPS, PPS, SEI
    for (const auto& unit : units) {
        if (unit.size() < 2) continue;
        // HEVC keeps the NAL type in bits 1 to 6 of the first byte: 32 VPS, 33 SPS, 34 PPS, 39
        // prefix SEI. The ordered map emits the arrays in that order.
        const int type = (unit[0] >> 1) & 0x3F;
        if (type == 32 || type == 33 || type == 34 || type == 39) arrays[type].push_back(&unit);
    }
    // operator[] creates the three parameter-set entries, so from here on the map holds at least
    // those three arrays.
    if (arrays[32].empty() || arrays[33].empty() || arrays[34].empty())
        throw MediaError("the encoder gave no stream headers");
    // The SPS opens with its sub-layer count and the general profile, tier and level (12 bytes).
    const auto sps = rawPayload(*arrays[33][0], 2);
    // One byte of ids and sub-layer count plus the 12 profile, tier and level bytes copied below.
    if (sps.size() < 13) throw MediaError("the encoder gave no stream headers");
    // The first byte holds a 4-bit VPS id, 3 bits of sub-layers minus one and the temporal nesting
    // flag; 0x01 gives one sub-layer, nested.
    const int subLayers = ((sps[0] >> 1) & 7) + 1;
    const int nested = sps[0] & 1;
    std::vector<std::uint8_t> out{1};
    out.insert(out.end(), sps.begin() + 1, sps.begin() + 13);
    // Bit depth minus 8 under five reserved one bits: 10 bits gives 0xFA, 8 gives 0xF8.
    const auto depth = static_cast<std::uint8_t>(0xF8 | (bitDepth - 8));
    // Segmentation 0, parallelism 0, chroma 4:2:0 (0xFD), luma and chroma depths, average frame
    // rate 0, then constant rate 0, the layer count, the nesting flag and a length size of 4 (the
    // trailing 3), then the array count.
    out.insert(out.end(), {0xF0, 0x00, 0xFC, 0xFD, depth, depth, 0x00, 0x00,
                           static_cast<std::uint8_t>((subLayers << 3) | (nested << 2) | 3),
                           static_cast<std::uint8_t>(arrays.size())});
    for (const auto& [type, list] : arrays) {
        // The completeness bit is set for parameter-set arrays and left clear for SEI.
        out.push_back(static_cast<std::uint8_t>((type == 39 ? 0x00 : 0x80) | type));
        put16(out, list.size());
        for (const auto* unit : list) {
            put16(out, unit->size());
            out.insert(out.end(), unit->begin(), unit->end());
        }
    }
    return out;
}

}  // namespace

// Bytes before the first start code are dropped. Each unit ends at the next 00 00 01 with trailing
// zeros trimmed, which also removes the extra zero of a 4-byte start code. 00 00 00 01 67 AA 00 00
// 01 68 gives {67 AA} and {68}. Input without a start code gives no units.
std::vector<std::vector<std::uint8_t>> annexBUnits(const std::uint8_t* bytes, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t i = 0, start = SIZE_MAX;
    while (i + 2 < size) {
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
            if (start != SIZE_MAX) {
                std::size_t end = i;
                while (end > start && bytes[end - 1] == 0) --end;
                units.emplace_back(bytes + start, bytes + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != SIZE_MAX && start < size) units.emplace_back(bytes + start, bytes + size);
    return units;
}

// The frame and packet are allocated once and reused for every call; finished keeps finish from
// flushing twice.
struct Encoder::State {
    EncoderConfiguration configuration;
    av::CodecContext context;
    av::Frame frame{av_frame_alloc()};
    av::Packet packet{av_packet_alloc()};
    bool hevc = false;
    bool finished = false;
};

Encoder::Encoder(const EncoderConfiguration& configuration) : state_(std::make_unique<State>()) {
    av::quietLog();
    State& state = *state_;
    state.configuration = configuration;
    if (!state.frame || !state.packet) throw MediaError("out of memory");
    const AVCodec* codec = avcodec_find_encoder_by_name(configuration.encoder.c_str());
    if (codec == nullptr) throw MediaError("no encoder " + configuration.encoder);
    // Only this exact name selects HEVC; any other encoder gets the H.264 record and x264-params.
    state.hevc = configuration.encoder == "libx265";
    if (configuration.width <= 0 || configuration.height <= 0 || configuration.width > 16384 ||
        configuration.height > 16384 || configuration.timescale <= 0) {
        throw MediaError("the encoder refuses the picture size");
    }
    state.context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* context = state.context.get();
    if (context == nullptr) throw MediaError("out of memory");
    const bool tenBit = configuration.input == PixelFormat::yuv420BiPlanar10VideoRange;
    // Every format other than the 10-bit biplanar one and bgra32 is encoded as 8-bit planar 4:2:0.
    if (configuration.input == PixelFormat::bgra32) throw MediaError("the encoder takes 4:2:0 pictures");
    // Rounded up to even for 4:2:0: 1919 becomes 1920. send fills the added column and row from
    // the edge.
    context->width = (configuration.width + 1) & ~1;
    context->height = (configuration.height + 1) & ~1;
    context->pix_fmt = tenBit ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
    // Times passed to send are in the configured timescale.
    context->time_base = AVRational{1, configuration.timescale};
    if (std::isfinite(configuration.frameRate) && configuration.frameRate > 0) {
        // Rational approximation with terms up to 100000: 29.97 becomes 2997/100.
        context->framerate = av_d2q(configuration.frameRate, 100000);
    }
    context->bit_rate = configuration.bitRate;
    if (configuration.sampleAspect.first > 0 && configuration.sampleAspect.second > 0) {
        // Reduced to lowest terms within int range, so {4, 2} is stored as 2/1.
        av_reduce(&context->sample_aspect_ratio.num, &context->sample_aspect_ratio.den,
                  configuration.sampleAspect.first, configuration.sampleAspect.second, INT_MAX);
    }
    context->thread_count = std::max(1, configuration.threads);
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (configuration.colour) {
        context->color_primaries = static_cast<AVColorPrimaries>(configuration.colour->primaries);
        context->color_trc = static_cast<AVColorTransferCharacteristic>(configuration.colour->transfer);
        context->colorspace = static_cast<AVColorSpace>(configuration.colour->matrix);
        context->color_range = configuration.colour->fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    }
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "medium", 0);
    if (state.hevc && tenBit) av_dict_set(&options, "profile", "main10", 0);
    // x265 prints to stderr by itself; what matters reaches the caller as a MediaError.
    std::string parameters = state.hevc ? "log-level=error" : "";
    if (!configuration.encoderParameters.empty())
        parameters += (parameters.empty() ? "" : ":") + configuration.encoderParameters;
    if (!parameters.empty())
        av_dict_set(&options, state.hevc ? "x265-params" : "x264-params", parameters.c_str(), 0);
    const int opened = avcodec_open2(context, codec, &options);
    // The dictionary is freed whether or not the open succeeded; options the codec did not take
    // are not reported.
    av_dict_free(&options);
    if (opened < 0) throw MediaError("the encoder could not be opened: " + av::libraryText(opened));
}

Encoder::~Encoder() = default;

std::vector<std::uint8_t> Encoder::configurationRecord() const {
    const AVCodecContext* context = state_->context.get();
    if (context->extradata == nullptr || context->extradata_size <= 0)
        throw MediaError("the encoder gave no stream headers");
    // The global-header flag set in the constructor makes extradata Annex B parameter sets, which
    // are split here.
    const auto units = annexBUnits(context->extradata, static_cast<std::size_t>(context->extradata_size));
    const bool tenBit = state_->configuration.input == PixelFormat::yuv420BiPlanar10VideoRange;
    return state_->hevc ? hevcRecord(units, tenBit ? 10 : 8) : avcRecord(units);
}

void Encoder::send(const DecodedPicture& picture, std::int64_t time, std::int64_t duration) {
    State& state = *state_;
    const auto& configuration = state.configuration;
    if (picture.format != configuration.input || picture.width <= 0 || picture.height <= 0)
        throw MediaError("a picture does not match the encoder");
    AVCodecContext* context = state.context.get();
    AVFrame* frame = state.frame.get();
    // One buffer for the whole stream: the encoders copy what they keep, and a buffer still
    // referenced is replaced by make_writable.
    if (frame->data[0] == nullptr) {
        frame->format = context->pix_fmt;
        frame->width = context->width;
        frame->height = context->height;
        if (av_frame_get_buffer(frame, 0) < 0) throw MediaError("out of memory");
    } else if (av_frame_make_writable(frame) < 0) {
        throw MediaError("out of memory");
    }
    const bool tenBit = configuration.input == PixelFormat::yuv420BiPlanar10VideoRange;
    // P010 has a luma plane and one plane of interleaved Cb/Cr; 8-bit input has three planes.
    const std::size_t planeCount = tenBit ? 2 : 3;
    if (picture.planes.size() < planeCount || picture.strides.size() < planeCount)
        throw MediaError("a picture does not match the encoder");
    // A picture of another size than the stream's is cut or extended by repeating its last column
    // and row; so is the padding of an odd size to even.
    const int sampleBytes = tenBit ? 2 : 1;
    for (std::size_t index = 0; index < planeCount; ++index) {
        const bool luma = index == 0;
        // Chroma is half size rounded up, so a width of 5 has 3 chroma samples.
        const int sourceWidth = luma ? picture.width : (picture.width + 1) / 2;
        const int sourceHeight = luma ? picture.height : (picture.height + 1) / 2;
        const int width = luma ? context->width : context->width / 2;
        const int height = luma ? context->height : context->height / 2;
        const int interleave = tenBit && !luma ? 2 : 1;
        const auto& plane = picture.planes[index];
        const auto stride = static_cast<std::size_t>(std::max(0, picture.strides[index]));
        // Guarantees that every source row read below, up to sourceWidth samples, lies inside the
        // plane.
        if (stride < static_cast<std::size_t>(sourceWidth) * sampleBytes * interleave ||
            plane.size() < stride * static_cast<std::size_t>(sourceHeight))
            throw MediaError("a picture does not match the encoder");
        for (int y = 0; y < height; ++y) {
            // Rows past the picture's height repeat its last row.
            const std::uint8_t* row = plane.data() + stride * static_cast<std::size_t>(std::min(y, sourceHeight - 1));
            if (!tenBit) {
                std::uint8_t* to = frame->data[index] + static_cast<std::ptrdiff_t>(frame->linesize[index]) * y;
                const int copied = std::min(width, sourceWidth);
                std::memcpy(to, row, static_cast<std::size_t>(copied));
                // The rest of the row is filled with the last copied sample: source width 1919 in
                // a 1920 frame sets byte 1919 from byte 1918.
                if (width > copied) std::memset(to + copied, to[copied - 1], static_cast<std::size_t>(width - copied));
                continue;
            }
            // P010 keeps samples in the high ten bits, chroma interleaved; the encoder takes planar
            // little-endian samples in the low ten.
            const auto* from = reinterpret_cast<const std::uint16_t*>(row);
            // Chroma component 0 is Cb into plane 1 and component 1 is Cr into plane 2; luma runs
            // once into plane 0.
            for (int component = 0; component < interleave; ++component) {
                const auto plane = luma ? 0 : 1 + component;
                auto* to = reinterpret_cast<std::uint16_t*>(frame->data[plane] +
                                                            static_cast<std::ptrdiff_t>(frame->linesize[plane]) * y);
                for (int x = 0; x < width; ++x)
                    to[x] = static_cast<std::uint16_t>(from[std::min(x, sourceWidth - 1) * interleave + component] >> 6);
            }
        }
    }
    frame->pts = time;
    frame->pkt_duration = duration;
    // Colour is stamped on frames only when the configuration gives it, matching the context set
    // up in the constructor.
    if (configuration.colour) {
        frame->color_primaries = context->color_primaries;
        frame->color_trc = context->color_trc;
        frame->colorspace = context->colorspace;
        frame->color_range = context->color_range;
    }
    const int result = avcodec_send_frame(context, frame);
    if (result < 0) throw MediaError("the picture could not be encoded: " + av::libraryText(result));
}

void Encoder::finish() {
    if (state_->finished) return;
    state_->finished = true;
    // A null frame puts the encoder into draining; after it receive yields the buffered packets
    // and then nothing.
    const int result = avcodec_send_frame(state_->context.get(), nullptr);
    if (result < 0 && result != AVERROR_EOF) throw MediaError("the encoder failed: " + av::libraryText(result));
}

std::optional<EncodedPacket> Encoder::receive() {
    AVPacket* packet = state_->packet.get();
    av_packet_unref(packet);
    const int result = avcodec_receive_packet(state_->context.get(), packet);
    // nullopt means either that more input is needed or that the stream is drained; which one
    // depends on whether finish was called.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return std::nullopt;
    if (result < 0) throw MediaError("the encoder failed: " + av::libraryText(result));
    EncodedPacket out;
    out.presentationTime = packet->pts;
    out.decodeTime = packet->dts;
    out.sync = (packet->flags & AV_PKT_FLAG_KEY) != 0;
    // Each unit gets a 4-byte big-endian length, matching the length size written in the
    // configuration record.
    for (const auto& unit : annexBUnits(packet->data, static_cast<std::size_t>(packet->size))) {
        if (unit.size() > UINT32_MAX) throw MediaError("a packet is too large");
        const auto size = static_cast<std::uint32_t>(unit.size());
        out.data.insert(out.data.end(), {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                         static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)});
        out.data.insert(out.data.end(), unit.begin(), unit.end());
    }
    av_packet_unref(packet);
    return out;
}

}  // namespace platform::media
