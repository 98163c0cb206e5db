#include "engine/audio/audio_export.h"

#include "engine/files/converted_copy_placement.h"
#include "engine/files/file_compression_progress.h"
#include "engine/files/file_version.h"
#include "engine/formats/video/video_format.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane::AudioExport {
namespace {

using Path = std::filesystem::path;
using Failure = CompressionError::ExportFailure;

// The source's own type, never what a link points to: only a regular file is read at all, so a
// folder, a link, a FIFO or a device is refused before anything is opened.
void acceptRegularFile(const Path& url) {
    if (url.empty() || !url.is_absolute()) throw Failure(Failure::unsupportedFormat);
    if (!platform::fs::statNoFollow(url).isRegular()) throw Failure(Failure::unsupportedFormat);
}

// Acceptance, then the copy written through its scratch folder, checked and placed. What fails
// before the placement leaves nothing beside the source.
template <class Accept, class Write>
CompressionOutcome convert(const Path& url, ExportFormat target, std::string_view candidateName,
                           Accept&& accept, Write&& write) {
    return exportOutcome(url, target, [&] {
        platform::checkCancellation();
        acceptRegularFile(url);
        accept();
        const auto version = FileVersion::capture(url);
        return writeConvertedCopy(url, version, candidateName, "m4a", [&](const Path& candidate) {
            const auto expected = write(url, candidate);
            FileCompressionProgress::reportToCurrent(FileCompressionProgress::Stage::validating, 1.0);
            validate(candidate, expected);
            return convertedCopySize(candidate);
        });
    });
}

}  // namespace

CompressionOutcome failedOutcome(Failure reason, const Path& url, ExportFormat target) {
    return exportFailedOutcome(url, target, reason);
}

CompressionOutcome exportM4A(const Path& url) {
    return convert(
        url, ExportFormat::m4a, "export.m4a",
        [&] {
            if (!isLosslessAudioFile(url)) throw Failure(Failure::unsupportedFormat);
        },
        encode);
}

CompressionOutcome extractAudio(const Path& url) {
    return convert(
        url, ExportFormat::extractAudio, "extract.m4a",
        [&] {
            const auto kind = VideoFormat::detect(platform::fs::readPrefix(url, 1024));
            if (kind != VideoFormat::mp4 && kind != VideoFormat::mov && kind != VideoFormat::m4v)
                throw Failure(Failure::unsupportedFormat);
        },
        extractTrack);
}

platform::SerialQueue& queue() {
    // Never destroyed: a job may still be queued while the process exits.
    static auto* made = new platform::SerialQueue("com.quendalworks.brimvaler.audio-export");
    return *made;
}

}  // namespace zorvane::AudioExport
