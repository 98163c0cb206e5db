#pragma once

// The demuxers of the container library for FLAC, WAVE and AIFF files, confined: the caller names
// the demuxer (nothing is probed) and every byte is read from an open descriptor (the library is
// handed no name, URL or protocol). Only linear PCM and FLAC streams are taken.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::media {

enum class AudioContainer : std::uint8_t { flac, wave, aiff };

struct AudioStreamFormat {
    bool flac = false;  // else linear PCM
    int sampleRate = 0;
    int channels = 0;
    int bitsPerChannel = 0;  // PCM: bits each sample takes in the file; FLAC: the coded depth
    bool pcmFloat = false;
    bool pcmBigEndian = false;
    bool pcmSigned = true;
    std::vector<std::uint8_t> flacStreamInfo;  // the 34-byte STREAMINFO block
    std::int64_t bitRate = 0;                  // 0 when the container does not tell
};

struct AttachedPicture {
    std::string codec;  // "mjpeg", "png" …
    std::vector<std::uint8_t> data;
};

struct AudioPacket {
    std::vector<std::uint8_t> data;
    std::int64_t time = 0;      // in frames of the stream's rate
    std::int64_t duration = 0;  // in frames
};

class AudioDemuxer {
public:
    // Reads the container's header from the descriptor, which must stay open while the demuxer
    // lives; reads go through pread, so the descriptor's offset is never used. Throws MediaError for
    // a file the demuxer refuses, one without an audio stream, and a codec other than PCM or FLAC.
    AudioDemuxer(int fd, AudioContainer container);
    ~AudioDemuxer();
    AudioDemuxer(const AudioDemuxer&) = delete;
    AudioDemuxer& operator=(const AudioDemuxer&) = delete;

    const AudioStreamFormat& format() const;
    // The frames the header states; none when it does not.
    std::optional<std::int64_t> statedFrameCount() const;
    // The tags of the file and of the audio stream, as the library names them ("title", "track" …),
    // in stored order.
    std::vector<std::pair<std::string, std::string>> tags() const;
    // The embedded pictures, in stored order.
    std::vector<AttachedPicture> pictures() const;

    // The next packet of the audio stream; none at the end. Throws MediaError when a read fails.
    std::optional<AudioPacket> nextPacket();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform::media
