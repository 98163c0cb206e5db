/*
 * Reads an audio file from a descriptor through libavformat, using positioned reads and one named
 * demuxer; no path or other resource is opened. The constructor does all the work. It sets up the
 * I/O and format contexts and picks the first audio stream that is not an attached picture. It
 * then describes that stream: FLAC from its STREAMINFO block, PCM from the codec table. State owns
 * every library object, and nextPacket() reuses its one packet, turning times into sample frames.
 */
#include "platform/media/audio_demuxer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <system_error>

#include "platform/fs/regular_file.h"
#include "platform/media/av_handles.h"
#include "platform/media/media_error.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace platform::media {
namespace {

// More channels than any real recording; a header claiming more would only size buffers by it.
constexpr int maximumChannels = 64;
// The size of the buffer through which the library reads the file.
constexpr int ioBufferSize = 64 * 1024;

// The sample layout of one PCM codec, copied into the stream format.
struct PcmCodec {
    AVCodecID id;
    int bits;
    bool isFloat;
    bool bigEndian;
    bool isSigned;
};

// Any codec not in this table is refused for WAVE and AIFF.
constexpr std::array<PcmCodec, 18> pcmCodecs{{
    {AV_CODEC_ID_PCM_U8, 8, false, false, false},
    {AV_CODEC_ID_PCM_S8, 8, false, false, true},
    {AV_CODEC_ID_PCM_S16LE, 16, false, false, true},
    {AV_CODEC_ID_PCM_S16BE, 16, false, true, true},
    {AV_CODEC_ID_PCM_U16LE, 16, false, false, false},
    {AV_CODEC_ID_PCM_U16BE, 16, false, true, false},
    {AV_CODEC_ID_PCM_S24LE, 24, false, false, true},
    {AV_CODEC_ID_PCM_S24BE, 24, false, true, true},
    {AV_CODEC_ID_PCM_U24LE, 24, false, false, false},
    {AV_CODEC_ID_PCM_U24BE, 24, false, true, false},
    {AV_CODEC_ID_PCM_S32LE, 32, false, false, true},
    {AV_CODEC_ID_PCM_S32BE, 32, false, true, true},
    {AV_CODEC_ID_PCM_U32LE, 32, false, false, false},
    {AV_CODEC_ID_PCM_U32BE, 32, false, true, false},
    {AV_CODEC_ID_PCM_F32LE, 32, true, false, true},
    {AV_CODEC_ID_PCM_F32BE, 32, true, true, true},
    {AV_CODEC_ID_PCM_F64LE, 64, true, false, true},
    {AV_CODEC_ID_PCM_F64BE, 64, true, true, true},
}};

// The libavformat short name of each container's demuxer, used both to find the demuxer and as the
// probe whitelist.
const char* demuxerName(AudioContainer container) {
    switch (container) {
        case AudioContainer::flac:
            return "flac";
        case AudioContainer::wave:
            return "wav";
        case AudioContainer::aiff:
            return "aiff";
    }
    return "";
}

// The file as the library sees it: positioned reads of the descriptor.
struct FileSource {
    int fd = -1;
    // The next read offset, moved by reads and seeks.
    std::int64_t position = 0;
    // From fstat at open. It answers AVSEEK_SIZE and is the base for SEEK_END.
    std::int64_t size = 0;
};

// Reads up to size bytes at the current position and moves it on by the count. A read of 0 bytes
// is reported as end of file. Errors become AVERROR codes, EIO when the code is not positive, so
// no exception passes through the library's C frames.
int readSource(void* opaque, std::uint8_t* buffer, int size) {
    auto& source = *static_cast<FileSource*>(opaque);
    if (size <= 0 || source.position < 0) return AVERROR(EINVAL);
    try {
        const auto read = fs::readUpToAt(source.fd, buffer, static_cast<std::size_t>(size),
                                         static_cast<std::uint64_t>(source.position));
        if (read == 0) return AVERROR_EOF;
        source.position += static_cast<std::int64_t>(read);
        return static_cast<int>(read);
    } catch (const std::system_error& error) {
        return AVERROR(error.code().value() > 0 ? error.code().value() : EIO);
    }
}

// AVSEEK_FORCE is masked off, and AVSEEK_SIZE reports the size without moving. A target below 0 or
// past INT64_MAX is refused. For example, with a size of 1000, SEEK_END with −1001 gives EINVAL.
std::int64_t seekSource(void* opaque, std::int64_t offset, int whence) {
    auto& source = *static_cast<FileSource*>(opaque);
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return source.size;
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = source.position;
            break;
        case SEEK_END:
            base = source.size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    source.position = base + offset;
    return source.position;
}

// Installed as io_open, so any attempt to open another resource fails with EPERM.
int refuseOpening(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

std::string text(const char* value) {
    return value != nullptr ? value : "";
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches every entry. Passing the previous entry
// continues the walk, so all tags are appended in order, duplicates kept.
void appendTags(const AVDictionary* dictionary, std::vector<std::pair<std::string, std::string>>& tags) {
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        tags.emplace_back(text(entry->key), text(entry->value));
}

}  // namespace

// Everything is freed by its destructor. This also holds when the constructor throws, because
// state_ is already built by then.
struct AudioDemuxer::State {
    FileSource source;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    av::Packet packet{av_packet_alloc()};
    const AVStream* stream = nullptr;
    AudioStreamFormat streamFormat;
    // Empty when the file states no length.
    std::optional<std::int64_t> statedFrames;
    // The time given to a packet that has no pts: where the previous packet ended.
    std::int64_t nextTime = 0;

    ~State() {
        // The context does not own an I/O context it was handed.
        avformat_close_input(&format);
        if (io != nullptr) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

// Throws MediaError at the first step that fails. Each library object is stored in state as soon
// as it exists, so it is freed on every path.
AudioDemuxer::AudioDemuxer(int fd, AudioContainer container) : state_(std::make_unique<State>()) {
    av::quietLog();
    State& state = *state_;
    struct stat status {};
    // Only a regular file is accepted, so its size can answer seeks from the end.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) throw MediaError("the file cannot be read");
    state.source = {fd, 0, static_cast<std::int64_t>(status.st_size)};
    const char* name = demuxerName(container);
    const AVInputFormat* input = av_find_input_format(name);
    // The packet was allocated as State was built, so its failure is checked here.
    if (input == nullptr || !state.packet) throw MediaError(std::string("no demuxer for ") + name);

    // The buffer comes from av_malloc because the destructor frees it with av_freep.
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferSize));
    if (buffer == nullptr) throw MediaError("out of memory");
    state.io = avio_alloc_context(buffer, ioBufferSize, 0, &state.source, readSource, nullptr, seekSource);
    if (state.io == nullptr) {
        // The I/O context was never made, so the buffer is still ours to free.
        av_free(buffer);
        throw MediaError("out of memory");
    }
    AVFormatContext* format = avformat_alloc_context();
    if (format == nullptr) throw MediaError("out of memory");
    format->pb = state.io;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Probing is limited to the one named demuxer. The copy is made with av_strdup because the
    // context frees it.
    format->format_whitelist = av_strdup(name);
    // No name, and no other file opens: nothing in the library reaches a path or a protocol.
    format->io_open = refuseOpening;
    // On failure the library frees the context.
    const int opened = avformat_open_input(&format, "", input, nullptr);
    if (opened < 0) throw MediaError("the audio file cannot be read: " + av::libraryText(opened));
    state.format = format;

    // Cover art comes as a stream flagged as an attached picture. It is skipped here and reported
    // by pictures().
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO &&
            (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) {
            state.stream = stream;
            break;
        }
    }
    if (state.stream == nullptr) throw MediaError("no audio stream in the file");
    const AVCodecParameters& parameters = *state.stream->codecpar;
    auto& described = state.streamFormat;
    // A negative bit rate is stored as 0.
    described.bitRate = std::max<std::int64_t>(parameters.bit_rate, 0);
    if (parameters.codec_id == AV_CODEC_ID_FLAC) {
        // The STREAMINFO block states rate, channels, depth and frames; the demuxer keeps it as the
        // stream's extradata, alone or behind the file's "fLaC" signature.
        constexpr int streamInfoSize = 34;
        if (parameters.extradata_size < streamInfoSize) throw MediaError("the FLAC stream has no STREAMINFO");
        const std::uint8_t* info = parameters.extradata;
        // Skips the 4-byte signature and the 4-byte metadata block header in front of STREAMINFO.
        if (parameters.extradata_size >= 8 + streamInfoSize && std::equal(info, info + 4, "fLaC")) info += 8;
        described.flac = true;
        described.flacStreamInfo.assign(info, info + streamInfoSize);
        // Bits 80 to 99 the rate, 3 bits channels less one, 5 bits depth less one, 36 bits frames.
        std::uint64_t fields = 0;
        // Bytes 10 to 17, read big-endian. For 44100 Hz stereo 16-bit: fields >> 44 is 44100, the
        // channel field is 1 (giving 2), and the depth field is 15 (giving 16).
        for (int i = 10; i < 18; ++i) fields = (fields << 8) | info[i];
        described.sampleRate = static_cast<int>(fields >> 44);
        described.channels = static_cast<int>((fields >> 41) & 0x7) + 1;
        described.bitsPerChannel = static_cast<int>((fields >> 36) & 0x1F) + 1;
        const auto frames = static_cast<std::int64_t>(fields & 0xFFFFFFFFFull);
        if (frames > 0) state.statedFrames = frames;  // 0: not stated
        // Three bits allow at most 8 channels, so FLAC returns here without the channel limit or
        // the PCM table.
        if (described.sampleRate <= 0) throw MediaError("the audio stream has no rate or channels");
        return;
    }
    described.sampleRate = parameters.sample_rate;
    described.channels = parameters.ch_layout.nb_channels;
    if (described.sampleRate <= 0 || described.channels <= 0)
        throw MediaError("the audio stream has no rate or channels");
    if (described.channels > maximumChannels) throw MediaError("the audio stream has too many channels");
    const auto codec = std::find_if(pcmCodecs.begin(), pcmCodecs.end(),
                                    [&](const PcmCodec& c) { return c.id == parameters.codec_id; });
    if (codec == pcmCodecs.end())
        throw MediaError(std::string("unsupported audio codec ") + avcodec_get_name(parameters.codec_id));
    described.bitsPerChannel = codec->bits;
    described.pcmFloat = codec->isFloat;
    described.pcmBigEndian = codec->bigEndian;
    described.pcmSigned = codec->isSigned;
    // The duration is rescaled into sample frames. With a time base of 1/1000, a duration of 2500
    // and a rate of 48000, that is 120000 frames.
    if (state.stream->duration != AV_NOPTS_VALUE && state.stream->duration >= 0 &&
        state.stream->time_base.num > 0)
        state.statedFrames = av_rescale_q(state.stream->duration, state.stream->time_base,
                                          AVRational{1, described.sampleRate});
}

// Defined here, where State is complete, as the unique_ptr needs.
AudioDemuxer::~AudioDemuxer() = default;

const AudioStreamFormat& AudioDemuxer::format() const {
    return state_->streamFormat;
}

std::optional<std::int64_t> AudioDemuxer::statedFrameCount() const {
    return state_->statedFrames;
}

// Container tags come first, then the chosen stream's tags.
std::vector<std::pair<std::string, std::string>> AudioDemuxer::tags() const {
    std::vector<std::pair<std::string, std::string>> tags;
    appendTags(state_->format->metadata, tags);
    appendTags(state_->stream->metadata, tags);
    return tags;
}

// One entry for each attached-picture stream that has data, with the library's name for its codec.
std::vector<AttachedPicture> AudioDemuxer::pictures() const {
    std::vector<AttachedPicture> pictures;
    const AVFormatContext* format = state_->format;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if ((stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0 || stream->attached_pic.size <= 0)
            continue;
        AttachedPicture picture;
        picture.codec = avcodec_get_name(stream->codecpar->codec_id);
        picture.data.assign(stream->attached_pic.data, stream->attached_pic.data + stream->attached_pic.size);
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

// Skips packets of other streams and empty packets. Returns nothing at end of file and throws on
// any other read error. FLAC durations come from the packet; PCM durations come from the packet's
// size.
std::optional<AudioPacket> AudioDemuxer::nextPacket() {
    State& state = *state_;
    AVPacket* packet = state.packet.get();
    const auto& described = state.streamFormat;
    while (true) {
        // Releases the last packet's data before the packet is reused.
        av_packet_unref(packet);
        const int result = av_read_frame(state.format, packet);
        if (result == AVERROR_EOF) return std::nullopt;
        if (result < 0) throw MediaError("the audio could not be read: " + av::libraryText(result));
        if (packet->stream_index != state.stream->index || packet->size <= 0) continue;
        AudioPacket out;
        int size = packet->size;
        if (described.flac) {
            out.duration = packet->duration > 0 ? av_rescale_q(packet->duration, state.stream->time_base,
                                                               AVRational{1, described.sampleRate})
                                                : 0;
        } else {
            // A file cut off inside a frame ends with the last whole one.
            const int frameSize = described.channels * (described.bitsPerChannel / 8);
            // With 2 channels of 16 bits a frame is 4 bytes, so a 1026-byte packet holds 256
            // frames. The 2 extra bytes are dropped.
            out.duration = size / frameSize;
            size = static_cast<int>(out.duration) * frameSize;
            // A packet smaller than one frame is skipped.
            if (size == 0) continue;
        }
        out.data.assign(packet->data, packet->data + size);
        out.time = packet->pts != AV_NOPTS_VALUE ? av_rescale_q(packet->pts, state.stream->time_base,
                                                                AVRational{1, described.sampleRate})
                                                 : state.nextTime;
        state.nextTime = out.time + out.duration;
        // The data has been copied, so the packet's buffer is released at once.
        av_packet_unref(packet);
        return out;
    }
}

}  // namespace platform::media
