// The WebM writer: the video re-encoded packet by packet, every other byte of the container kept,
// new SeekHead, Cues and Cluster sizes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/av1_metadata.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "engine/video-containers/native_webm_codec.h"
#include "engine/video-containers/webm_document.h"
#include "engine/video-containers/webm_ids.h"
#include "engine/video-containers/webm_work.h"

namespace zorvane {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Bytes kept at the start of the segment payload for the SeekHead, which is only known at the end;
// run() fills them and pads the rest with a Void element.
constexpr std::int64_t reservedArea = 4096;
// Shared cap for the key-frame plan and the writer, so keyFrames_ and the block index cannot
// outgrow each other.
constexpr std::size_t maximumVideoBlocks = 5'000'000;
constexpr std::size_t maximumCuePoints = 100'000;

[[noreturn]] void throwErrno() {
    throw std::system_error(errno, std::generic_category());
}

// The output file: appended to in one pass, patched in place where sizes become known.
class Output {
public:
    explicit Output(const std::filesystem::path& path) {
        // O_TRUNC discards any previous content, and O_NOFOLLOW makes the open fail when the
        // destination's last path component is a symbolic link.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        // A failed open is reported as an encoding failure; once the descriptor exists, a failed
        // fdopen closes it and throws errno instead.
        if (fd < 0) throw WebMFailure::encodingFailed();
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            ::close(fd);
            throwErrno();
        }
    }
    ~Output() {
        if (file_) std::fclose(file_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Counts bytes appended, not the stdio position, which patch moves temporarily.
    std::int64_t offset() const { return offset_; }
    void append(std::span<const std::uint8_t> bytes) {
        // Empty spans skip fwrite; a short write throws with errno before offset_ advances.
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) throwErrno();
        offset_ += static_cast<std::int64_t>(bytes.size());
    }
    // Overwrites bytes already written and seeks back to offset_ so the next append continues at
    // the end; a patch must stay within offset_, because offset_ is not updated here.
    void patch(std::int64_t at, std::span<const std::uint8_t> bytes) {
        if (::fseeko(file_, at, SEEK_SET) != 0) throwErrno();
        if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) throwErrno();
        if (::fseeko(file_, offset_, SEEK_SET) != 0) throwErrno();
    }
    void close() {
        // Flushes and syncs before closing so any failure surfaces as an exception here rather
        // than in the destructor, which ignores fclose's result.
        if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) throwErrno();
        const int result = std::fclose(file_);
        // Cleared before the result is checked so the destructor never closes the stream a second
        // time.
        file_ = nullptr;
        if (result != 0) throwErrno();
    }

private:
    std::FILE* file_ = nullptr;
    std::int64_t offset_ = 0;
};

// A Void element of exactly size bytes: one ID byte, an eight-byte size field and size - 9 zero
// bytes, so sizes under 9 cannot be expressed; for 4096 the size field holds 4087.
Bytes voidOf(std::int64_t size) {
    if (size < 9) throw WebMFailure::resourceLimit();
    Bytes bytes{static_cast<std::uint8_t>(WebMID::voidElement)};
    const auto length = EBML::encodeSize(static_cast<std::uint64_t>(size - 9), 8, false);
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.resize(static_cast<std::size_t>(size), 0);
    return bytes;
}

Bytes unsignedElement(std::uint64_t id, std::uint64_t value) {
    return EBML::encodeElement(id, encodeBigEndianInteger(value, 0, true));
}

