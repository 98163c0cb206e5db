// Per-file dispatch: the converter of a convert batch, or in compress mode the image-memory permit,
// detection, the kind's replacer entry with its encode step, the conversion suggestions and the
// outcome.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "engine/documents/office_compressor.h"
#include "engine/documents/office_work_gate.h"
#include "engine/documents/pdf_work_gate.h"
#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_compressor.h"
#include "engine/files/file_version.h"
#include "engine/formats/documents/document_zip.h"
#include "engine/service/compression_service.h"
#include "engine/service/compression_service_detail.h"
#include "engine/vocabulary/media_format.h"
#include "platform/image/decoded_frame_reuse.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Path = std::filesystem::path;
using Replacement = FileReplacer::Replacement;

CompressionOutcome unsupported(const Path& url, std::optional<std::string> detected) {
    return CompressionOutcome::withResult(url, CompressionOutcome::Result::unsupported(std::move(detected)));
}

// The outcome of a replacer run; the conversion is attached by the caller.
CompressionOutcome outcomeOf(const Path& url, const Replacement& replacement) {
    CompressionOutcome outcome;
    outcome.url = url;
    switch (replacement.kind()) {
        case Replacement::Case::replaced:
            outcome.result =
                CompressionOutcome::Result::compressed(replacement.originalBytes(), replacement.newBytes());
            outcome.pixelsUntouched = replacement.pixelsUntouched();
            outcome.quality = replacement.quality();
            outcome.revert = replacement.revert();
            break;
        case Replacement::Case::wouldReplace:
            outcome.result = CompressionOutcome::Result::wouldCompress(replacement.originalBytes(),
                                                                       replacement.newBytes());
            outcome.pixelsUntouched = replacement.pixelsUntouched();
            outcome.quality = replacement.quality();
            break;
        case Replacement::Case::keptOriginal:
            if (replacement.reason() &&
                replacement.reason()->kind() == FileReplacer::KeptReason::Case::codecDeclined &&
                replacement.reason()->declineReason()) {
                outcome.result = CompressionOutcome::Result::unchanged(
                    replacement.bytes(), *replacement.reason()->declineReason());
            } else {
                outcome.result = CompressionOutcome::Result::alreadyOptimal(replacement.bytes());
                outcome.pixelsUntouched = replacement.pixelsUntouched();
                outcome.quality = replacement.quality();
            }
            break;
    }
    return outcome;
}

// A file that holds one document gate, whose content turned into the other document kind since its
// lane was chosen. Waiting for the other gate while holding its own could wait for good on a file
// that turned the other way; the file is left as it is now.
CompressionOutcome contentTurned(const Path& url) {
    return CompressionOutcome::failedOutcome(url, CompressionError::sourceChanged(url));
}

}  // namespace

CompressionOutcome CompressionService::dispatchFile(const FileJob& job) {
    const Path& url = job.url;
    const Neighbours& neighbours = job.collaborators->neighbours;

    if (job.target) {
        const ExportFormat target = *job.target;
        const auto missing = [&] {
            return CompressionOutcome::failedOutcome(
                url, CompressionError::exportFailed(url, target,
                                                    CompressionError::ExportFailure::unsupportedFormat));
        };
        switch (target.value) {
            case ExportFormat::jpeg:
            case ExportFormat::png:
            case ExportFormat::heic:
            case ExportFormat::webp:
            case ExportFormat::apng:
                return neighbours.exportImageCopy ? neighbours.exportImageCopy(url, target) : missing();
            case ExportFormat::mp4:
                return neighbours.convertToMP4 ? neighbours.convertToMP4(url) : missing();
            case ExportFormat::m4a:
                return neighbours.exportM4A ? neighbours.exportM4A(url) : missing();
            case ExportFormat::extractAudio:
                return neighbours.extractAudio ? neighbours.extractAudio(url) : missing();
        }
        return missing();
    }

    // The work keeps its answer beside the permit, so a permit that handles its body's errors
    // cannot turn a needed gate into something else.
    const auto workUnderMemoryPermit = [&]() -> FileWork {
        std::optional<FileWork> work;
        const std::function<void()> body = [&] { work = compressFile(job); };
        if (neighbours.imageMemoryPermit) {
            neighbours.imageMemoryPermit(url, std::nullopt, job.level, body);
        } else {
            body();
        }
        if (!work) throw std::logic_error("The image-memory permit did not run the file's work");
        return std::move(*work);
    };
    // A file whose lane was chosen before its content showed a PDF or an Office document takes that
    // gate here. Gate first, permit second: the work permit is given back while the gate is waited
    // for, and no image-memory permit is held then.
    std::optional<PDFWorkGate::Hold> pdfHold;
    std::optional<OfficeWorkGate::Hold> officeHold;
    for (;;) {
        FileWork work = pdfHold      ? pdfHold->run(workUnderMemoryPermit)
                        : officeHold ? officeHold->run(workUnderMemoryPermit)
                                     : workUnderMemoryPermit();
        if (auto* outcome = std::get_if<CompressionOutcome>(&work)) return std::move(*outcome);
        const WorkLane needed = std::get<GateNeeded>(work).lane;
        pdfHold.reset();
        officeHold.reset();
        try {
            // Only the wait for the gate runs without the permit: nothing here may commit.
            EncodingWorkBudget::withPermitGivenBack([&] {
                if (needed == WorkLane::pdf) {
                    pdfHold.emplace();
                } else {
                    officeHold.emplace();
                }
            });
        } catch (const platform::Cancelled&) {
            return CompressionOutcome::cancelledOutcome(url);
        }
    }
}

