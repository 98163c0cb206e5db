#pragma once

// The compressor of Office (DOCX, PPTX, XLSX) and iWork (Pages, Keynote, Numbers) documents: their
// pictures are re-encoded by the image codecs and their videos by the video compressor, every other
// member is kept byte for byte, iWork data references follow the replaced pictures, and the new
// document is written whole to the destination and marked. The source is never written.
//
// The generation marker records the level a document was compressed at and the content it was
// compressed for. It lives in the extended attribute "com.brimvaler.officeOptimization" and, for
// ZIP documents, also in a record at the very end of the archive comment ("\nBrimvalerOffice1:" and
// the mark), both holding the level word, ":" and the document's fingerprint. Writing it never
// changes the fingerprint.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/documents/office_resource_marker.h"
#include "engine/formats/documents/iwork_data_references.h"
#include "engine/formats/documents/office_container.h"
#include "engine/formats/documents/office_descriptor.h"
#include "engine/vocabulary/codec.h"
#include "engine/vocabulary/codec_registry.h"
#include "engine/vocabulary/compression_level.h"
#include "platform/runtime/task.h"

namespace platform::image {
class ImageSource;
}

namespace zorvane {

// The bytes before the last occurrence of marker in data and the text after it to the end; none
// when the marker does not occur or that text is not valid UTF-8.
std::optional<std::pair<std::vector<std::uint8_t>, std::string>> splitTrailingRecord(
    std::span<const std::uint8_t> data, std::string_view marker);

class OfficeCompressor final : public MediaCompressor {
public:
    using Path = std::filesystem::path;
    using Bytes = std::vector<std::uint8_t>;
    // Recompresses one video file into destination at a level, as the video compressor does:
    // declines when it leaves the video as it is, throws on failure.
    using VideoCompressing =
        std::function<CodecOutput(const Path& source, const Path& destination, CompressionLevel level)>;

    // One media member to recompress: its bytes, and two scratch files in the job folder named by
    // fresh UUIDs and the member's extension (none: the names end in "."), the encoder's input
    // and its output.
    struct Job {
        std::string name;
        Bytes content;
        Path input;
        Path output;
    };
    // What the document needs of an accepted output; the output itself stays in the job's output
    // file, so a pass holds no picture once its job has ended.
    struct Candidate {
        OfficeDescriptor::Digest digest;  // SHA-256 of the output
        IWorkArchive::Resource resource;  // SHA-1 digests and lengths of the member and the output
        bool operator==(const Candidate&) const = default;
    };
    // A job's result, its content released: a candidate when the encoder's output is strictly
    // smaller than the member and passed the media comparison, else none. memberBytes is the size
    // the job's content had.
    struct Finished {
        Job job;
        std::optional<Candidate> candidate;
        std::uint64_t memberBytes = 0;
    };

    // The member bytes that image jobs may hold at once; a larger member runs alone.
    static constexpr std::uint64_t maximumBytesInFlight = 268'435'456;

    // Pictures go to the registry's codecs; videos to video, and without one they stay as they are.
    explicit OfficeCompressor(CodecRegistry registry, VideoCompressing video = {});

    // Every Office and iWork format, nothing else.
    bool supports(const MediaFormat& format) const override;
    // compressDocument under the Office work gate (at once when the task already holds it).
    CodecOutput compress(const Path& source, const Path& destination, CompressionLevel level,
                         CompressionEffort effort) const override;

    // Recompresses the document's media members and writes the whole document anew at destination
    // (nothing may exist there; its folder holds the run's job folder, which every way out
    // removes). Declines unsupportedDocument (not a document, or refused by inspection or by the
    // iWork data references), signedDocument, protectedDocument, or alreadyProcessed (marked at
    // this level or harder), writing nothing. Otherwise the document is written even when nothing
    // was replaced, inspected, marked at level and given its resource records, and the answer is
    // wrote with pixelsUntouched when no member was replaced. Image jobs run at most
    // activeProcessorCount at a time, video jobs one at a time after them; any job's error cancels
    // the others, waits for them, and is thrown, like every other error (platform::Cancelled
    // included).
    CodecOutput compressDocument(const Path& source, const Path& destination, CompressionLevel level,
                                 CompressionEffort effort) const;

    // The media pass, run in group: the media members in name order, skipped when their digest is
    // recorded in levels at level or harder; a single-frame picture with a codec becomes an image
    // job in group (at most width at once, holding at most maximumBytesInFlight of members: until
    // there is room for a member's recorded size the next to finish is collected first, before the
    // member is read; one larger than the limit runs alone), a video becomes an entry of videoJobs when there
    // is a video compressor, anything else is left. Every image result lands in finished, in completion
    // order. Throws container read errors, the first job error and Cancelled (tested before each member).
    void recompressMedia(platform::ThrowingTaskGroup<Finished>& group, const OfficeDescriptor& descriptor,
                         const OfficeResourceMarker::Levels& levels, CompressionLevel level,
                         const OfficeContainer& container, const Path& jobFolder, CompressionEffort effort,
                         int width, std::vector<Finished>& finished, std::vector<Job>& videoJobs) const;
    // One image job: the member written to the input file, encoded with every kind of metadata kept,
    // the output read back (with pread) and compared. The input file is removed on every way out
    // after it was written, the output whenever there is no candidate. Throws the file errors, the
    // codec's errors, the media comparison's failure and Cancelled.
    static Finished runImageJob(const Job& job, CompressionLevel level, const ImageCodec& codec,
                                CompressionEffort effort);
    // The same through the video compressor.
    Finished runVideoJob(const Job& job, CompressionLevel level) const;
    // Maximum effort on PNG pictures at optimal only up to 1,000,000 pixels (maximum when the size
    // cannot be read); otherwise effort.
    static CompressionEffort memberEffort(ImageFormat format, const platform::image::ImageSource& source,
                                          CompressionLevel level, CompressionEffort effort);
    // By member name, in member-name order.
    static void sortFinished(std::vector<Finished>& finished);
    // Removes a file or folder with all it holds; failures are ignored.
    static void removeQuietly(const Path& url);

    static constexpr std::string_view markerRecord = "\nBrimvalerOffice1:";
    // The whole archive comment, record included, fits the end record's 16-bit length.
    static constexpr std::size_t maximumCommentLength = 65'535;
    // An attribute outside 1 to 255 bytes is no mark.
    static constexpr std::size_t maximumAttributeLength = 255;

    // The highest level at which this very content was marked, from the attribute or the comment
    // record, either alone being enough; none when neither holds a mark for the descriptor's
    // fingerprint. Never throws.
    static std::optional<CompressionLevel> readOfficeMarker(const std::filesystem::path& url,
                                                            const OfficeDescriptor& descriptor) noexcept;

    // Marks the document at url, whose descriptor is given, as done at level. A ZIP document's
    // comment record is replaced in place (only the end record and the comment are rewritten; an
    // invalid old record stays in front of the new one), then the attribute is set. Throws the
    // archive reader's errors, DocumentZIP::Failure limitExceeded when the comment would exceed
    // 65,535 bytes (the file untouched), the file's std::system_error, and for a folder package
    // DocumentZIP::Failure unsupported when the attribute cannot be set (a ZIP document's comment
    // carries the mark then).
    static void writeOfficeMarker(const std::filesystem::path& url, const OfficeDescriptor& descriptor,
                                  CompressionLevel level);

    // Two parts when split at ":" (empty parts dropped): a level word, and 64 hexadecimal digits.
    static bool isValidMarkerPayload(std::string_view text);

private:
    CodecRegistry registry_;
    VideoCompressing video_;
};

}  // namespace zorvane