void append(Bytes& to, std::span<const std::uint8_t> bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// One pass of the writer over a parsed document.
class Writer {
public:
    // codec_ is built with true, the re-encoding mode; the alpha codec uses false like the
    // signature's codecs, so alpha packets are only run through it and the original bytes are
    // copied.
    Writer(const WebMDocument& document, CompressionLevel level,
           const platform::TranscodeCancellation& cancellation,
           const FileCompressionProgress::ReporterRef& progress)
        : document_(document),
          cancellation_(cancellation),
          progress_(progress),
          codec_(document, true, level) {
        if (document.video.alpha) alpha_.emplace(document, false, CompressionLevel::light);
    }

    // Order matters: the key-frame plan exists before any AV1 packet is encoded. The first packet
    // is encoded before the output opens so its AV1 configuration header can go into Tracks. The
    // SeekHead is patched in last, once every position is known.
    void run(const std::filesystem::path& destination) {
        cancellation_.throwIfStopped();
        first_ = document_.firstVideoBlock();
        // Only codec 2 (written as av01 by the signature) gets a key-frame plan; otherwise
        // keyFrames_ stays empty and nextKeyFrame returns nothing.
        if (codec_.codec() == 2) planKeyFrames();
        // Kept in firstPacket_ and used by writeVideoBlock when it reaches the block with the same
        // body range, so that packet is encoded once.
        firstPacket_ = codec_.transcode(document_.bytes(first_.packet), first_.key, nextKeyFrame(0));
        cancellation_.throwIfStopped();
        if (codec_.codec() == 2) av1Header_ = codec_.av1ConfigurationHeader();

        Output output(destination);
        output.append(document_.bytes(document_.header.range));
        // The first four bytes are WebMID::segment; these 12 bytes are never patched afterwards.
        static constexpr std::uint8_t segmentHeader[] = {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF,
                                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        output.append(segmentHeader);
        // Seek and cue positions are measured from here, the first byte of the segment payload.
        segmentStart_ = output.offset();
        // The placeholder keeps every later offset fixed while the SeekHead is still unknown.
        output.append(voidOf(reservedArea));
        // Forced report so the caller sees the encoding stage at 0 before the first cluster.
        report(0, true);

        for (const auto& element : document_.top) {
            cancellation_.throwIfStopped();
            // SeekHead and Cues are regenerated below, and top-level CRC-32 and Void would not fit
            // the rewritten layout, so all four are dropped.
            if (element.id == WebMID::seekHead || element.id == WebMID::cues || element.id == WebMID::crc32 ||
                element.id == WebMID::voidElement) {
                continue;
            }
            if (element.id == WebMID::cluster) {
                writeCluster(output, element);
                continue;
            }
            // Every other kept top-level element gets a SeekHead entry at its new offset from
            // segmentStart_.
            seekEntries_.push_back({element.id, output.offset() - segmentStart_});
            // Non-Tracks elements are copied unchanged; Tracks receives the new AV1 CodecPrivate
            // header when av1Header_ is set.
            output.append(document_.rewriteTracks(element, av1Header_, false));
        }
        // A file with no block for the video track is rejected even though everything was written.
        if (videoBlocks_ == 0) throw WebMFailure::malformed();
        if (document_.video.alpha && !sawAlpha_) throw WebMFailure::unsupported("Missing WebM alpha packets");

        // Cues goes after the last cluster and is listed in the SeekHead like the other kept
        // elements.
        seekEntries_.push_back({WebMID::cues, output.offset() - segmentStart_});
        output.append(EBML::encodeElement(WebMID::cues, cuePoints_));

        Bytes seeks;
        for (const auto& [id, position] : seekEntries_) {
            Bytes seek = EBML::encodeElement(WebMID::seekID, encodeBigEndianInteger(id, 0, true));
            append(seek, unsignedElement(WebMID::seekPosition, static_cast<std::uint64_t>(position)));
            append(seeks, EBML::encodeElement(WebMID::seek, seek));
        }
        Bytes area = EBML::encodeElement(WebMID::seekHead, seeks);
        // At least 9 of the 4096 bytes must remain for the trailing Void (4096 - 4087 = 9), the
        // smallest size voidOf accepts.
        if (area.size() > 4087) throw WebMFailure::resourceLimit();
        append(area, voidOf(reservedArea - static_cast<std::int64_t>(area.size())));
        // SeekHead plus Void fill exactly reservedArea bytes, so nothing after them moves.
        output.patch(segmentStart_, area);
        output.close();
    }

private:
    // For each video block, in order, whether it is a key frame: the AV1 encoder is told at each key
    // frame where the next one comes.
    void planKeyFrames() {
        for (const auto& element : document_.top) {
            cancellation_.throwIfStopped();
            if (element.id != WebMID::cluster) continue;
            const auto cluster = document_.readCluster(element);
            for (const auto& child : cluster.children) {
                // Skips the same children as writeCluster, so indexes into keyFrames_ follow the
                // order in which writeVideoBlock counts video blocks.
                if (WebMID::isClusterLayoutHint(child.id)) continue;
                const auto block = document_.readBlock(child, cluster.timecode);
                if (!block || block->number != document_.video.number) continue;
                // Same limit as writeVideoBlock, so an oversized file is rejected before any
                // encoding.
                if (keyFrames_.size() >= maximumVideoBlocks) throw WebMFailure::malformed();
                keyFrames_.push_back(block->key);
            }
        }
    }

    // How many video blocks after the one at index the next key frame comes (0: none does); none
    // without a plan.
    std::optional<std::uint64_t> nextKeyFrame(std::size_t index) const {
        // Example: with plan {key, delta, delta, key}, index 0 gives 3, index 3 gives 0 and index
        // 4 gives nothing.
        if (index >= keyFrames_.size()) return std::nullopt;
        for (std::size_t next = index + 1; next < keyFrames_.size(); ++next) {
            if (keyFrames_[next]) return next - index;
        }
        return 0;
    }

    // Writes a header with a placeholder size, then the children with video blocks re-encoded and
    // layout hints dropped, then patches in the real size; the first key video block also adds a
    // cue for this cluster.
    void writeCluster(Output& output, const EBML::Element& element) {
        const auto cluster = document_.readCluster(element);
        const std::int64_t clusterStart = output.offset();
        // The first four bytes are WebMID::cluster; bytes 4 to 11 are the size field overwritten
        // at the end.
        static constexpr std::uint8_t clusterHeader[] = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0, 0, 0, 0, 0, 0, 0};
        output.append(clusterHeader);
        const std::int64_t payloadStart = output.offset();
        bool cued = false;
        for (const auto& child : cluster.children) {
            cancellation_.throwIfStopped();
            if (WebMID::isClusterLayoutHint(child.id)) continue;
            const auto block = document_.readBlock(child, cluster.timecode);
            // Anything readBlock does not return as a block of the video track, such as other
            // tracks' blocks, is copied byte for byte.
            if (!block || block->number != document_.video.number) {
                output.append(document_.bytes(child.range));
                continue;
            }
            writeVideoBlock(output, *block);
            // At most one cue per cluster, for its first key video block, recording that block's
            // time and the cluster's offset from segmentStart_.
            if (block->key && !cued) {
                if (cuePointCount_ >= maximumCuePoints) throw WebMFailure::resourceLimit();
                Bytes positions = unsignedElement(WebMID::cueTrack, document_.video.number);
                append(positions, unsignedElement(WebMID::cueClusterPosition,
                                                  static_cast<std::uint64_t>(clusterStart - segmentStart_)));
                Bytes point = unsignedElement(WebMID::cueTime, static_cast<std::uint64_t>(block->time));
                append(point, EBML::encodeElement(WebMID::cueTrackPositions, positions));
                append(cuePoints_, EBML::encodeElement(WebMID::cuePoint, point));
                ++cuePointCount_;
                cued = true;
            }
            report(progressOf(*block), false);
        }
        // The payload size goes into the same eight-byte field the header reserved, so the header
        // length never changes.
        output.patch(clusterStart + 4,
                     EBML::encodeSize(static_cast<std::uint64_t>(output.offset() - payloadStart), 8, false));
    }

    void writeVideoBlock(Output& output, const WebMDocument::Block& block) {
        // Video times must be non-negative and strictly increasing across the whole file; times 0,
        // 33, 33 throw at the second 33.
        if (block.time < 0 || (videoBlocks_ > 0 && block.time <= previousTime_) ||
            videoBlocks_ >= maximumVideoBlocks) {
            throw WebMFailure::malformed();
        }
        // This block's position among video blocks, the same position planKeyFrames gave it.
        const auto index = videoBlocks_++;
        previousTime_ = block.time;
        // The results are discarded; the alpha packets stay in the BlockGroup children copied
        // below.
        for (const auto& packet : block.alphaPackets) {
            alpha_->transcode(document_.bytes(packet), block.key);
            sawAlpha_ = true;
        }
        // Only key frames are told the distance to the next key frame; delta frames pass nothing.
        const Bytes packet = block.body.range == first_.body.range
                                 ? std::move(firstPacket_)
                                 : codec_.transcode(document_.bytes(block.packet), block.key,
                                                    block.key ? nextKeyFrame(index) : std::nullopt);
        // The original block header precedes the new packet, and the element keeps its original
        // body ID, so its size follows the new packet.
        Bytes payload(document_.bytes(block.header).begin(), document_.bytes(block.header).end());
        append(payload, packet);
        const Bytes body = EBML::encodeElement(block.body.id, payload);
        if (!block.group) {
            output.append(body);
            return;
        }
        Bytes group;
        // Inside a BlockGroup, CRC-32 is dropped, the body is replaced and every other child is
        // copied in its original order.
        for (const auto& child : *block.group) {
            if (child.id == WebMID::crc32) continue;
            if (child == block.body) {
                append(group, body);
            } else {
                append(group, document_.bytes(child.range));
            }
        }
        output.append(EBML::encodeElement(WebMID::blockGroup, group));
    }

    // Measures by time when the file declares a duration, otherwise by where the block ends in the
    // input; time 500 at scale 1,000,000 with a 10 s duration gives 0.05. Capped at 0.99 so only
    // the validating stage reaches 1.
    double progressOf(const WebMDocument::Block& block) const {
        double fraction = 0;
        if (document_.declaredDuration) {
            fraction = static_cast<double>(block.time) * static_cast<double>(document_.scale) / 1e9 /
                       *document_.declaredDuration;
        } else {
            fraction = static_cast<double>(block.element.range.upperBound) /
                       static_cast<double>(document_.data.size());
        }
        return std::min(fraction, 0.99);
    }

    // always bypasses both checks; otherwise a report needs a larger fraction than the last one
    // and, after the first report, 250 ms since the previous one.
    void report(double fraction, bool always) {
        if (!progress_ || !*progress_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!always) {
            // Written as a negation so a NaN fraction is also dropped.
            if (!(fraction > lastFraction_)) return;
            if (reported_ && now - lastReport_ < std::chrono::milliseconds(250)) return;
        }
        fraction = std::max(fraction, 0.0);
        (*progress_)(FileCompressionProgress{FileCompressionProgress::Stage::encoding, fraction});
        reported_ = true;
        lastFraction_ = fraction;
        lastReport_ = now;
    }

    const WebMDocument& document_;
    const platform::TranscodeCancellation& cancellation_;
    // References only: the document, token and reporter must outlive the Writer, which write()
    // ensures by running it as a temporary.
    const FileCompressionProgress::ReporterRef& progress_;
    NativeWebMCodec codec_;
    std::optional<NativeWebMCodec> alpha_;
    // first_ and firstPacket_ hold the first video block and its pre-encoded packet; firstPacket_
    // is moved out when that block is written.
    WebMDocument::Block first_;
    Bytes firstPacket_;
    std::optional<std::array<std::uint8_t, 4>> av1Header_;
    std::int64_t segmentStart_ = 0;
    // Element ID and offset from segmentStart_ in output order, which become the SeekHead entries.
    std::vector<std::pair<std::uint64_t, std::int64_t>> seekEntries_;
    // Encoded CuePoint elements back to back, wrapped into Cues at the end.
    Bytes cuePoints_;
    std::size_t cuePointCount_ = 0;
    std::size_t videoBlocks_ = 0;
    // One flag per video block, set for key frames; empty unless the codec is AV1.
    std::vector<bool> keyFrames_;
    std::int64_t previousTime_ = 0;
    bool sawAlpha_ = false;
    bool reported_ = false;
    double lastFraction_ = 0;
    std::chrono::steady_clock::time_point lastReport_;
};

}  // namespace

