#pragma once

// Writes an ISO movie (MP4, QuickTime or M4V): inputs that take samples as stored (passthrough) or
// pictures to encode, written in the order they were added, with their groups, associations and
// metadata. The writer is synchronous: an input is ready whenever the writer is writing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/formats/video/media_time.h"
#include "engine/formats/video/video_geometry.h"
#include "engine/media/format_description.h"
#include "engine/media/metadata_item.h"
#include "engine/media/reader.h"
#include "platform/fs/unique_fd.h"
#include "platform/media/audio_encoder.h"
#include "platform/media/encoder.h"

namespace zorvane::media {

enum class FileType : std::uint8_t { mp4, mov, m4v, m4a };

struct VideoSettings {
    std::string codec;  // "avc1" or "hvc1"
    int width = 0;
    int height = 0;
    std::int64_t averageBitRate = 0;
    double expectedFrameRate = 0;
    std::optional<std::string> colorPrimaries;
    std::optional<std::string> transferFunction;
    std::optional<std::string> ycbcrMatrix;
    bool fullRange = false;
    // HDR: 10-bit Main10 with static metadata in the stream and the sample entry.
    bool highDynamicRange = false;
    std::optional<std::vector<std::uint8_t>> masteringDisplay;  // mdcv payload
    std::optional<std::vector<std::uint8_t>> contentLight;      // clli payload
    int threads = 1;
    // The pixel spacing (pasp and the stream's aspect ratio); square pixels stated by no box when none.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pixelAspect;
};

// AAC: the encoder takes the rate and channels as they come; nothing is resampled.
struct AudioSettings {
    double sampleRate = 0;
    int channels = 0;
    std::int64_t averageBitRate = 0;  // all channels together
};

class Writer;

class WriterInput {
public:
    // Samples are written as stored; the hint's entry becomes the sample entry.
    WriterInput(std::string mediaType, std::optional<FormatDescription> sourceFormatHint);
    // Pictures are encoded with the settings.
    explicit WriterInput(VideoSettings settings);
    // Decoded audio of the settings' rate and channels is encoded, in any buffer sizes.
    explicit WriterInput(AudioSettings settings);
    ~WriterInput();
    WriterInput(const WriterInput&) = delete;
    WriterInput& operator=(const WriterInput&) = delete;

    const std::string& mediaType() const { return mediaType_; }

    void setTransform(const AffineTransform& transform) { transform_ = transform; }
    void setNaturalSize(VideoSize size) { naturalSize_ = size; }
    void setMediaTimeScale(std::int32_t scale) { mediaTimeScale_ = scale; }
    void setPreferredVolume(float volume) { volume_ = volume; }
    void setMarksOutputTrackAsEnabled(bool enabled) { enabled_ = enabled; }
    void setLanguageCode(std::optional<std::string> code) { language_ = std::move(code); }
    void setExtendedLanguageTag(std::optional<std::string> tag) { extendedLanguage_ = std::move(tag); }
    void setMetadata(std::vector<MetadataItem> items) { metadata_ = std::move(items); }
    void setExpectsMediaDataInRealTime(bool) {}
    // Passthrough: where presentation starts, so that what comes before it (an encoder's priming)
    // stays hidden behind a later start. By default the first sample's time, or zero.
    void setPresentationStart(MediaTime time) { presentedFrom_ = time; }

    // Any four-character association between inputs of one writer is accepted.
    bool canAddTrackAssociation(const WriterInput& other, const std::string& type) const;
    void addTrackAssociation(const WriterInput& other, const std::string& type);

    bool isReadyForMoreMediaData() const;
    // Passthrough: the sample's stored bytes; encoding: its decoded picture or audio, audio taken
    // as following on from the first buffer's time. False when the writer is not writing or the
    // sample cannot be written; the writer then has failed with the error.
    bool appendSample(const Sample& sample);
    void markAsFinished();

private:
    friend class Writer;
    friend class FrameAdaptor;
    struct Stored {
        std::uint64_t offset;
        std::uint32_t size;
        std::int64_t decodeTime;
        std::int64_t presentationTime;
        std::int64_t duration;
        bool sync;
    };
    bool appendPicture(const platform::media::DecodedPicture& picture, MediaTime time, MediaTime duration);
    void appendAudio(const platform::media::DecodedAudio& audio, MediaTime time);
    void sendAudio(std::size_t offset);
    void drainEncoder();
    void store(std::span<const std::uint8_t> bytes, std::int64_t presentation, std::int64_t decode,
               std::int64_t duration, bool sync);
    std::int32_t timeScale() const;
    std::int64_t rescale(MediaTime time) const;
    std::vector<std::uint8_t> sampleEntry() const;
    std::vector<std::uint8_t> audioSampleEntry() const;

