#include "engine/documents/pdf_compressor.h"

#include <array>
#include <cstring>
#include <span>

#include "engine/common/utf8.h"
#include "engine/documents/pdf_work_gate.h"
#include "engine/files/generation_marker.h"
#include "native/pdf/brimvaler_pdf.h"
#include "platform/fs/regular_file.h"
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

        // qpdf opens a path: give it the descriptor of the file the safe open checked, so it reads
        // that file and not whatever a link put in its place since.
        const platform::fs::UniqueFd input = platform::fs::openRegularFile(source);
        const std::string inputPath = "/proc/self/fd/" + std::to_string(input.get());
        std::array<char, 1024> message{};
        const int written = brimvaler_pdf_optimize(inputPath.c_str(), destination.c_str(), level + 1,
                                                   effort == CompressionEffort::maximum ? 1 : 0,
                                                   message.data(), message.size());
        if (written != 1) {
            const std::size_t length = ::strnlen(message.data(), message.size());
            throw Failure::cannotWrite(decodeUTF8Repairing(
                std::span(reinterpret_cast<const std::uint8_t*>(message.data()), length)));
        }
        platform::checkCancellation();
        GenerationMarker{GenerationMarker::Kind::pdf, level}.write(destination);
        return CodecOutput::wrote(std::nullopt, false);
    });
}

}  // namespace zorvane