CodecOutput WebMDocument::recompress(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, CompressionLevel level,
                                     FileCompressionProgress::ReporterRef progress) {
    // performWebMWork supplies the cancellation token passed down to the writer.
    return performWebMWork([&](platform::TranscodeCancellation& cancellation) {
        return recompressSnapshot(source, destination, level, progress, cancellation);
    });
}

CodecOutput WebMDocument::recompressSnapshot(const std::filesystem::path& source,
                                             const std::filesystem::path& destination, CompressionLevel level,
                                             const FileCompressionProgress::ReporterRef& progress,
                                             const platform::TranscodeCancellation& cancellation) {
    const WebMDocument document = parse(source);
    document.write(destination, level, cancellation, progress);
    cancellation.throwIfStopped();
    // Written only after write has closed and synced the output.
    GenerationMarker{GenerationMarker::Kind::webm, level}.write(destination);
    cancellation.throwIfStopped();
    // The validating stage at 1.0 follows the encoding stage, which progressOf caps at 0.99.
    if (progress && *progress)
        (*progress)(FileCompressionProgress{FileCompressionProgress::Stage::validating, 1.0});
    return CodecOutput::wrote(std::nullopt, false);
}

void WebMDocument::write(const std::filesystem::path& destination, CompressionLevel level,
                         const platform::TranscodeCancellation& cancellation,
                         const FileCompressionProgress::ReporterRef& progress) const {
    Writer(*this, level, cancellation, progress).run(destination);
}