    std::string mediaType_;
    std::optional<FormatDescription> hint_;
    std::optional<VideoSettings> settings_;
    std::unique_ptr<platform::media::Encoder> encoder_;
    std::vector<std::uint8_t> configuration_;  // avcC or hvcC payload
    std::map<std::int64_t, std::int64_t> pendingDurations_;
    std::optional<AudioSettings> audioSettings_;
    std::unique_ptr<platform::media::AudioEncoder> audioEncoder_;
    std::vector<float> pendingAudio_;  // interleaved, less than one encoder frame after each append
    std::int64_t audioStart_ = 0;      // the first frame's output time, in samples
    std::int64_t audioFrames_ = 0;     // frames sent to the encoder
    // Encoded audio: where presentation starts and ends, the priming and the padding left out.
    std::optional<std::int64_t> presentationStart_;
    std::optional<std::int64_t> presentationEnd_;
    std::optional<MediaTime> presentedFrom_;
    AffineTransform transform_;
    std::optional<VideoSize> naturalSize_;
    std::int32_t mediaTimeScale_ = 0;
    float volume_ = 1;
    bool enabled_ = true;
    std::optional<std::string> language_;
    std::optional<std::string> extendedLanguage_;
    std::vector<MetadataItem> metadata_;
    std::vector<std::pair<std::string, const WriterInput*>> associations_;
    Writer* writer_ = nullptr;
    std::vector<Stored> samples_;
    bool finished_ = false;
};

// Pictures whose planes are kept for the next frame of the same layout and size, so an encoding
// loop does not allocate a frame per frame.
class FramePool {
public:
    // A picture of the layout and size with its planes and strides set; its samples are stale.
    platform::media::DecodedPicture makePicture(platform::media::PixelFormat format, int width, int height);
    // Keeps the picture's planes for a later makePicture.
    void recycle(platform::media::DecodedPicture&& picture);

private:
    static constexpr std::size_t capacity = 4;
    std::vector<platform::media::DecodedPicture> free_;
};

// Hands pictures to an encoding input with their times.
class FrameAdaptor {
public:
    explicit FrameAdaptor(WriterInput& input) : input_(input) {}
    // None until the writer has started writing.
    FramePool* framePool();
    bool appendPicture(const platform::media::DecodedPicture& picture, MediaTime time, MediaTime duration) {
        return input_.appendPicture(picture, time, duration);
    }
    // The picture goes back to the pool once it is encoded.
    bool appendPicture(platform::media::DecodedPicture&& picture, MediaTime time, MediaTime duration);

private:
    WriterInput& input_;
    FramePool pool_;
};

struct WriterInputGroup {
    std::vector<std::shared_ptr<WriterInput>> inputs;
    std::shared_ptr<WriterInput> defaultInput;
};

// The sample entry of a description in an MP4 or M4V file: a QuickTime sound description (version 1
// or 2, or AAC behind a wave box) becomes a version 0 mp4a entry with an esds built from its
// AudioSpecificConfig, an MPEG layer 3 entry an mp4a with object type 0x6B; every other entry is
// the stored one.
std::vector<std::uint8_t> mp4SampleEntry(const FormatDescription& description);

// Whether the file type can carry the input's media.
bool canApply(FileType type, const WriterInput& input);
// Whether an AAC encoder takes the settings: a rate it lists, one or two channels.
bool canApply(FileType type, const AudioSettings& settings);

class Writer {
public:
    enum class Status : std::uint8_t { unknown, writing, completed, failed, cancelled };

    // Throws std::system_error (EEXIST) when the file exists.
    Writer(std::filesystem::path url, FileType type);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void setMetadata(std::vector<MetadataItem> items) { metadata_ = std::move(items); }
    void setShouldOptimizeForNetworkUse(bool value) { networkUse_ = value; }
    // The movie's and every track's creation and modification times, seconds since 1904; a time
    // beyond the 32-bit field is left unstated (0).
    void setCreationTime(std::uint64_t creation, std::uint64_t modification) {
        creationTime_ = creation;
        modificationTime_ = modification;
    }

    bool canAddInput(const WriterInput& input) const;
    void addInput(std::shared_ptr<WriterInput> input);
    bool canAddInputGroup(const WriterInputGroup& group) const;
    void addInputGroup(WriterInputGroup group);

    // Creates the file (never over an existing one); false with the failed status otherwise.
    bool startWriting();
    void startSession(MediaTime time);
    void endSession(MediaTime time);
    // Writes the movie; true when the file is complete.
    bool finishWriting();
    void cancelWriting();

    Status status() const { return status_; }
    const std::optional<std::string>& error() const { return error_; }

private:
    friend class WriterInput;
    friend class FrameAdaptor;
    friend struct WriterTestAccess;
    void fail(const std::string& text);
    std::uint64_t write(std::span<const std::uint8_t> bytes);
    std::vector<std::uint8_t> movie(std::int64_t offsetShift) const;
    std::uint32_t movieTimeScale() const;
    std::uint32_t trackID(const WriterInput* input) const;

    std::filesystem::path url_;
    FileType type_;
    std::vector<MetadataItem> metadata_;
    bool networkUse_ = false;
    std::uint64_t creationTime_ = 0;
    std::uint64_t modificationTime_ = 0;
    std::vector<std::shared_ptr<WriterInput>> inputs_;
    std::vector<WriterInputGroup> groups_;
    platform::fs::UniqueFd file_;
    std::uint64_t position_ = 0;
    std::uint64_t mediaStart_ = 0;  // the mdat header's offset
    std::optional<MediaTime> sessionStart_;
    std::optional<MediaTime> sessionEnd_;
    Status status_ = Status::unknown;
    std::optional<std::string> error_;
};

}  // namespace zorvane::media
