#include "engine/documents/pdf_compressor.h"

#include "engine/documents/pdf_work_gate.h"
#include "engine/documents/pdf_worker.h"
#include "engine/files/file_replacer.h"
#include "engine/files/generation_marker.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

bool PDFCompressor::supports(const MediaFormat& format) const {
    return format.kind() == MediaFormat::Kind::pdf;
}

CodecOutput PDFCompressor::compress(const std::filesystem::path& source,
                                    const std::filesystem::path& destination, CompressionLevel level,
                                    CompressionEffort effort) const {
    return PDFWorkGate::withPermit([&] {
        platform::checkCancellation();
        if (const auto marker = GenerationMarker::verify(GenerationMarker::Kind::pdf, source);
            marker && marker->level >= level)
            return CodecOutput::declined(CodecDeclineReason::alreadyProcessed());

        PDFWorker::Written written;
        try {
            written = PDFWorker::optimize(source, destination, level + 1,
                                          effort == CompressionEffort::maximum ? 1 : 0);
        } catch (const PDFWorker::Failure& failure) {
            if (failure.kind() == PDFWorker::Failure::Case::pageTooComplex)
                return CodecOutput::declined(
                    CodecDeclineReason::pageTooComplex(static_cast<std::int64_t>(failure.limit())));
            throw Failure::cannotWrite(failure.what());
        }
        // Owner restrictions let it open, but the optimiser does not rewrite an encrypted document.
        if (written == PDFWorker::Written::encrypted)
            return CodecOutput::declined(CodecDeclineReason::unsupportedDocument());
        // A rewrite not worth keeping says why, when the reason is pictures it could not take.
        if (written == PDFWorker::Written::picturesTooLarge &&
            !(static_cast<double>(std::filesystem::file_size(source)) * FileReplacer::worthItRatio >
              static_cast<double>(std::filesystem::file_size(destination))))
            return CodecOutput::declined(CodecDeclineReason::picturesTooLarge());
        platform::checkCancellation();
        GenerationMarker{GenerationMarker::Kind::pdf, level}.write(destination);
        return CodecOutput::wrote(std::nullopt, false);
    });
}

}  // namespace zorvane
