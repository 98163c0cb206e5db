/*
 * Writes a movie file. The Writer creates a new file exclusively and writes ftyp and a 64-bit mdat
 * header. Each attached WriterInput then writes its sample bytes straight into mdat through
 * Writer::write, keeping only their offsets, sizes and times in samples_. An input either passes
 * stored samples through or encodes pictures and audio with the platform encoders, draining
 * packets as they come. finishWriting flushes the encoders, patches the mdat size and builds moov
 * from every input's samples, then either appends it or moves the media up to put moov first.
 * Inputs and groups must be added before startWriting, and samples are taken only while writing.
 */
#include "engine/media/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <system_error>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/box_bytes.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A box under construction: payload appended big-endian, header added by finish.
class Box {
public:
    // Passing versionAndFlags makes a full box: its four bytes lead the payload, so Box("tkhd", 3)
    // starts 00 00 00 03. Left out, the box has no version field.
    explicit Box(std::string_view type, std::optional<std::uint32_t> versionAndFlags = std::nullopt)
        : type_(type) {
        if (versionAndFlags) u32(*versionAndFlags);
    }
    Box& u8(std::uint64_t v) { return put(v, 1); }
    Box& u16(std::uint64_t v) { return put(v, 2); }
    Box& u32(std::uint64_t v) { return put(v, 4); }
    Box& u64(std::uint64_t v) { return put(v, 8); }
    Box& bytes(std::span<const std::uint8_t> b) {
        payload_.insert(payload_.end(), b.begin(), b.end());
        return *this;
    }
    Box& text(std::string_view t) {
        payload_.insert(payload_.end(), t.begin(), t.end());
        return *this;
    }
    Box& zeros(std::size_t n) {
        payload_.insert(payload_.end(), n, 0);
        return *this;
    }
    Box& child(const Bytes& box) { return bytes(box); }
    // The size counts the eight header bytes and is written in 32 bits only, so a payload above
    // UINT32_MAX - 8 throws rather than wrapping. The type is copied as given and must be four
    // characters for the header to read back.
    Bytes finish() const {
        Bytes out;
        const auto size = payload_.size() + 8;
        if (size > UINT32_MAX) throw platform::media::MediaError("movie too large");
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(size >> shift));
        out.insert(out.end(), type_.begin(), type_.end());
        out.insert(out.end(), payload_.begin(), payload_.end());
        return out;
    }

private:
    // Writes the low width bytes of v, most significant first, and drops higher bits. So
    // u16(0x12345) writes 23 45, and a negative value cast to uint64 keeps its two's-complement
    // low bytes.
    Box& put(std::uint64_t v, int width) {
        for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
            payload_.push_back(static_cast<std::uint8_t>(v >> shift));
        return *this;
    }
    std::string type_;
    Bytes payload_;
};

// Rounds to the nearest step of 1/one: 1.5 with one = 65536 gives 98304, and 0.75 with one = 256
// gives 192.
std::int64_t fixed(double value, double one) {
    return static_cast<std::int64_t>(std::llround(value * one));
}

// Writes the nine entries in stored order a, b, u, c, d, v, tx, ty, w. u and v are 0, w is 1.0 in
// 2.30 (0x40000000), and the rest are in 16.16. Each value is cut to 32 bits through int32.
void matrix(Box& box, const AffineTransform& t) {
    const double one = 65536.0, fraction = 1073741824.0;
    for (const auto v : {fixed(t.a, one), fixed(t.b, one), std::int64_t{0}, fixed(t.c, one), fixed(t.d, one),
                         std::int64_t{0}, fixed(t.tx, one), fixed(t.ty, one), fixed(1, fraction)}) {
        box.u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    }
}

// Maps a colour name back to its code by asking the lookup for every code from 0 to 255 and taking
// the first whose name matches. An absent name, or one no code produces, falls back to 2.
int colourCode(const std::optional<std::string>& name, std::optional<std::string> (*lookup)(int)) {
    if (!name) return 2;
    for (int code = 0; code < 256; ++code) {
        if (lookup(code) == name) return code;
    }
    return 2;
}

// Rounds to nearest in long double. Equal scales return the value untouched, so no rounding creeps
// in. Example: 1001 at 30000 rescaled to 90000 is 1001 × 90000 / 30000 = 3003.
std::int64_t rescaled(std::int64_t value, std::int64_t from, std::int64_t to) {
    if (from == to) return value;
    return static_cast<std::int64_t>(
        std::llround(static_cast<long double>(value) * static_cast<long double>(to) / static_cast<long double>(from)));
}

// No language is written as 0, which reads back as none; a code is packed as stored, whatever its
// letters, so that it reads back the same.
std::uint16_t packedLanguage(const std::optional<std::string>& code) {
    // Each letter minus 0x60 fills five bits, the first letter highest. "eng" gives 5, 14 and 7,
    // packed as (5 << 10) | (14 << 5) | 7 = 0x15C7. A code of another length, or with a character
    // outside 0x60 to 0x7F, gets the "und" value instead.
    if (!code) return 0;
    if (code->size() != 3) return 0x55C4;  // "und"
    std::uint16_t packed = 0;
    for (const char c : *code) {
        const int letter = static_cast<unsigned char>(c) - 0x60;
        if (letter < 0 || letter > 31) return 0x55C4;
        packed = static_cast<std::uint16_t>((packed << 5) | letter);
    }
    return packed;
}

// The metadata items as the movie's or a track's udta and meta boxes.
Bytes metadataBoxes(const std::vector<MetadataItem>& items, bool quickTime) {
    // Items are routed by key space. udta items are raw boxes copied whole, and itsk items join an
    // iTunes item list under the type in their bytes 4 to 8. mdta items with a key join a keyed
    // list, with the key added to a keys box. Items shorter than an eight-byte box header are
    // dropped.
    Bytes userData, keys;
    ItemList itunesList, keyedList;
    std::uint32_t keyCount = 0;
    for (const auto& item : items) {
        if (item.box.size() < 8) continue;
        if (item.keySpace == "udta") {
            userData.insert(userData.end(), item.box.begin(), item.box.end());
        } else if (item.keySpace == "itsk") {
            itunesList.append(item.box, std::string(item.box.begin() + 4, item.box.begin() + 8));
        } else if (item.keySpace == "mdta" && item.key) {
            // A keyed item the list refuses is skipped before its key is counted, so the key
            // indices and the keys entries stay aligned.
            if (!keyedList.append(item.box, *item.key)) continue;
            ++keyCount;
            const auto size = static_cast<std::uint32_t>(item.key->size() + 8);
            for (int shift = 24; shift >= 0; shift -= 8) keys.push_back(static_cast<std::uint8_t>(size >> shift));
            keys.insert(keys.end(), {'m', 'd', 't', 'a'});
            keys.insert(keys.end(), item.key->begin(), item.key->end());
            // The keyed item's type field, four bytes past its start, is overwritten with its key
            // index counted from 1: the third key stored gives 00 00 00 03.
            auto& keyed = keyedList.bytes();
            for (int i = 0; i < 4; ++i)
                keyed[keyedList.lastStart() + 4 + i] = static_cast<std::uint8_t>(keyCount >> (24 - 8 * i));
        }
    }
    const auto& itunes = itunesList.bytes();
    const auto& keyed = keyedList.bytes();
    Bytes out;
    Box udta("udta");
    // udta is written only when it has raw user data or iTunes items. The iTunes list sits in a
    // meta box inside it, under an mdir handler.
    bool hasUserData = !userData.empty();
    udta.bytes(userData);
    if (!itunes.empty()) {
        hasUserData = true;
        udta.child(Box("meta", 0)
                       .child(Box("hdlr", 0).u32(0).text("mdir").text("appl").u32(0).u32(0).u8(0).finish())
                       .child(Box("ilst").bytes(itunes).finish())
                       .finish());
    }
    if (hasUserData) {
        const auto box = udta.finish();
        out.insert(out.end(), box.begin(), box.end());
    }
    if (keyCount > 0) {
        // The keyed meta is a plain box in QuickTime files and a full box otherwise. It holds an
        // mdta handler, then the keys, then the item list that refers to them by index.
        Box meta = quickTime ? Box("meta") : Box("meta", 0);
        meta.child(Box("hdlr", 0).u32(0).text("mdta").zeros(12).u8(0).finish());
        meta.child(Box("keys", 0).u32(keyCount).bytes(keys).finish());
        meta.child(Box("ilst").bytes(keyed).finish());
        const auto box = meta.finish();
        out.insert(out.end(), box.begin(), box.end());
    }
    return out;
}

}  // namespace

