// The media half of the Office compressor: which members become jobs, and the jobs themselves.

#include <algorithm>
#include <system_error>

#include "engine/documents/media/office_media.h"
#include "engine/documents/office_compressor.h"
#include "engine/files/file_version.h"
#include "engine/formats/video/video_format.h"
#include "engine/images/core/image_memory_budget.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/uuid.h"
#include "platform/fs/bounded_read.h"
#include "platform/fs/directory_tree.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_source.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Bytes = std::vector<std::uint8_t>;
using platform::image::ImageSource;

// Kinds are told from at most this many leading bytes.
constexpr std::size_t kHeadLength = 1024;
// Maximum effort on PNG pictures at optimal is kept for pictures of at most this many pixels.
constexpr std::int64_t kMaximumEffortPixels = 1'000'000;

// The text after the last "." of the name's last component; empty when there is none.
std::string extensionOf(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    const std::size_t dot = leaf.rfind('.');
    return dot == std::string::npos ? std::string() : leaf.substr(dot + 1);
}

// The two scratch files never share a name, and no name can be guessed beforehand.
OfficeCompressor::Job makeJob(const std::string& name, Bytes content, const Path& folder) {
    const std::string extension = "." + extensionOf(name);
    return {name, std::move(content), folder / (platform::crypto::newUUIDString() + extension),
            folder / (platform::crypto::newUUIDString() + extension)};
}

// Steps shared by image and video jobs; encode is the one that differs.
template <class Encode>
OfficeCompressor::Finished runJob(const OfficeCompressor::Job& job, const Encode& encode) {
    platform::checkCancellation();
    platform::fs::writeNewFile(job.input, job.content);
    struct RemoveInput {
        const Path& input;
        ~RemoveInput() { OfficeCompressor::removeQuietly(input); }
    } removeInput{job.input};

    std::optional<OfficeCompressor::Candidate> candidate;
    if (encode().isWrote()) {
        // Reading no more than the member's size is enough to tell whether the output is smaller.
        const Bytes output = platform::fs::readFileUpTo(job.output, job.content.size());
        if (output.size() < job.content.size()) {
            OfficeMedia::compareMedia(job.content, output);
            candidate = {platform::crypto::Sha256::of(output), IWorkArchive::sha1Digest(job.content, output)};
        }
    }
    if (!candidate) OfficeCompressor::removeQuietly(job.output);
    return {OfficeCompressor::Job{job.name, {}, job.input, job.output}, std::move(candidate),
            job.content.size()};
}

}  // namespace

void OfficeCompressor::recompressMedia(platform::ThrowingTaskGroup<Finished>& group,
                                       const OfficeDescriptor& descriptor,
                                       const OfficeResourceMarker::Levels& levels, CompressionLevel level,
                                       const OfficeContainer& container, const Path& jobFolder,
                                       CompressionEffort effort, int width, std::vector<Finished>& finished,
                                       std::vector<Job>& videoJobs) const {
    int running = 0;
    std::uint64_t inFlight = 0;
    const auto collectOne = [&] {
        if (auto done = group.next()) {
            inFlight -= done->memberBytes;
            finished.push_back(std::move(*done));
        }
        --running;
    };
    // descriptor.media is already in member-name order.
    for (const auto& name : descriptor.media) {
        platform::checkCancellation();
        if (const auto digest = descriptor.hashes.find(name); digest != descriptor.hashes.end()) {
            const auto done = levels.find(sha256HexString(digest->second));
            if (done != levels.end() && done->second >= level) continue;
        }
        // Room for the member is made before it is read, so the jobs' bytes and the one being read
        // stay within the limit together.
        const auto waitForRoom = [&](std::uint64_t bytes) {
            while (running > 0 && (running == width || inFlight + bytes > maximumBytesInFlight)) collectOne();
        };
        waitForRoom(container.sizeOf(name));
        Job job = makeJob(name, container.read(name), jobFolder);
        const auto head = std::span(job.content).first(std::min(job.content.size(), kHeadLength));

        const auto format = ImageFormat::detect(head);
        if (auto codec = format ? registry_.codec(*format) : nullptr) {
            ImageSource::Options options;
            options.byteLimit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
            std::optional<CompressionEffort> chosen;
            {
                const auto source = ImageSource::createWithBorrowedData(job.content, options);
                // Animations and pictures that do not open are never recompressed.
                if (source && source->count() == 1) chosen = memberEffort(*format, *source, level, effort);
            }
            if (!chosen) continue;
            const std::uint64_t bytes = job.content.size();
            // A package file may have grown since it was listed.
            waitForRoom(bytes);
            group.spawn([job = std::move(job), level, codec = std::move(codec), effort = *chosen] {
                return runImageJob(job, level, *codec, effort);
            });
            inFlight += bytes;
            ++running;
        } else if (VideoFormat::detect(head) && video_) {
            videoJobs.push_back(std::move(job));
        }
    }
    while (auto done = group.next()) finished.push_back(std::move(*done));
}

OfficeCompressor::Finished OfficeCompressor::runImageJob(const Job& job, CompressionLevel level,
                                                         const ImageCodec& codec, CompressionEffort effort) {
    return runJob(job, [&] { return codec.encode(job.input, job.output, level, MetadataPolicy{}, effort); });
}

OfficeCompressor::Finished OfficeCompressor::runVideoJob(const Job& job, CompressionLevel level) const {
    return runJob(job, [&] { return video_(job.input, job.output, level); });
}

CompressionEffort OfficeCompressor::memberEffort(ImageFormat format,
                                                 const platform::image::ImageSource& source,
                                                 CompressionLevel level, CompressionEffort effort) {
    if (format != ImageFormat::png || level != CompressionLevel::optimal ||
        effort != CompressionEffort::maximum)
        return effort;
    const auto properties = source.properties(0);
    if (!properties) return CompressionEffort::maximum;
    return properties->pixelWidth * properties->pixelHeight <= kMaximumEffortPixels
               ? CompressionEffort::maximum
               : CompressionEffort::standard;
}

void OfficeCompressor::sortFinished(std::vector<Finished>& finished) {
    std::sort(finished.begin(), finished.end(),
              [](const Finished& a, const Finished& b) { return MemberNameOrder()(a.job.name, b.job.name); });
}

void OfficeCompressor::removeQuietly(const Path& url) {
    platform::fs::removeTree(url);
}

}  // namespace zorvane
