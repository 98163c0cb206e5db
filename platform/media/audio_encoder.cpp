/*
 * Wraps the codec library's AAC encoder. The constructor checks the settings against the encoder's
 * limits and opens it with planar float input and a global header, so the stream configuration
 * exists before any audio is sent. send copies interleaved floats into one reused planar frame and
 * hands it over, and receive drains packets until the encoder wants more. After finish, send is
 * refused and receive returns what remains. Times count samples because the time base is one over
 * the sample rate.
 */
#include "platform/media/audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "platform/media/av_handles.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace platform::media {

// Frame and packet are allocated once and reused by every send and receive; finished records that
// the flush was sent.
struct AudioEncoder::State {
    AudioEncoderConfiguration configuration;
    av::CodecContext context;
    av::Frame frame{av_frame_alloc()};
    av::Packet packet{av_packet_alloc()};
    bool finished = false;
};

AudioEncoder::AudioEncoder(const AudioEncoderConfiguration& configuration)
    : state_(std::make_unique<State>()) {
    av::quietLog();
    State& state = *state_;
    state.configuration = configuration;
    if (!state.frame || !state.packet) throw MediaError("out of memory");
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (codec == nullptr) throw MediaError("no encoder aac");
    // Channels must lie in 1 to 8 and the bit rate must be positive; these are refused before any
    // library context is made.
    if (configuration.channels < 1 || configuration.channels > 8 || configuration.bitRate <= 0)
        throw MediaError("the audio encoder refuses the settings");
    // The encoder's own list of rates; it would otherwise round to a neighbour.
    bool listed = false;
    // The list ends at a zero entry; a null list leaves listed false, so every rate is then
    // refused.
    for (const int* rate = codec->supported_samplerates; rate != nullptr && *rate != 0; ++rate)
        listed = listed || *rate == configuration.sampleRate;
    if (!listed) throw MediaError("the audio encoder refuses the sample rate");
    state.context.reset(avcodec_alloc_context3(codec));
    AVCodecContext* context = state.context.get();
    if (context == nullptr) throw MediaError("out of memory");
    // Planar float, one plane per channel, is the layout the copy in send fills.
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = configuration.sampleRate;
    av_channel_layout_default(&context->ch_layout, configuration.channels);
    context->bit_rate = configuration.bitRate;
    // With this time base, pts and durations are sample counts, e.g. 48000 per second at 48 kHz.
    context->time_base = AVRational{1, configuration.sampleRate};
    // The flag makes the encoder put its configuration in extradata, which specificConfig returns
    // and the check below requires.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    context->thread_count = 1;
    const int opened = avcodec_open2(context, codec, nullptr);
    if (opened < 0) throw MediaError("the audio encoder could not be opened: " + av::libraryText(opened));
    // frame_size is known only after opening, and send uses it as the upper bound of each call.
    if (context->frame_size <= 0 || context->extradata == nullptr || context->extradata_size <= 0)
        throw MediaError("the audio encoder gave no stream header");
}

AudioEncoder::~AudioEncoder() = default;

bool AudioEncoder::supports(const AudioEncoderConfiguration& configuration) {
    try {
        // Opens a full encoder and drops it at once; only a MediaError becomes false, and other
        // exceptions pass through.
        AudioEncoder encoder(configuration);
        return true;
    } catch (const MediaError&) {
        return false;
    }
}

int AudioEncoder::frameSize() const {
    return state_->context->frame_size;
}

int AudioEncoder::priming() const {
    return state_->context->initial_padding;
}

std::vector<std::uint8_t> AudioEncoder::specificConfig() const {
    const AVCodecContext* context = state_->context.get();
    return {context->extradata, context->extradata + context->extradata_size};
}

void AudioEncoder::send(std::span<const float> interleaved, std::int64_t time) {
    State& state = *state_;
    AVCodecContext* context = state.context.get();
    const auto channels = static_cast<std::size_t>(state.configuration.channels);
    // Example: stereo with 2048 floats gives 1024 frames; 2047 floats leave a remainder and are
    // refused, as is any call after finish.
    const auto frames = interleaved.size() / channels;
    if (state.finished || frames == 0 || interleaved.size() % channels != 0 ||
        frames > static_cast<std::size_t>(context->frame_size))
        throw MediaError("audio does not match the encoder");
    AVFrame* frame = state.frame.get();
    // The encoder keeps a reference only while it needs one; otherwise the buffer is reused.
    if (frame->data[0] == nullptr || frame->nb_samples != static_cast<int>(frames)) {
        // A new buffer is made when none exists yet or the frame count changed, e.g. a shorter
        // last block; otherwise av_frame_make_writable keeps the buffer or copies it if the
        // encoder still holds it.
        av_frame_unref(frame);
        frame->format = context->sample_fmt;
        frame->nb_samples = static_cast<int>(frames);
        if (av_channel_layout_copy(&frame->ch_layout, &context->ch_layout) < 0 ||
            av_frame_get_buffer(frame, 0) < 0)
            throw MediaError("out of memory");
    } else if (av_frame_make_writable(frame) < 0) {
        throw MediaError("out of memory");
    }
    // De-interleaves: frame i of channel c sits at i * channels + c, so in stereo channel 1 reads
    // indexes 1, 3, 5 and so on.
    for (std::size_t channel = 0; channel < channels; ++channel) {
        auto* to = reinterpret_cast<float*>(frame->extended_data[channel]);
        for (std::size_t i = 0; i < frames; ++i) to[i] = interleaved[i * channels + channel];
    }
    frame->sample_rate = context->sample_rate;
    frame->pts = time;
    const int result = avcodec_send_frame(context, frame);
    if (result < 0) throw MediaError("the audio could not be encoded: " + av::libraryText(result));
}

void AudioEncoder::finish() {
    if (state_->finished) return;
    state_->finished = true;
    // A null frame starts the flush; AVERROR_EOF is accepted, and the flag makes later calls
    // return early.
    const int result = avcodec_send_frame(state_->context.get(), nullptr);
    if (result < 0 && result != AVERROR_EOF)
        throw MediaError("the audio encoder failed: " + av::libraryText(result));
}

std::optional<EncodedPacket> AudioEncoder::receive() {
    AVPacket* packet = state_->packet.get();
    av_packet_unref(packet);
    const int result = avcodec_receive_packet(state_->context.get(), packet);
    // EAGAIN means more input is needed and EOF that the flush is done; both end the current drain
    // without error.
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return std::nullopt;
    if (result < 0) throw MediaError("the audio encoder failed: " + av::libraryText(result));
    EncodedPacket out;
    out.data.assign(packet->data, packet->data + packet->size);
    out.presentationTime = packet->pts;
    out.decodeTime = packet->pts;
    // A packet without a duration is counted as one encoder frame.
    out.duration = packet->duration > 0 ? packet->duration : state_->context->frame_size;
    out.sync = true;
    // The bytes were copied into out, so the packet's reference is dropped now rather than at the
    // next call.
    av_packet_unref(packet);
    return out;
}

}  // namespace platform::media