// ---- WriterInput ----

WriterInput::WriterInput(std::string mediaType, std::optional<FormatDescription> sourceFormatHint)
    : mediaType_(std::move(mediaType)), hint_(std::move(sourceFormatHint)) {
    // A pass-through video track takes its natural size from the hint's width and height. Every
    // track but sound gets volume 0 in tkhd.
    if (mediaType_ == "vide" && hint_) naturalSize_ = VideoSize{double(hint_->width), double(hint_->height)};
    if (mediaType_ != "soun") volume_ = 0;
}

WriterInput::WriterInput(VideoSettings settings) : mediaType_("vide"), settings_(std::move(settings)) {
    naturalSize_ = VideoSize{double(settings_->width), double(settings_->height)};
    volume_ = 0;
}

WriterInput::WriterInput(AudioSettings settings) : mediaType_("soun"), audioSettings_(settings) {}

WriterInput::~WriterInput() = default;

// The type must be four characters, because it becomes a tref child's box type. The two inputs
// must differ and both already belong to the same writer.
bool WriterInput::canAddTrackAssociation(const WriterInput& other, const std::string& type) const {
    return type.size() == 4 && &other != this && writer_ != nullptr && other.writer_ == writer_;
}

// Nothing is checked here. The association is kept as a pointer and turned into a track ID only
// when the movie is written, and an input not attached to that writer gives ID 0.
void WriterInput::addTrackAssociation(const WriterInput& other, const std::string& type) {
    associations_.emplace_back(type, &other);
}

bool WriterInput::isReadyForMoreMediaData() const {
    return writer_ != nullptr && writer_->status_ == Writer::Status::writing && !finished_;
}

// Takes the first of these: an explicit media time scale, a sound hint's sample rate, the audio
// settings' rate, else 90000. A rate outside 1..INT32_MAX is passed over, and a fractional one is
// truncated by the cast.
std::int32_t WriterInput::timeScale() const {
    if (mediaTimeScale_ > 0) return mediaTimeScale_;
    if (mediaType_ == "soun" && hint_ && hint_->sampleRate >= 1 && hint_->sampleRate <= INT32_MAX)
        return static_cast<std::int32_t>(hint_->sampleRate);
    if (audioSettings_ && audioSettings_->sampleRate >= 1 && audioSettings_->sampleRate <= INT32_MAX)
        return static_cast<std::int32_t>(audioSettings_->sampleRate);
    return 90000;
}

std::int64_t WriterInput::rescale(MediaTime time) const {
    if (!time.isNumeric()) throw platform::media::MediaError("a sample has no time");
    return rescaled(time.value, time.timescale, timeScale());
}

// The bytes go to the file at once, at the writer's current position. Only their location and
// times stay in samples_, which movie() later turns into sample tables.
void WriterInput::store(std::span<const std::uint8_t> bytes, std::int64_t presentation, std::int64_t decode,
                        std::int64_t duration, bool sync) {
    if (bytes.size() > UINT32_MAX) throw platform::media::MediaError("a sample is too large");
    const auto offset = writer_->write(bytes);
    samples_.push_back({offset, static_cast<std::uint32_t>(bytes.size()), decode, presentation, duration, sync});
}

// There are three paths: video settings encode the frame's picture, audio settings encode its
// audio, and anything else is stored as it is. Any exception fails the whole writer and returns
// false.
bool WriterInput::appendSample(const Sample& sample) {
    if (!isReadyForMoreMediaData()) return false;
    try {
        if (settings_) {
            if (!sample.frame || !sample.frame->picture) throw platform::media::MediaError("a sample has no picture");
            return appendPicture(*sample.frame->picture, sample.presentationTime, sample.duration);
        }
        if (audioSettings_) {
            if (!sample.frame || !sample.frame->audio)
                throw platform::media::MediaError("a sample has no audio");
            appendAudio(*sample.frame->audio, sample.presentationTime);
            return true;
        }
        // Pass-through times move to the track time scale, shifted so the session start becomes
        // zero. With a start of 10 s and scale 90000, presentation 10.5 s becomes 945000 - 900000
        // = 45000. A missing decode time reuses the presentation time, and a missing duration
        // becomes 0.
        const auto decode = sample.decodeTime.isNumeric() ? sample.decodeTime : sample.presentationTime;
        const auto start = writer_->sessionStart_.value_or(MediaTime(0, 1));
        const auto shift = rescale(start);
        store(sample.data, rescale(sample.presentationTime) - shift, rescale(decode) - shift,
              sample.duration.isNumeric() ? rescale(sample.duration) : 0, sample.sync);
        return true;
    } catch (const std::exception& error) {
        writer_->fail(error.what());
        return false;
    }
}