// Returns the element's bytes unchanged unless it is Tracks and the video codec ID is neither
// V_VP8 nor V_VP9. In that case CRC-32 children are dropped and each AV1 TrackEntry's CodecPrivate
// becomes a 4-byte header plus what AV1Metadata::validate returns for the rest. The writer
// supplies the header; signature form derives it from masked original bytes.
std::vector<std::uint8_t> WebMDocument::rewriteTracks(
    const EBML::Element& element, const std::optional<std::array<std::uint8_t, 4>>& newHeader,
    bool signatureForm) const {
    const auto whole = bytes(element.range);
    if (element.id != WebMID::tracks || video.codecID == "V_VP8" || video.codecID == "V_VP9") {
        return Bytes(whole.begin(), whole.end());
    }
    constexpr std::int64_t maximumChildren = 100'000;
    Bytes tracksPayload;
    for (const auto& entry :
         EBML::readElements(data, element.payload.lowerBound, element.payload.upperBound, maximumChildren)) {
        if (entry.id == WebMID::crc32) continue;
        if (entry.id != WebMID::trackEntry) {
            append(tracksPayload, bytes(entry.range));
            continue;
        }
        const auto fields =
            EBML::readElements(data, entry.payload.lowerBound, entry.payload.upperBound, maximumChildren);
        bool av1 = false;
        for (const auto& field : fields) {
            if (field.id == WebMID::codecID &&
                EBML::readString(data, field.payload.lowerBound, field.payload.upperBound) == "V_AV1") {
                av1 = true;
            }
        }
        Bytes entryPayload;
        for (const auto& field : fields) {
            if (field.id == WebMID::crc32) continue;
            // CodecPrivate is kept unchanged for non-AV1 entries, and in writer form when no new
            // header is available.
            if (field.id != WebMID::codecPrivate || !av1 || (!signatureForm && !newHeader)) {
                append(entryPayload, bytes(field.range));
                continue;
            }
            const auto configuration = bytes(field.payload);
            // Under 4 bytes is malformed for the signature; the writer instead validates an empty
            // remainder and writes the new header with that result.
            if (configuration.size() < 4) {
                if (signatureForm) throw WebMFailure::malformed();
            }
            const auto metadata = AV1Metadata::validate(
                configuration.size() < 4 ? configuration.last(0) : configuration.subspan(4), true);
            Bytes payload;
            if (signatureForm) {
                payload = {0x81, static_cast<std::uint8_t>(configuration[1] & 0xE0),
                           static_cast<std::uint8_t>(configuration[2] & 0x7F), 0x00};
            } else {
                payload.assign(newHeader->begin(), newHeader->end());
            }
            append(payload, metadata);
            append(entryPayload, EBML::encodeElement(WebMID::codecPrivate, payload));
        }
        append(tracksPayload, EBML::encodeElement(WebMID::trackEntry, entryPayload));
    }
    return EBML::encodeElement(WebMID::tracks, tracksPayload);
}

}  // namespace zorvane
