#include "engine/service/standard_compression_service.h"

#include "engine/audio/audio_compressor.h"
#include "engine/audio/audio_export.h"
#include "engine/documents/office_compressor.h"
#include "engine/documents/pdf_compressor.h"
#include "engine/documents/svg_cleaner.h"
#include "engine/files/recovery_journal.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/images/image_conversion_preparation.h"
#include "engine/images/image_export.h"
#include "engine/service/file_replacer_factory.h"
#include "engine/video/compress/video_compressor.h"
#include "engine/video/video_disk_space.h"
#include "engine/video/export/video_export.h"

namespace zorvane {

CompressionService::Neighbours CompressionService::Neighbours::production() {
    Neighbours neighbours;
    neighbours.imageMemoryPermit =
        [](const Path& url, std::optional<ExportFormat> target, std::optional<CompressionLevel> level,
           const std::function<void()>& body) { ImageMemoryBudget::withPermit(url, target, level, body); };
    neighbours.detect = [](const Path& url) { return MediaFormat::detect(url); };
    neighbours.exportImageCopy = zorvane::exportImageCopy;
    neighbours.convertToMP4 = VideoExport::convertToMP4;
    neighbours.exportM4A = AudioExport::exportM4A;
    neighbours.extractAudio = AudioExport::extractAudio;
    neighbours.cleanSVG = &SVGCleaner::clean;
    neighbours.compressOfficeDocument = [](const Path& source, const Path& destination,
                                           CompressionLevel level, CompressionEffort effort) {
        const VideoCompressor video(VideoDiskSpace::shared());
        return OfficeCompressor(CodecRegistry::standard(),
                                [video](const Path& from, const Path& to, CompressionLevel videoLevel) {
                                    return video.compress(from, to, videoLevel, CompressionEffort::standard);
                                })
            .compressDocument(source, destination, level, effort);
    };
    neighbours.compressAudio = [](const Path& source, const Path& destination, CompressionLevel level) {
        return AudioCompressor().compress(source, destination, level, CompressionEffort::standard);
    };
    neighbours.prepareConversion = prepareImageConversion;
    neighbours.rebuildConversion = rebuildImageConversion;
    return neighbours;
}

std::unique_ptr<CompressionService> makeStandardCompressionService(bool commits) {
    // What a killed process left in users' folders is put right before any new work.
    recoverInterruptedWork();
    return std::make_unique<CompressionService>(CodecRegistry::standard(), std::make_shared<PDFCompressor>(),
                                                std::make_shared<VideoCompressor>(VideoDiskSpace::shared()),
                                                makeFileReplacer(nullptr, nullptr, commits));
}

}  // namespace zorvane