bool WriterInput::appendPicture(const platform::media::DecodedPicture& picture, MediaTime time, MediaTime duration) {
    if (!isReadyForMoreMediaData() || !settings_) return false;
    try {
        // The encoder is built from the first picture only, so its size and pixel format hold for
        // every later one. The same goes for its mastering-display and content-light data, which
        // HDR settings take when they carry none.
        if (!encoder_) {
            // A sample entry without static HDR metadata: the first frame's, as its stream carries it.
            if (settings_->highDynamicRange) {
                if (!settings_->masteringDisplay) settings_->masteringDisplay = picture.masteringDisplay;
                if (!settings_->contentLight) settings_->contentLight = picture.contentLight;
            }
            const auto& s = *settings_;
            platform::media::EncoderConfiguration configuration;
            // Any codec other than avc1 is encoded with libx265.
            configuration.encoder = s.codec == "avc1" ? "libx264" : "libx265";
            configuration.width = picture.width;
            configuration.height = picture.height;
            configuration.input = picture.format;
            configuration.timescale = timeScale();
            configuration.bitRate = s.averageBitRate;
            configuration.frameRate = s.expectedFrameRate;
            configuration.threads = s.threads;
            if (s.pixelAspect) {
                configuration.sampleAspect = {s.pixelAspect->first, s.pixelAspect->second};
            } else if (picture.sampleAspect.first > 0 && picture.sampleAspect.second > 0) {
                // A shape the source states only inside its stream stays there.
                configuration.sampleAspect = {picture.sampleAspect.first, picture.sampleAspect.second};
            }
            if (s.colorPrimaries || s.transferFunction || s.ycbcrMatrix) {
                configuration.colour = platform::media::StreamColour{
                    colourCode(s.colorPrimaries, colourPrimariesName), colourCode(s.transferFunction, transferFunctionName),
                    colourCode(s.ycbcrMatrix, matrixName), s.fullRange};
            }
            if (s.highDynamicRange) {
                std::string parameters = "hdr10=1:repeat-headers=1";
                // The mastering-display payload is read as six 16-bit primary coordinates, a
                // 16-bit white point pair, then 32-bit maximum and minimum luminance, 24 bytes in
                // all. The pairs are passed as G, then B, then R. A shorter payload leaves
                // master-display out.
                if (s.masteringDisplay && s.masteringDisplay->size() >= 24) {
                    BoxBytes m(*s.masteringDisplay);
                    unsigned v[10];
                    for (int i = 0; i < 6; ++i) v[i] = m.u16();
                    v[6] = m.u16();
                    v[7] = m.u16();
                    const auto maxLuminance = m.u32(), minLuminance = m.u32();
                    parameters += ":master-display=G(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + ")B(" +
                                  std::to_string(v[2]) + "," + std::to_string(v[3]) + ")R(" + std::to_string(v[4]) + "," +
                                  std::to_string(v[5]) + ")WP(" + std::to_string(v[6]) + "," + std::to_string(v[7]) +
                                  ")L(" + std::to_string(maxLuminance) + "," + std::to_string(minLuminance) + ")";
                }
                // Content light is two 16-bit values, the maximum and the maximum average light
                // level. Fewer than four bytes leaves max-cll out.
                if (s.contentLight && s.contentLight->size() >= 4) {
                    BoxBytes c(*s.contentLight);
                    const auto maxLight = c.u16(), maxAverage = c.u16();
                    parameters += ":max-cll=" + std::to_string(maxLight) + "," + std::to_string(maxAverage);
                }
                configuration.encoderParameters = parameters;
            }
            encoder_ = std::make_unique<platform::media::Encoder>(configuration);
            // configuration_ holds the encoder's configuration record, which sampleEntry places in
            // avcC or hvcC. It stays empty until the first picture arrives.
            configuration_ = encoder_->configurationRecord();
        }
        const auto start = writer_->sessionStart_.value_or(MediaTime(0, 1));
        const auto pts = rescale(time) - rescale(start);
        const auto length = duration.isNumeric() ? rescale(duration) : 0;
        // Packets may leave the encoder in another order than pictures went in. So each frame's
        // duration waits here under its presentation time until drainEncoder meets the packet with
        // that time.
        pendingDurations_[pts] = length;
        encoder_->send(picture, pts, length);
        drainEncoder();
        return true;
    } catch (const std::exception& error) {
        writer_->fail(error.what());
        return false;
    }
}

// A buffer must match the settings' rate and channel count and hold whole interleaved frames, so a
// stereo buffer of 1001 floats throws.
void WriterInput::appendAudio(const platform::media::DecodedAudio& audio, MediaTime time) {
    const auto& s = *audioSettings_;
    if (audio.sampleRate != s.sampleRate || audio.channels != s.channels ||
        audio.samples.size() % static_cast<std::size_t>(s.channels) != 0)
        throw platform::media::MediaError("the audio does not match the encoder settings");
    const auto rate = static_cast<int>(s.sampleRate);
    if (!audioEncoder_) {
        audioEncoder_ = std::make_unique<platform::media::AudioEncoder>(
            platform::media::AudioEncoderConfiguration{rate, s.channels, s.averageBitRate});
        configuration_ = audioEncoder_->specificConfig();
        // Only the first buffer's time is read: it fixes audioStart_ in sample-rate units from the
        // session start. Later buffers are timed by the running count of frames sent, so gaps in
        // their times are not kept. Example: a first buffer at 1 s, session start 0, 48000 Hz
        // gives audioStart_ 48000.
        if (!time.isNumeric()) throw platform::media::MediaError("a sample has no time");
        const auto start = writer_->sessionStart_.value_or(MediaTime(0, 1));
        audioStart_ =
            rescaled(time.value, time.timescale, rate) - rescaled(start.value, start.timescale, rate);
    }
    pendingAudio_.insert(pendingAudio_.end(), audio.samples.begin(), audio.samples.end());
    const auto frameSize = static_cast<std::size_t>(audioEncoder_->frameSize());
    std::size_t sent = 0;
    // Sends whole encoder frames and keeps the rest. With a frame size of 1024, stereo and 2500
    // pending floats, one frame of 2048 floats goes out and 452 wait for the next buffer or the
    // final flush.
    while ((pendingAudio_.size() - sent) / static_cast<std::size_t>(s.channels) >= frameSize) {
        sendAudio(sent);
        sent += frameSize * static_cast<std::size_t>(s.channels);
    }
    pendingAudio_.erase(pendingAudio_.begin(), pendingAudio_.begin() + static_cast<std::ptrdiff_t>(sent));
}

// One encoder frame from the pending samples at the offset, or what is left of them.
void WriterInput::sendAudio(std::size_t offset) {
    const auto channels = static_cast<std::size_t>(audioSettings_->channels);
    // Sends at most one encoder frame; the final flush may send a shorter remainder. Its time is
    // audioStart_ plus every frame sent before it.
    const auto frames = std::min((pendingAudio_.size() - offset) / channels,
                                 static_cast<std::size_t>(audioEncoder_->frameSize()));
    audioEncoder_->send(std::span<const float>(pendingAudio_.data() + offset, frames * channels),
                        audioStart_ + audioFrames_);
    audioFrames_ += static_cast<std::int64_t>(frames);
    // The encoder takes no further frame while a packet waits.
    drainEncoder();
}

void WriterInput::drainEncoder() {
    // Audio packets come in sample-rate units and are rescaled to the track time scale. Every one
    // is stored as a sync sample.
    if (audioEncoder_) {
        const auto rate = static_cast<std::int64_t>(audioSettings_->sampleRate);
        const auto scale = timeScale();
        while (auto packet = audioEncoder_->receive()) {
            store(packet->data, rescaled(packet->presentationTime, rate, scale),
                  rescaled(packet->decodeTime, rate, scale), rescaled(packet->duration, rate, scale), true);
        }
        // The priming before the first frame and the padding after the last are not presented.
        presentationStart_ = rescaled(audioStart_, rate, scale);
        // These are recomputed on every drain, so after the last one they span exactly the frames
        // sent. Example: from audioStart_ 0, 100 frames of 1024 at 48000 Hz in a 48000 scale give
        // 0 to 102400. movie() cuts the track's edit to this span.
        presentationEnd_ = rescaled(audioStart_ + audioFrames_, rate, scale);
        return;
    }
    // Video packet times are already in the track time scale, as set in appendPicture. A packet
    // whose presentation time has no pending duration gets length 0.
    while (auto packet = encoder_->receive()) {
        std::int64_t length = 0;
        if (const auto found = pendingDurations_.find(packet->presentationTime); found != pendingDurations_.end()) {
            length = found->second;
            pendingDurations_.erase(found);
        }
        store(packet->data, packet->presentationTime, packet->decodeTime, length, packet->sync);
    }
}

