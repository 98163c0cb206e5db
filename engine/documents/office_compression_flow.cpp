// The Office compressor's entry and its document flow: decide whether the document is to be done,
// run the media pass, put the accepted members back, follow them in the iWork data references,
// write the new document and mark it.

#include <algorithm>
#include <map>
#include <utility>

#include "engine/documents/office_compressor.h"
#include "engine/documents/office_container_writer.h"
#include "engine/documents/office_validation.h"
#include "engine/documents/office_work_gate.h"
#include "engine/files/file_version.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/uuid.h"
#include "platform/fs/private_folder.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/processor_count.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

CodecOutput declined(CodecDeclineReason reason) {
    return CodecOutput::declined(reason);
}

// Inspection's refusals that leave the document alone; none for every other failure.
std::optional<CodecDeclineReason> declineFor(const OfficeInspector::Failure& failure) {
    switch (failure.kind()) {
        case OfficeInspector::Failure::Case::protectedDocument:
            return CodecDeclineReason::protectedDocument();
        case OfficeInspector::Failure::Case::signedDocument:
            return CodecDeclineReason::signedDocument();
        case OfficeInspector::Failure::Case::unsupported:
            return CodecDeclineReason::unsupportedDocument();
        default:
            return std::nullopt;
    }
}

}  // namespace

OfficeCompressor::OfficeCompressor(CodecRegistry registry, VideoCompressing video)
    : registry_(std::move(registry)), video_(std::move(video)) {}

bool OfficeCompressor::supports(const MediaFormat& format) const {
    return format.kind() == MediaFormat::Kind::office;
}

CodecOutput OfficeCompressor::compress(const Path& source, const Path& destination, CompressionLevel level,
                                       CompressionEffort effort) const {
    return OfficeWorkGate::withPermit([&] { return compressDocument(source, destination, level, effort); });
}

CodecOutput OfficeCompressor::compressDocument(const Path& source, const Path& destination,
                                               CompressionLevel level, CompressionEffort effort) const {
    platform::checkCancellation();
    const auto format = OfficeFormat::detect(source);
    if (!format) return declined(CodecDeclineReason::unsupportedDocument());

    OfficeDescriptor descriptor;
    try {
        descriptor = OfficeInspector::inspect(source, *format);
    } catch (const OfficeInspector::Failure& failure) {
        if (const auto reason = declineFor(failure)) return declined(*reason);
        throw;
    }
    if (const auto marked = readOfficeMarker(source, descriptor); marked && *marked >= level)
        return declined(CodecDeclineReason::alreadyProcessed());

    const auto container = OfficeContainer::open(source);
    // Every scratch file of the run lies in it; it goes on every way out, after the media pass has
    // ended every job.
    const platform::fs::PrivateFolder jobFolder(destination.parent_path(), ".office-jobs-");
    auto levels = OfficeResourceMarker::read(source, descriptor);
    auto digests = descriptor.hashes;
    std::vector<Finished> finished;
    std::vector<Job> videoJobs;
    const int width = std::max(1, platform::activeProcessorCount());
    const bool iWork = format->isIWork();

    // The members the media pass cannot replace are deflated again for the write meanwhile, on
    // processors the jobs leave idle.
    DocumentZIPWriter::PreparedMembers ahead;
    platform::TaskGroup aheadGroup;
    aheadGroup.spawn([&] {
        ahead = OfficeContainerWriter::prepareUntouched(
            container, iWork, effort,
            [&](const std::string& name) { return descriptor.media.contains(name); });
    });
    {
        platform::ThrowingTaskGroup<Finished> group;
        recompressMedia(group, descriptor, levels, level, container, jobFolder.path(), effort, width,
                        finished, videoJobs);
    }
    for (const auto& job : videoJobs) {
        platform::checkCancellation();
        finished.push_back(runVideoJob(job, level));
    }

    aheadGroup.waitAll();

    sortFinished(finished);
    std::map<std::string, Path> replacements;
    IWorkArchive::Resources resources;
    bool replaced = false;
    for (const auto& [job, candidate, memberBytes] : finished) {
        if (!candidate) continue;
        digests[job.name] = candidate->digest;
        levels[sha256HexString(candidate->digest)] = level;
        replacements[job.name] = job.output;
        if (iWork) resources[job.name] = candidate->resource;
        replaced = true;
    }

    if (!resources.empty()) {
        std::map<std::string, std::vector<std::uint8_t>> index;
        try {
            index = OfficeInspector::rewriteIWorkIndex(container, resources);
        } catch (const OfficeInspector::Failure& failure) {
            if (failure.kind() == OfficeInspector::Failure::Case::unsupported)
                return declined(CodecDeclineReason::unsupportedDocument());
            throw;
        } catch (const DocumentZIP::Failure& failure) {
            if (failure.kind() == DocumentZIP::Failure::Case::unsupported)
                return declined(CodecDeclineReason::unsupportedDocument());
            throw;
        }
        for (const auto& [name, bytes] : index) {
            const auto file = jobFolder.path() / platform::crypto::newUUIDString();
            platform::fs::writeNewFile(file, bytes);
            replacements[name] = file;
        }
    }

    const auto records = OfficeResourceMarker::lines(levels, digests, descriptor.media);
    OfficeContainerWriter::write(container, destination, replacements, effort, iWork, records,
                                 std::move(ahead));
    const auto written = OfficeInspector::inspect(destination, *format);
    writeOfficeMarker(destination, written, level);
    OfficeResourceMarker::writeDocumentAttribute(levels, destination, written);
    return CodecOutput::wrote(std::nullopt, !replaced);
}

}  // namespace zorvane
