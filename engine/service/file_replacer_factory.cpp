/*
 * Builds the production set of replacement checks, pointing each image, PDF, SVG, Office, video
 * and audio hook at its inspector, and a factory that hands those checks to a new FileReplacer.
 * PDF description also turns worker and inspector failures into the refusals and compression
 * errors the replacer reports.
 */
#include "engine/service/file_replacer_factory.h"

#include <utility>

#include "engine/audio/audio_compressor.h"
#include "engine/documents/office_validation.h"
#include "engine/documents/pdf_validation.h"
#include "engine/documents/pdf_worker.h"
#include "engine/documents/svg_validation.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/images/image_result_validation.h"
#include "engine/video/video_validation.h"

namespace zorvane {

ReplacementChecks productionReplacementChecks() {
    using Path = std::filesystem::path;
    ReplacementChecks checks;
    checks.validateImageResult = &validateImageResult;
    // The descriptor is returned as a shared pointer to const, so the replacer can keep it without
    // copying.
    checks.describePDF = [](const Path& url) -> std::shared_ptr<const PDFDescriptor> {
        try {
            return std::make_shared<const PDFDescriptor>(PDFWorker::describe(url));
        } catch (const PDFWorker::Failure& failure) {
            // Page complexity is the one worker failure turned into a refusal; its limit is
            // widened to a signed 64-bit count.
            if (failure.kind() == PDFWorker::Failure::Case::pageTooComplex)
                throw PDFRefusal(PDFRefusal::Case::pageTooComplex, static_cast<std::int64_t>(failure.limit()));
            // Over a budget, out of memory or out of time: a compression failure that says which.
            throw CompressionError::pdfCompressionFailed(url, failure.what());
        } catch (const PDFInspector::Failure& failure) {
            // The two refusals the replacer reports as such; every other failure is damage.
            if (failure.kind() == PDFInspector::Failure::Case::encrypted) {
                throw PDFRefusal(PDFRefusal::Case::encrypted);
            }
            if (failure.kind() == PDFInspector::Failure::Case::signedDocument) {
                throw PDFRefusal(PDFRefusal::Case::signedDocument);
            }
            // Rethrows the original inspector failure unchanged, keeping its type for the caller.
            throw;
        }
    };
    checks.comparePDF = [](const PDFDescriptor& candidate, CompressionLevel level,
                           const PDFDescriptor& original) {
        return PDFInspector::compare(candidate, level, original);
    };
    // The lambda returns nothing, so only whether readStructure throws reaches the replacer.
    checks.readSVGStructure = [](std::span<const std::uint8_t> bytes) { SVGInspector::readStructure(bytes); };
    checks.compareSVG = &SVGInspector::compare;
    checks.inspectOffice = &OfficeInspector::inspect;
    checks.verifyOfficeUnchanged = &OfficeInspector::verifyUnchanged;
    checks.inspectVideo = [](const Path& url) -> std::shared_ptr<const VideoDescriptor> {
        return std::make_shared<const VideoDescriptor>(VideoInspector::inspect(url));
    };
    // Argument order flips here: the explanation is asked of the original, given the candidate.
    checks.videoChangeExplanation = [](const VideoDescriptor& original, const VideoDescriptor& candidate) {
        return original.changeExplanation(candidate);
    };
    checks.validateAudioCandidate = &AudioCompressor::validateCandidate;
    return checks;
}

FileReplacer makeFileReplacer(std::shared_ptr<const ImageInspecting> inspector,
                              std::shared_ptr<OriginalDisposing> disposer, bool commits) {
    // A null inspector or disposer falls back to the image I/O inspector and the trash disposer.
    if (!inspector) inspector = std::make_shared<const ImageIOInspector>();
    if (!disposer) disposer = std::make_shared<TrashDisposer>();
    // Place is default-constructed, and the final lambda runs Office validation of a candidate
    // path against the original descriptor at the chosen level.
    return FileReplacer(
        std::move(inspector), std::move(disposer), commits, productionReplacementChecks(),
        FileReplacer::Place{},
        [](const OfficeDescriptor& original, const std::filesystem::path& candidate, CompressionLevel level) {
            OfficeInspector::validate(original, candidate, level);
        });
}

}  // namespace zorvane