// Runs once. The final flush and drain happen only while the writer is still writing, and an error
// there fails the writer. The input counts as finished either way, so isReadyForMoreMediaData
// turns false.
void WriterInput::markAsFinished() {
    if (finished_) return;
    if ((encoder_ || audioEncoder_) && writer_ != nullptr && writer_->status_ == Writer::Status::writing) {
        try {
            if (audioEncoder_) {
                // The leftover samples, shorter than a frame, are sent before the encoder is told
                // to finish, so they are encoded too.
                if (!pendingAudio_.empty()) sendAudio(0);
                pendingAudio_.clear();
                audioEncoder_->finish();
            } else {
                encoder_->finish();
            }
            drainEncoder();
        } catch (const std::exception& error) {
            writer_->fail(error.what());
        }
    }
    finished_ = true;
}

// Encoded audio builds its own entry. A pass-through input needs a hint entry of at least a box
// header; it is converted for non-QuickTime files and kept as stored otherwise, or when it has no
// writer. Encoded video needs the configuration record, so at least one picture must have been
// appended.
std::vector<std::uint8_t> WriterInput::sampleEntry() const {
    if (audioSettings_) return audioSampleEntry();
    if (!settings_) {
        if (!hint_ || hint_->entry.size() < 8) throw platform::media::MediaError("an input has no sample description");
        if (writer_ != nullptr && writer_->type_ != FileType::mov) return mp4SampleEntry(*hint_);
        return hint_->entry;
    }
    if (configuration_.empty()) throw platform::media::MediaError("the video input has no samples");
    const auto& s = *settings_;
    // Rounds each dimension up to even: 1919 gives 1920, while 1080 stays.
    const int codedWidth = (s.width + 1) & ~1, codedHeight = (s.height + 1) & ~1;
    Box entry(s.codec);
    // The visual sample entry fields, in order: six reserved bytes, data reference index 1,
    // sixteen predefined or reserved bytes, coded width and height, 72 dpi resolutions in 16.16, a
    // reserved word, frame count 1, a zeroed 32-byte compressor name, depth 0x18 and predefined
    // -1.
    entry.zeros(6).u16(1).zeros(16).u16(static_cast<std::uint32_t>(codedWidth)).u16(static_cast<std::uint32_t>(codedHeight));
    entry.u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x18).u16(0xFFFF);
    entry.child(Box(s.codec == "avc1" ? "avcC" : "hvcC").bytes(configuration_).finish());
    if (s.colorPrimaries || s.transferFunction || s.ycbcrMatrix) {
        entry.child(Box("colr")
                        .text("nclx")
                        .u16(static_cast<std::uint32_t>(colourCode(s.colorPrimaries, colourPrimariesName)))
                        .u16(static_cast<std::uint32_t>(colourCode(s.transferFunction, transferFunctionName)))
                        .u16(static_cast<std::uint32_t>(colourCode(s.ycbcrMatrix, matrixName)))
                        .u8(s.fullRange ? 0x80 : 0)
                        .finish());
    }
    if (s.masteringDisplay) entry.child(Box("mdcv").bytes(*s.masteringDisplay).finish());
    if (s.contentLight) entry.child(Box("clli").bytes(*s.contentLight).finish());
    // Example: a picture 1919 wide and coded 1920 gets a clean aperture 1919/1 wide with
    // horizontal offset -1/2, placing its centre half a pixel left of the coded centre. A height
    // of 1080 stays as coded and gets offset 0/2.
    if (codedWidth != s.width || codedHeight != s.height) {
        // The stream is padded to even; the clean aperture keeps the picture's own size.
        const auto offset = [](int coded, int real) { return std::pair<std::int64_t, std::uint32_t>(real - coded, 2); };
        const auto [horizontal, hd] = offset(codedWidth, s.width);
        const auto [vertical, vd] = offset(codedHeight, s.height);
        entry.child(Box("clap")
                        .u32(static_cast<std::uint32_t>(s.width)).u32(1)
                        .u32(static_cast<std::uint32_t>(s.height)).u32(1)
                        .u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(horizontal))).u32(hd)
                        .u32(static_cast<std::uint32_t>(static_cast<std::int32_t>(vertical))).u32(vd)
                        .finish());
    }
    if (s.pixelAspect) entry.child(Box("pasp").u32(s.pixelAspect->first).u32(s.pixelAspect->second).finish());
    return entry.finish();
}

