#pragma once

// Re-encodes the video track of an MP4, MOV or M4V file into a new file of the same kind, every
// other track, group, association and metadata item carried across as stored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/files/file_compression_progress.h"
#include "engine/formats/video/video_descriptor.h"
#include "engine/media/asset.h"
#include "engine/media/reader.h"
#include "engine/media/writer.h"
#include "engine/video/compress/video_compressor_failure.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

struct Transcoder {
    const media::Asset* asset = nullptr;
    const media::Track* videoTrack = nullptr;
    std::vector<const media::Track*> passthroughTracks;  // in the asset's order
    std::filesystem::path destination;
    media::FileType fileType = media::FileType::mp4;
    VideoDescriptor descriptor;
    std::int64_t bitrate = 0;
    double sourceFrameRate = 0;
    double targetFrameRate = 0;
    // Whether the writer takes an association between two inputs; the writer's own test when empty.
    std::function<bool(const media::WriterInput&, const media::WriterInput&, const std::string&)> acceptsAssociation;

    // Writes destination. Throws VideoCompressorFailure, the media layer's and the file system's
    // errors, ISOBaseMedia::Failure from the chapter repair, and Cancelled.
    void run() const;
    // Throws VideoCompressorFailure::unsupportedContainer for a codec other than H.264 or HEVC.
    media::VideoSettings videoOutputSettings() const;

    // "com.brimvaler.video.transcode": every copy loop of the process runs there, one at a time.
    static platform::SerialQueue& queue();

    // The first frame at or after each tick of a target-rate grid that starts at the first frame
    // with a finite time.
    class FrameDecimator {
    public:
        FrameDecimator(double sourceFrameRate, double targetFrameRate)
            : source_(sourceFrameRate), target_(targetFrameRate) {}
        bool keep(double time);

    private:
        double source_, target_;
        std::optional<double> first_;
        double nextSlot_ = 0;
    };

    struct BlockingWork {
        media::Reader* reader = nullptr;
        media::Writer* writer = nullptr;
        std::pair<media::TrackOutput*, std::shared_ptr<media::WriterInput>> video;
        std::vector<std::pair<media::TrackOutput*, std::shared_ptr<media::WriterInput>>> others;
        double sourceFrameRate = 0;
        double targetFrameRate = 0;
        std::shared_ptr<platform::TranscodeCancellation> cancellation;
        double timelineStart = 0;
        double timelineDuration = 0;
        FileCompressionProgress::ReporterRef report;

        // The copy loop and the writer's finish; on the transcode queue.
        void run() const;
        void copySamples() const;
    };

    // Copies the per-track settings of the track onto the input.
    static void copyTrackProperties(const media::Track& track, media::WriterInput& input);

    // The track carry-over onto a writer. inputs maps source track IDs to inputs; returns whether a
    // refused chapter reference waits for the chapter repair.
    struct CarryOver {
        const media::Asset& asset;
        media::Reader& reader;
        media::Writer& writer;
        std::map<std::uint32_t, std::shared_ptr<media::WriterInput>> inputs;
        std::vector<std::pair<media::TrackOutput*, std::shared_ptr<media::WriterInput>>> pairs;
        bool chapterRepair = false;

        void carryPassthroughTracks(const std::vector<const media::Track*>& tracks);
        void addInputsInSourceOrder();
        void rebuildAlternateGroups();
        // accepts answers whether the writer takes an association; the writer's own test by default.
        void rebuildAssociations(
            const std::function<bool(const media::WriterInput&, const media::WriterInput&, const std::string&)>&
                accepts = {});
    };
};

}  // namespace zorvane