CompressionService::FileWork CompressionService::compressFile(const FileJob& job) {
    const Path& url = job.url;
    const Neighbours& neighbours = job.collaborators->neighbours;

    std::optional<MediaFormat> kind;
    try {
        kind = neighbours.detect ? neighbours.detect(url) : MediaFormat::detect(url);
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(url);
    } catch (const DocumentZIP::Failure& failure) {
        // An archive refused for a feature is not damaged: it is a kind of ZIP we do not take.
        if (auto refused = failure.refusedKind()) return unsupported(url, std::move(refused));
        return CompressionOutcome::failedOutcome(url, CompressionError::unreadable(url, failure.what()));
    } catch (const std::exception& error) {
        return CompressionOutcome::failedOutcome(url, CompressionError::unreadable(url, error.what()));
    }
    if (!kind) return unsupported(url, std::nullopt);
    if (kind->kind() != MediaFormat::Kind::image) return compressKind(job, *kind);
    // The suggestion, the original's check, the codec and the candidate's checks share their decodes.
    std::optional<FileWork> work;
    platform::image::DecodedFrameReuse::within([&] { work = compressKind(job, *kind); });
    return std::move(*work);
}

CompressionService::FileWork CompressionService::compressKind(const FileJob& job, const MediaFormat& kind) {
    const Path& url = job.url;
    const Collaborators& collaborators = *job.collaborators;
    const Neighbours& neighbours = collaborators.neighbours;
    const FileReplacer& replacer = collaborators.replacer;
    const CompressionLevel level = job.level;
    const CompressionEffort effort = job.effort;

    const std::optional<ImageFormat> imageFormat = kind.imageFormat();
    const bool suggestForPNG = job.suggestConversions && imageFormat == ImageFormat::png;
    const bool suggestForTIFF = job.suggestConversions && imageFormat == ImageFormat::tiff;

    // The PNG's suggestion is made from the untouched file, before it is compressed.
    std::optional<PreparedImageConversion> prepared;
    if (suggestForPNG) {
        try {
            if (neighbours.prepareConversion)
                prepared = neighbours.prepareConversion(url, ImageFormat::png, level);
        } catch (...) {
            prepared.reset();
        }
        if (platform::isCancelled()) return CompressionOutcome::cancelledOutcome(url);
    }

    // The kind's row: what runs, or the outcome when it cannot run.
    std::function<Replacement()> runKind;
    switch (kind.kind()) {
        case MediaFormat::Kind::image: {
            const auto codec = collaborators.registry.codec(*imageFormat);
            if (!codec) return unsupported(url, std::string(imageFormat->rawValue()));
            runKind = [&, codec] {
                return replacer.replaceImage(url, *imageFormat, level, [&](const Path& candidate) {
                    // The suggestion was made from the file as it was; compressing a changed file
                    // would leave the suggestion about another file.
                    if (prepared) FileVersion::ensureUnchanged(prepared->source, prepared->sourceVersion);
                    const ImageCodec& imageCodec = *codec;
                    return imageCodec.encode(url, candidate, level, job.metadata, effort);
                });
            };
            break;
        }
        case MediaFormat::Kind::office: {
            if (!OfficeWorkGate::holdsPermit().get()) {
                if (PDFWorkGate::holdsPermit().get()) return contentTurned(url);
                return GateNeeded{WorkLane::office};
            }
            const OfficeFormat format = *kind.officeFormat();
            runKind = [&, format] {
                return OfficeWorkGate::withPermit([&] {
                    return replacer.replaceOffice(url, format, level, [&](const Path& candidate) {
                        // Nothing inside the document's recompression reports progress for the file.
                        return FileCompressionProgress::reporter().withValue(nullptr, [&] {
                            return OfficeWorkGate::withPermit([&] {
                                if (neighbours.compressOfficeDocument)
                                    return neighbours.compressOfficeDocument(url, candidate, level, effort);
                                OfficeCompressor::VideoCompressing video;
                                if (const auto videoCompressor = collaborators.videoCompressor) {
                                    video = [videoCompressor](const Path& from, const Path& to,
                                                              CompressionLevel videoLevel) {
                                        return videoCompressor->compress(from, to, videoLevel,
                                                                         CompressionEffort::standard);
                                    };
                                }
                                return OfficeCompressor(collaborators.registry, video)
                                    .compressDocument(url, candidate, level, effort);
                            });
                        });
                    });
                });
            };
            break;
        }
        case MediaFormat::Kind::video: {
            const auto& compressor = collaborators.videoCompressor;
            if (!compressor || !compressor->supports(kind))
                return unsupported(url, std::string(kind.fileExtension()));
            runKind = [&] {
                return replacer.replaceVideo(url, level, [&](const Path& candidate) {
                    return compressor->compress(url, candidate, level, effort);
                });
            };
            break;
        }
        case MediaFormat::Kind::audio: {
            if (!neighbours.compressAudio) return unsupported(url, std::string(kind.fileExtension()));
            runKind = [&] {
                return replacer.replaceAudio(url, level, [&](const Path& candidate) {
                    return neighbours.compressAudio(url, candidate, level);
                });
            };
            break;
        }
        case MediaFormat::Kind::pdf: {
            const auto& compressor = collaborators.pdfCompressor;
            if (!compressor) return unsupported(url, std::string(kind.fileExtension()));
            if (!PDFWorkGate::holdsPermit().get()) {
                if (OfficeWorkGate::holdsPermit().get()) return contentTurned(url);
                return GateNeeded{WorkLane::pdf};
            }
            runKind = [&] {
                return PDFWorkGate::withPermit([&] {
                    return replacer.replacePDF(url, level, [&](const Path& candidate) {
                        return compressor->compress(url, candidate, level, effort);
                    });
                });
            };
            break;
        }
        case MediaFormat::Kind::svg: {
            runKind = [&] {
                return replacer.replaceSVG(url, level, [&](const Path& candidate) {
                    return SVGCompressor::cleanFile(
                        url, candidate, neighbours.cleanSVG ? neighbours.cleanSVG : &SVGCleaner::clean);
                });
            };
            break;
        }
    }

    std::optional<Replacement> replacement;
    try {
        replacement = runKind();
    } catch (const platform::Cancelled&) {
        return CompressionOutcome::cancelledOutcome(url);
    } catch (const CompressionError& error) {
        return CompressionOutcome::failedOutcome(url, error);
    } catch (const platform::MissingHelper& missing) {
        return CompressionOutcome::failedOutcome(
            url, CompressionError::installationIncomplete(url, missing.path().string()));
    } catch (const std::exception& error) {
        return CompressionOutcome::failedOutcome(url, encoderFailure(url, kind, error.what()));
    } catch (...) {
        return CompressionOutcome::failedOutcome(url, encoderFailure(url, kind, "An unknown error occurred"));
    }

    std::shared_ptr<ImageConversion> conversion;
    if (prepared) {
        // Rebuilt against the file as it is now: the compressed PNG when it was replaced. Its candidate
        // must still be at most 0.8 of the file's new size.
        try {
            const std::int64_t size = FileReplacer::fileSize(url, [&](const std::string& description) {
                return CompressionError::unreadable(url, description);
            });
            if (neighbours.rebuildConversion && static_cast<double>(size) * conversionWorthItRatio >=
                                                    static_cast<double>(prepared->newBytes)) {
                conversion = neighbours.rebuildConversion(*prepared);
            }
        } catch (...) {
            conversion = nullptr;
        }
        prepared.reset();
    }
    if (suggestForTIFF) {
        try {
            if (neighbours.prepareConversion) {
                if (auto made = neighbours.prepareConversion(url, ImageFormat::tiff, level))
                    conversion = made->conversion;
            }
        } catch (...) {
            conversion = nullptr;
        }
        if (platform::isCancelled()) {
            // A stop never overrides a commit: a replacement already in place is reported as it is.
            if (replacement->kind() == Replacement::Case::replaced) return outcomeOf(url, *replacement);
            return CompressionOutcome::cancelledOutcome(url);
        }
    }

    CompressionOutcome outcome = outcomeOf(url, *replacement);
    outcome.conversion = std::move(conversion);
    return outcome;
}

}  // namespace zorvane