namespace {

// An MPEG-4 descriptor: tag, length in one byte (every one written here is short), payload.
Bytes descriptor(std::uint8_t tag, const Bytes& payload) {
    // The length takes one byte with its top bit clear, so a payload over 127 bytes throws instead
    // of using the longer length form.
    if (payload.size() > 127) throw platform::media::MediaError("audio stream header too large");
    Bytes out{tag, static_cast<std::uint8_t>(payload.size())};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Writes the low width bytes of value, most significant first, into a plain byte vector.
void append(Bytes& out, std::uint64_t value, int width) {
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The esds box of an MPEG-4 audio stream: its object type, buffer size, peak and average bit rates
// (0 where unknown) and decoder-specific information.
Bytes audioElementaryStreamBox(std::uint8_t objectType, std::uint64_t bufferSize, std::uint64_t peak,
                               std::uint64_t average, const std::optional<Bytes>& specificInfo) {
    // The decoder configuration holds the object type and the stream-type byte. The buffer size is
    // then capped at 24 bits and both bit rates at 32 bits, saturating rather than wrapping.
    Bytes decoderConfig{objectType, 0x15};  // an audio stream
    append(decoderConfig, std::min<std::uint64_t>(bufferSize, 0xFFFFFF), 3);
    append(decoderConfig, std::min<std::uint64_t>(peak, UINT32_MAX), 4);
    append(decoderConfig, std::min<std::uint64_t>(average, UINT32_MAX), 4);
    if (specificInfo) {
        const auto specific = descriptor(0x05, *specificInfo);
        decoderConfig.insert(decoderConfig.end(), specific.begin(), specific.end());
    }
    // The ES descriptor wraps the decoder configuration, with the specific information inside it
    // when given, and then the sync-layer descriptor.
    Bytes stream{0, 0, 0};  // ES_ID 0, no flags
    const auto config = descriptor(0x04, decoderConfig);
    stream.insert(stream.end(), config.begin(), config.end());
    const auto sync = descriptor(0x06, {0x02});
    stream.insert(stream.end(), sync.begin(), sync.end());
    return Box("esds", 0).bytes(descriptor(0x03, stream)).finish();
}

// A version 0 mp4a entry; rates above 65535 do not fit the 16.16 field, the stream's own header
// gives them.
Bytes mp4aEntry(int channels, double sampleRate, const Bytes& esds) {
    // The rate is truncated to whole hertz: 44100.7 gives 44100. A rate that is infinite, NaN,
    // below 1 or above 65535 writes 0.
    const std::uint32_t rate = std::isfinite(sampleRate) && sampleRate >= 1 && sampleRate <= 0xFFFF
                                   ? static_cast<std::uint32_t>(sampleRate)
                                   : 0;
    Box entry("mp4a");
    // The audio sample entry fields: six reserved bytes, data reference index 1, eight reserved
    // bytes, and the channel count clamped to 0..65535. Then come sample size 16, predefined and
    // reserved words, and the rate in 16.16.
    entry.zeros(6).u16(1).zeros(8).u16(static_cast<std::uint32_t>(std::clamp(channels, 0, 0xFFFF))).u16(16).u16(0).u16(0);
    entry.u32(rate << 16);
    entry.child(esds);
    return entry.finish();
}

}  // namespace

std::vector<std::uint8_t> mp4SampleEntry(const FormatDescription& description) {
    // Non-sound descriptions, and entries too short to hold the sound version field, come back as
    // stored. The version is the 16-bit field at bytes 16 and 17, after the header, six reserved
    // bytes and the data reference index.
    if (description.mediaType != "soun" || description.entry.size() < 36) return description.entry;
    const auto version = static_cast<std::uint16_t>(description.entry[16] << 8 | description.entry[17]);
    const bool layer3 = description.mediaSubType == fourCharCode(".mp3");
    std::optional<Bytes> specificInfo;
    // MP3 is kept only when it is already a version 0 mp4a entry with esds; otherwise it is
    // rebuilt as mp4a with no specific information. Other sound is rebuilt only from an mp4a entry
    // lacking that form, and only when an audio specific configuration is found. A version 1 mp4a
    // entry with one becomes version 0 with a fresh esds.
    if (layer3) {
        if (description.entryType == "mp4a" && version == 0 && description.atom("esds") != nullptr)
            return description.entry;
    } else {
        if (description.entryType != "mp4a" || (version == 0 && description.atom("esds") != nullptr))
            return description.entry;
        specificInfo = audioSpecificConfig(description);
        if (!specificInfo) return description.entry;
    }
    return mp4aEntry(description.channels, description.sampleRate,
                     audioElementaryStreamBox(layer3 ? 0x6B : 0x40, 0, 0, 0, specificInfo));
}

// Bit rates come from the samples written. The average is total bits over total duration, and the
// peak is the most bytes found within any one second of decode time. Example: 64000 bytes over
// 96000 ticks at scale 48000 give 64000 × 8 × 48000 / 96000 = 256000 bits per second. The largest
// sample sets the buffer size.
std::vector<std::uint8_t> WriterInput::audioSampleEntry() const {
    if (configuration_.empty()) throw platform::media::MediaError("the audio input has no samples");
    const auto& s = *audioSettings_;
    // Bit rates from what was written: the average, and the most in any one second.
    const auto scale = static_cast<std::uint64_t>(timeScale());
    std::uint64_t total = 0, window = 0, peak = 0, largest = 0, duration = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < samples_.size(); ++i) {
        total += samples_[i].size;
        window += samples_[i].size;
        largest = std::max<std::uint64_t>(largest, samples_[i].size);
        duration += static_cast<std::uint64_t>(std::max<std::int64_t>(samples_[i].duration, 0));
        // Drops samples from the window's front until the oldest lies less than one second (scale
        // ticks) before sample i.
        while (samples_[i].decodeTime - samples_[first].decodeTime >= static_cast<std::int64_t>(scale))
            window -= samples_[first++].size;
        peak = std::max(peak, window);
    }
    const auto average = duration == 0 ? 0 : total * 8 * scale / duration;
    return mp4aEntry(s.channels, s.sampleRate,
                     audioElementaryStreamBox(0x40, largest, peak * 8, average, configuration_));
}

// Accepts one or two channels and a whole-number rate from 1 to INT32_MAX; the negated comparison
// also turns NaN away. The encoder then has the last word, and the file type plays no part.
bool canApply(FileType, const AudioSettings& settings) {
    if (settings.channels < 1 || settings.channels > 2 || !(settings.sampleRate >= 1) ||
        settings.sampleRate > INT32_MAX || settings.sampleRate != std::floor(settings.sampleRate))
        return false;
    return platform::media::AudioEncoder::supports(
        {static_cast<int>(settings.sampleRate), settings.channels, settings.averageBitRate});
}

// An input is accepted for its media type alone, whatever the file type.
bool canApply(FileType, const WriterInput& input) {
    static const std::vector<std::string> known{"vide", "soun", "text", "sbtl", "subt", "tmcd", "meta", "clcp"};
    return std::find(known.begin(), known.end(), input.mediaType()) != known.end();
}

// ---- FrameAdaptor ----

platform::media::DecodedPicture FramePool::makePicture(platform::media::PixelFormat format, int width,
                                                       int height) {
    using platform::media::PixelFormat;
    // Each dimension must lie in 1..16384.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw platform::media::MediaError("the picture size is out of range");
    // Chroma rounds up, so a 1919 × 1079 picture has 960 × 540 chroma planes.
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    std::vector<std::pair<int, int>> layout;  // stride and rows of each plane
    switch (format) {
        case PixelFormat::bgra32:
            layout = {{width * 4, height}};
            break;
        case PixelFormat::yuv420Planar8:
            layout = {{width, height}, {chromaWidth, chromaHeight}, {chromaWidth, chromaHeight}};
            break;
        // Luma takes two bytes per sample. Chroma is one interleaved plane of two two-byte samples
        // per chroma column, hence four bytes per chroma pixel.
        case PixelFormat::yuv420BiPlanar10VideoRange:
            layout = {{width * 2, height}, {chromaWidth * 4, chromaHeight}};
            break;
    }
    // Only the planes are kept: times, colour and metadata of an earlier frame do not carry over.
    platform::media::DecodedPicture picture;
    picture.format = format;
    picture.width = width;
    picture.height = height;
    // A kept picture of the same format and size lends its planes and strides. Their bytes still
    // hold the earlier frame until they are written over.
    const auto reusable = std::find_if(free_.begin(), free_.end(), [&](const auto& kept) {
        return kept.format == format && kept.width == width && kept.height == height;
    });
    if (reusable != free_.end()) {
        picture.planes = std::move(reusable->planes);
        picture.strides = std::move(reusable->strides);
        free_.erase(reusable);
        return picture;
    }
    for (const auto& [stride, rows] : layout) {
        picture.planes.emplace_back(static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows));
        picture.strides.push_back(stride);
    }
    return picture;
}

void FramePool::recycle(platform::media::DecodedPicture&& picture) {
    // The pool keeps at most capacity pictures and drops the oldest to make room.
    if (free_.size() >= capacity) free_.erase(free_.begin());
    free_.push_back(std::move(picture));
}

FramePool* FrameAdaptor::framePool() {
    // A pool is offered only while the writer is writing; at any other time callers get null.
    return input_.writer_ != nullptr && input_.writer_->status_ == Writer::Status::writing ? &pool_ : nullptr;
}

bool FrameAdaptor::appendPicture(platform::media::DecodedPicture&& picture, MediaTime time,
                                 MediaTime duration) {
    // The picture goes back to the pool whether or not it was appended, so the caller no longer
    // owns it after this call.
    const bool appended = input_.appendPicture(picture, time, duration);
    pool_.recycle(std::move(picture));
    return appended;
}

// ---- Writer ----

// Audio files are always fast start: players stream them far more than they seek in them.
Writer::Writer(std::filesystem::path url, FileType type)
    : url_(std::move(url)), type_(type), networkUse_(type == FileType::m4a) {
    std::error_code error;
    // symlink_status does not follow links, so a link at the path counts as existing even when its
    // target does not. Any existing entry throws EEXIST.
    if (std::filesystem::symlink_status(url_, error).type() != std::filesystem::file_type::not_found) {
        throw std::system_error(EEXIST, std::generic_category(), url_.string());
    }
}

Writer::~Writer() = default;

bool Writer::canAddInput(const WriterInput& input) const {
    // Inputs can be added only before startWriting and only once each. Each needs a known media
    // type, and there must be fewer than 0xFFFF of them.
    return status_ == Status::unknown && input.writer_ == nullptr && canApply(type_, input) &&
           inputs_.size() < 0xFFFF;
}

void Writer::addInput(std::shared_ptr<WriterInput> input) {
    if (!input || !canAddInput(*input)) return;
    input->writer_ = this;
    inputs_.push_back(std::move(input));
}

bool Writer::canAddInputGroup(const WriterInputGroup& group) const {
    // Groups must also come before writing. A group's index plus 1 becomes tkhd's 16-bit alternate
    // group, and fewer than 0xFFFE groups are allowed. Each member must belong to this writer and
    // to no other group, and a default input must be a member.
    if (status_ != Status::unknown || group.inputs.empty() || groups_.size() >= 0xFFFE) return false;
    for (const auto& input : group.inputs) {
        if (!input || input->writer_ != this) return false;
        for (const auto& other : groups_) {
            if (std::find(other.inputs.begin(), other.inputs.end(), input) != other.inputs.end()) return false;
        }
    }
    return !group.defaultInput ||
           std::find(group.inputs.begin(), group.inputs.end(), group.defaultInput) != group.inputs.end();
}

void Writer::addInputGroup(WriterInputGroup group) {
    if (canAddInputGroup(group)) groups_.push_back(std::move(group));
}

void Writer::fail(const std::string& text) {
    // The first failure's text is kept, and later ones are ignored.
    if (status_ == Status::failed) return;
    status_ = Status::failed;
    error_ = text;
}

// Writes at position_ with pwrite, retrying after EINTR and carrying on after short writes.
// position_ moves only once every byte is written, so a throw leaves it where it was. The return
// value is where the bytes begin, which store keeps as the sample offset.
std::uint64_t Writer::write(std::span<const std::uint8_t> bytes) {
    const auto at = position_;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto written = ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done,
                                      static_cast<off_t>(position_ + done));
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        done += static_cast<std::size_t>(written);
    }
    position_ += bytes.size();
    return at;
}

bool Writer::startWriting() {
    if (status_ != Status::unknown) return false;
    // With O_EXCL and O_NOFOLLOW, the open fails if anything exists at the path by now.
    const int fd = ::open(url_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fail(std::system_error(errno, std::generic_category(), url_.string()).what());
        return false;
    }
    file_ = platform::fs::UniqueFd(fd);
    status_ = Status::writing;
    try {
        Box ftyp("ftyp");
        switch (type_) {
            case FileType::mp4:
                ftyp.text("isom").u32(0x200).text("isomiso2avc1mp41");
                break;
            case FileType::mov:
                ftyp.text("qt  ").u32(0x200).text("qt  ");
                break;
            case FileType::m4v:
                ftyp.text("M4V ").u32(0x200).text("M4V M4A mp42isom");
                break;
            case FileType::m4a:
                ftyp.text("M4A ").u32(0x200).text("M4A mp42isom");
                break;
        }
        write(ftyp.finish());
        // mediaStart_ is where the mdat box begins; the media data itself starts 16 bytes later.
        mediaStart_ = position_;
        // A 64-bit mdat header, its size set when the movie is written.
        write(Box("mdat").finish());
        write(std::vector<std::uint8_t>(8, 0));
        // The eight zero bytes hold room for a 64-bit size. Overwriting the 32-bit size with 1
        // marks the header as using it, and finishWriting fills it in at mediaStart_ + 8.
        std::vector<std::uint8_t> header{0, 0, 0, 1, 'm', 'd', 'a', 't'};
        ::pwrite(file_.get(), header.data(), header.size(), static_cast<off_t>(mediaStart_));
    } catch (const std::exception& error) {
        fail(error.what());
        return false;
    }
    return true;
}

void Writer::startSession(MediaTime time) {
    sessionStart_ = time;
}

void Writer::endSession(MediaTime time) {
    sessionEnd_ = time;
}

void Writer::cancelWriting() {
    // Completed or failed writes keep their status. In every case the file descriptor is closed.
    if (status_ == Status::writing || status_ == Status::unknown) status_ = Status::cancelled;
    file_ = platform::fs::UniqueFd();
}

// A track's ID is its position in inputs_ counted from 1; a pointer not among them gives 0.
std::uint32_t Writer::trackID(const WriterInput* input) const {
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        if (inputs_[i].get() == input) return static_cast<std::uint32_t>(i + 1);
    }
    return 0;
}

std::uint32_t Writer::movieTimeScale() const {
    // An audio file's edit names its frames exactly in the sound's own time scale; without sound,
    // its durations are kept in the session end's time scale.
    if (type_ == FileType::m4a && !inputs_.empty() && inputs_.front()->mediaType() == "soun")
        return static_cast<std::uint32_t>(inputs_.front()->timeScale());
    // Example: an m4a whose first input is 44100 Hz sound uses 44100. One without leading sound
    // but with a session end in a 600 scale uses 600. Every other file uses 1000.
    if (type_ == FileType::m4a && sessionEnd_ && sessionEnd_->isNumeric())
        return static_cast<std::uint32_t>(sessionEnd_->timescale);
    return 1000;
}

// Builds moov with every chunk offset raised by offsetShift, which lets finishWriting place moov
// ahead of the media. Creation and modification times that do not fit 32 bits are written as 0.
std::vector<std::uint8_t> Writer::movie(std::int64_t offsetShift) const {
    const bool quickTime = type_ == FileType::mov;
    const auto movieTimescale = movieTimeScale();
    const auto field = [](std::uint64_t time) { return time <= UINT32_MAX ? time : 0; };
    const auto created = field(creationTime_), modified = field(modificationTime_);
    Box moov("moov");
    std::uint64_t movieDuration = 0;
    std::vector<Bytes> tracks;
    const auto endLimit = sessionEnd_;
    for (std::size_t index = 0; index < inputs_.size(); ++index) {
        const auto& input = *inputs_[index];
        const auto scale = input.timeScale();
        const auto& samples = input.samples_;
        std::int64_t firstDecode = samples.empty() ? 0 : samples.front().decodeTime;
        std::int64_t earliest = INT64_MAX, latest = INT64_MIN;
        Bytes stts, ctts, stss, stsz, stco, stsc;
        std::uint32_t sttsCount = 0, cttsCount = 0, stssCount = 0, stscCount = 0, chunkCount = 0;
        std::uint64_t mediaDuration = 0;
        bool needsCtts = false, allSync = true, wide = false;
        for (const auto& sample : samples) {
            // A single shifted offset beyond 32 bits switches the whole track to co64 with
            // eight-byte entries.
            wide = wide || static_cast<std::int64_t>(sample.offset) + offsetShift > INT32_MAX * 2LL + 1;
        }
        auto put = [](Bytes& out, std::uint64_t v, int width) {
            for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
        };
        std::uint32_t lastDelta = 0, deltaRun = 0;
        std::int64_t lastOffset = INT64_MIN;
        std::uint32_t offsetRun = 0;
        std::uint32_t chunkSamples = 0, lastChunkSamples = 0;
        std::uint64_t chunkEnd = 0;
        // Closes the current chunk. An stsc entry is written only when its sample count differs
        // from the last entry's, and it names the closing chunk's number. Example: chunks of 3, 3
        // and 2 samples give entries (1, 3) and (3, 2).
        auto flushChunk = [&] {
            if (chunkSamples == 0) return;
            if (chunkSamples != lastChunkSamples) {
                put(stsc, chunkCount, 4);
                put(stsc, chunkSamples, 4);
                put(stsc, 1, 4);
                ++stscCount;
                lastChunkSamples = chunkSamples;
            }
            chunkSamples = 0;
        };
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const auto& sample = samples[i];
            // A sample's stts delta is the gap to the next decode time, or for the last sample its
            // own duration. A negative or over-32-bit gap becomes 0. Equal deltas run together:
            // decode times 0, 3000 and 6000 with a last duration of 3000 give one entry (3, 3000).
            std::int64_t delta = i + 1 < samples.size() ? samples[i + 1].decodeTime - sample.decodeTime : sample.duration;
            if (delta < 0 || delta > UINT32_MAX) delta = 0;
            if (deltaRun > 0 && static_cast<std::uint32_t>(delta) == lastDelta) {
                ++deltaRun;
            } else {
                if (deltaRun > 0) {
                    put(stts, deltaRun, 4);
                    put(stts, lastDelta, 4);
                    ++sttsCount;
                }
                lastDelta = static_cast<std::uint32_t>(delta);
                deltaRun = 1;
            }
            mediaDuration += static_cast<std::uint64_t>(delta);
            // ctts runs hold presentation minus decode as signed 32-bit values, which version 1 of
            // the box allows. The box is left out when every offset is 0.
            const auto offset = sample.presentationTime - sample.decodeTime;
            needsCtts = needsCtts || offset != 0;
            if (offsetRun > 0 && offset == lastOffset) {
                ++offsetRun;
            } else {
                if (offsetRun > 0) {
                    put(ctts, offsetRun, 4);
                    put(ctts, static_cast<std::uint32_t>(static_cast<std::int32_t>(lastOffset)), 4);
                    ++cttsCount;
                }
                lastOffset = offset;
                offsetRun = 1;
            }
            // stss lists the sync samples, numbered from 1. It is written only if some sample is
            // not sync, since without it every sample counts as sync.
            if (sample.sync) {
                put(stss, i + 1, 4);
                ++stssCount;
            } else {
                allSync = false;
            }
            put(stsz, sample.size, 4);
            // A sample starts a new chunk when it does not directly follow the previous one's
            // bytes in the file. So samples that other inputs wrote in between split chunks.
            if (chunkSamples == 0 || sample.offset != chunkEnd) {
                flushChunk();
                ++chunkCount;
                put(stco, static_cast<std::uint64_t>(static_cast<std::int64_t>(sample.offset) + offsetShift), wide ? 8 : 4);
            }
            ++chunkSamples;
            chunkEnd = sample.offset + sample.size;
            // earliest and latest span the presentation; each sample ends at its presentation time
            // plus its stts delta.
            earliest = std::min(earliest, sample.presentationTime);
            const auto end = sample.presentationTime + std::max<std::int64_t>(delta, 0);
            latest = std::max(latest, end);
        }
        flushChunk();
        if (deltaRun > 0) {
            put(stts, deltaRun, 4);
            put(stts, lastDelta, 4);
            ++sttsCount;
        }
        if (offsetRun > 0) {
            put(ctts, offsetRun, 4);
            put(ctts, static_cast<std::uint32_t>(static_cast<std::int32_t>(lastOffset)), 4);
            ++cttsCount;
        }
        // The edit list: presentation from output time zero (or the first sample after it), cut at
        // the session's end.
        Box elst("elst", 0);
        std::uint32_t editCount = 0;
        Bytes edits;
        std::uint64_t trackDuration = 0;
        if (!samples.empty()) {
            // Presentation starts at the first presented frame for encoded audio, and otherwise at
            // the earliest presentation time. It never starts before 0, nor before presentedFrom_
            // measured from the session start.
            std::int64_t from = std::max<std::int64_t>(input.presentationStart_.value_or(earliest), 0);
            if (input.presentedFrom_ && input.presentedFrom_->isNumeric()) {
                const auto start = sessionStart_.value_or(MediaTime(0, 1));
                from = std::max(from, input.rescale(*input.presentedFrom_) - input.rescale(start));
            }
            // It ends at the latest presentation end, or earlier at encoded audio's last sent
            // frame.
            std::int64_t to = std::min(latest, input.presentationEnd_.value_or(latest));
            // Cut at the session's end: in the end's own time scale, where the movie has it, exactly.
            std::optional<std::int64_t> exactEnd;
            if (endLimit && endLimit->isNumeric()) {
                const auto start = sessionStart_.value_or(MediaTime(0, 1));
                const auto end = rescaled(endLimit->value, endLimit->timescale, scale) -
                                 rescaled(start.value, start.timescale, scale);
                if (end <= to) {
                    to = end;
                    // When the session end's own time scale is the movie's, the edit length is
                    // taken from the end value itself rather than through the track time scale, so
                    // no second rounding enters.
                    if (static_cast<std::uint32_t>(endLimit->timescale) == movieTimescale)
                        exactEnd = endLimit->value - rescaled(start.value, start.timescale, movieTimescale);
                }
            }
            // Time before from becomes an empty edit, with media time -1, in the movie time scale.
            if (from > 0) {
                const auto empty = static_cast<std::uint64_t>(rescaled(from, scale, movieTimescale));
                put(edits, empty, 4);
                put(edits, 0xFFFFFFFF, 4);
                put(edits, 0x10000, 4);
                ++editCount;
                trackDuration += empty;
            }
            // The media edit starts at from, given as media time, which counts from the first
            // decode time. Example: scale 90000, first decode -3000, from 0 and to 900000 in a
            // 1000 movie scale give length 10000 and media time 3000.
            if (to > from) {
                const auto length = static_cast<std::uint64_t>(
                    exactEnd ? *exactEnd - rescaled(from, scale, movieTimescale) : rescaled(to - from, scale, movieTimescale));
                put(edits, length, 4);
                put(edits, static_cast<std::uint64_t>(from - firstDecode), 4);
                put(edits, 0x10000, 4);
                ++editCount;
                trackDuration += length;
            }
        }
        elst.u32(editCount).bytes(edits);
        // An audio file states the session's length where its sound ends within the rounding of a
        // source's header (two of its ticks either way): the length reads back as that header had it.
        if (type_ == FileType::m4a && endLimit && endLimit->isNumeric() && endLimit->timescale > 0 &&
            trackDuration > 0) {
            const auto start = sessionStart_.value_or(MediaTime(0, 1));
            const auto span = rescaled(endLimit->value, endLimit->timescale, movieTimescale) -
                              rescaled(start.value, start.timescale, movieTimescale);
            // Example: with movie and end time scales both 44100, the margin is 2, so a track
            // duration of 441001 against a span of 441000 becomes 441000.
            const auto margin = rescaled(2, endLimit->timescale, movieTimescale);
            if (span > 0 && std::llabs(span - static_cast<std::int64_t>(trackDuration)) <= margin)
                trackDuration = static_cast<std::uint64_t>(span);
        }
        movieDuration = std::max(movieDuration, trackDuration);

        const auto& type = input.mediaType_;
        std::uint16_t group = 0;
        bool enabled = input.enabled_;
        // A grouped input takes its group's number, counted from 1, as its alternate group. It is
        // enabled only if it is the group's default, so a group with no default has every member
        // disabled.
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            const auto& members = groups_[g].inputs;
            if (std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.get() == &input; }) !=
                members.end()) {
                group = static_cast<std::uint16_t>(g + 1);
                enabled = groups_[g].defaultInput.get() == &input;
            }
        }
        const auto size = input.naturalSize_.value_or(VideoSize{});
        // The flags carry 0x1 when the track is enabled, and 0x2 (in movie) is always set.
        Box tkhd("tkhd", (enabled ? 1u : 0u) | 2u);
        // The tkhd fields: the two times, the track ID (index + 1), a reserved word, the duration
        // in movie time scale and eight reserved bytes. Then come layer, alternate group, volume
        // in 8.8, a reserved word, the matrix, and width and height in 16.16, zero for non-video.
        tkhd.u32(created).u32(modified).u32(static_cast<std::uint32_t>(index + 1)).u32(0).u32(trackDuration).zeros(8);
        tkhd.u16(0).u16(group).u16(static_cast<std::uint32_t>(fixed(input.volume_, 256) & 0xFFFF)).u16(0);
        matrix(tkhd, input.transform_);
        tkhd.u32(static_cast<std::uint32_t>(fixed(type == "vide" ? size.width : 0, 65536)));
        tkhd.u32(static_cast<std::uint32_t>(fixed(type == "vide" ? size.height : 0, 65536)));

        Box trak("trak");
        trak.child(tkhd.finish());
        trak.child(Box("edts").child(elst.finish()).finish());
        // tref gets one child per association type, in the order types first appear. Each child
        // lists the referenced track IDs in the order they were added.
        if (!input.associations_.empty()) {
            Box tref("tref");
            std::vector<std::string> types;
            for (const auto& [kind, other] : input.associations_) {
                if (std::find(types.begin(), types.end(), kind) == types.end()) types.push_back(kind);
            }
            for (const auto& kind : types) {
                Box entry(kind);
                for (const auto& [k, other] : input.associations_) {
                    if (k == kind) entry.u32(trackID(other));
                }
                tref.child(entry.finish());
            }
            trak.child(tref.finish());
        }
        Box mdia("mdia");
        // The mdhd duration is the sum of the stts deltas in the track's own time scale, not the
        // edited length.
        mdia.child(Box("mdhd", 0).u32(created).u32(modified).u32(static_cast<std::uint32_t>(scale)).u32(mediaDuration)
                       .u16(packedLanguage(input.language_)).u16(0).finish());
        if (input.extendedLanguage_) mdia.child(Box("elng", 0).text(*input.extendedLanguage_).u8(0).finish());
        mdia.child(Box("hdlr", 0).u32(0).text(type).zeros(12).u8(0).finish());
        Box minf("minf");
        // Video and sound get their own media header boxes. Other tracks get gmhd in QuickTime
        // files and a null header otherwise.
        if (type == "vide") {
            minf.child(Box("vmhd", 1).u16(0).zeros(6).finish());
        } else if (type == "soun") {
            minf.child(Box("smhd", 0).u16(0).u16(0).finish());
        } else if (quickTime) {
            minf.child(Box("gmhd").child(Box("gmin", 0).u16(0x40).zeros(6).u16(0).u16(0).finish()).finish());
        } else {
            minf.child(Box("nmhd", 0).finish());
        }
        // A single data reference with flag 1 marks the media as held in this same file.
        minf.child(Box("dinf").child(Box("dref", 0).u32(1).child(Box("url ", 1).finish()).finish()).finish());
        Box stbl("stbl");
        stbl.child(Box("stsd", 0).u32(1).bytes(input.sampleEntry()).finish());
        stbl.child(Box("stts", 0).u32(sttsCount).bytes(stts).finish());
        if (needsCtts) stbl.child(Box("ctts", 1).u32(cttsCount).bytes(ctts).finish());
        if (!allSync) stbl.child(Box("stss", 0).u32(stssCount).bytes(stss).finish());
        stbl.child(Box("stsc", 0).u32(stscCount).bytes(stsc).finish());
        // Sample size 0 in stsz means every size is listed, one per sample.
        stbl.child(Box("stsz", 0).u32(0).u32(samples.size()).bytes(stsz).finish());
        stbl.child(Box(wide ? "co64" : "stco", 0).u32(chunkCount).bytes(stco).finish());
        minf.child(stbl.finish());
        mdia.child(minf.finish());
        trak.child(mdia.finish());
        trak.bytes(metadataBoxes(input.metadata_, quickTime));
        tracks.push_back(trak.finish());
    }
    Box mvhd("mvhd", 0);
    // The mvhd fields: rate 1.0, volume 1.0, reserved bytes, the identity matrix, 24 predefined
    // bytes, then a next track ID one past the last input's.
    mvhd.u32(created).u32(modified).u32(movieTimescale).u32(movieDuration).u32(0x10000).u16(0x100).zeros(10);
    matrix(mvhd, AffineTransform::identity());
    mvhd.zeros(24).u32(inputs_.size() + 1);
    moov.child(mvhd.finish());
    for (const auto& track : tracks) moov.child(track);
    moov.bytes(metadataBoxes(metadata_, quickTime));
    return moov.finish();
}

bool Writer::finishWriting() {
    if (status_ != Status::writing) return false;
    try {
        // Flushes each input's encoder. If that fails the writer, finishing stops before the mdat
        // size or moov is written.
        for (const auto& input : inputs_) input->markAsFinished();
        if (status_ != Status::writing) return false;
        const auto mediaEnd = position_;
        // mediaSize includes the 16-byte mdat header, since mediaStart_ is the box's start.
        const auto mediaSize = mediaEnd - mediaStart_;
        std::vector<std::uint8_t> size;
        for (int shift = 56; shift >= 0; shift -= 8) size.push_back(static_cast<std::uint8_t>(mediaSize >> shift));
        if (::pwrite(file_.get(), size.data(), 8, static_cast<off_t>(mediaStart_ + 8)) != 8)
            throw std::system_error(errno, std::generic_category(), "write");
        if (!networkUse_) {
            write(movie(0));
        } else {
            // The movie goes before the media: the media moves up in place, from its end backwards.
            auto moov = movie(0);
            auto shifted = movie(static_cast<std::int64_t>(moov.size()));
            if (shifted.size() != moov.size()) shifted = movie(static_cast<std::int64_t>(shifted.size()));
            const auto shift = shifted.size();
            std::vector<std::uint8_t> block(1 << 20);
            std::uint64_t end = mediaEnd;
            // Blocks of up to 1 MiB are copied from the media's end backwards. Since they move
            // forward, each source block is read before the overlapping bytes it lands on are
            // overwritten.
            while (end > mediaStart_) {
                const auto length = std::min<std::uint64_t>(block.size(), end - mediaStart_);
                const auto from = end - length;
                if (::pread(file_.get(), block.data(), length, static_cast<off_t>(from)) != static_cast<ssize_t>(length) ||
                    ::pwrite(file_.get(), block.data(), length, static_cast<off_t>(from + shift)) !=
                        static_cast<ssize_t>(length)) {
                    throw std::system_error(errno, std::generic_category(), "write");
                }
                end = from;
            }
            // moov is written where mdat began, filling exactly the gap the shifted media left.
            position_ = mediaStart_;
            write(shifted);
        }
        // The data is synced before the status turns completed, so a sync failure fails the write
        // instead.
        if (::fsync(file_.get()) != 0) throw std::system_error(errno, std::generic_category(), "sync");
        file_ = platform::fs::UniqueFd();
        status_ = Status::completed;
        return true;
    } catch (const std::exception& error) {
        fail(error.what());
        return false;
    }
}

}  // namespace zorvane::media
