#pragma once

// The one error through which the engine reports why a file could not be compressed or
// converted. Every case carries the file's URL first; each factory below takes the payload of its
// case. Two errors are equal when they are the same case with equal payloads.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/formats/images/pixel_size.h"
#include "engine/vocabulary/export_format.h"
#include "engine/vocabulary/image_format.h"
#include "engine/vocabulary/media_format.h"

namespace zorvane {

class CompressionError : public std::exception {
public:
    enum class Case : std::uint8_t {
        audioCompressionFailed,
        resultAudioChanged,
        documentCompressionFailed,
        resultDocumentChanged,
        sourceChanged,
        alreadyInTrash,
        unreadable,
        cloudDownloadFailed,
        unsupportedFormat,
        workspaceUnavailable,
        cannotReplace,
        insufficientDiskSpace,
        codecFailed,
        exportFailed,
        pdfCompressionFailed,
        videoCompressionFailed,
        resultVideoChanged,
        resultVideoUnreadable,
        pdfProtected,
        pdfSigned,
        resultMissing,
        resultEmpty,
        resultUnreadable,
        resultFormatChanged,
        resultPixelSizeChanged,
        resultAnimationChanged,
        resultPDFUnreadable,
        resultPDFStructureChanged,
        disposalFailed,
        replacementFailed,
        // A helper program of the installation is missing; the reason is its path.
        installationIncomplete,
    };

    // Why an original cannot be replaced in place.
    struct ReplaceBlocker {
        // otherOwner: the file belongs to another user, and this process may not give the new
        // file to them. noTrash: the drive offers no Trash where the original could be kept.
        enum Value : std::uint8_t { locked, readOnlyFolder, unsupportedVolume, otherOwner, noTrash };
        static constexpr std::array<Value, 5> allCases{locked, readOnlyFolder, unsupportedVolume, otherOwner,
                                                       noTrash};
        constexpr ReplaceBlocker(Value v = locked) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        std::string_view rawValue() const;
        static std::optional<ReplaceBlocker> fromRawValue(std::string_view raw);
        Value value;
    };

    // Why a conversion failed; the converters throw it and their callers wrap it in exportFailed.
    class ExportFailure : public std::exception {
    public:
        enum Value : std::uint8_t {
            unsupportedFormat,
            animated,
            highDynamicRange,
            transparencyUnsupported,
            noAudioTrack,
            unsupportedVariant,
            tooLarge,
            insufficientDiskSpace,
            sourceChanged,
            unreadable,
            cannotConvert,
            cannotSave,
        };
        static constexpr std::array<Value, 12> allCases{
            unsupportedFormat, animated,           highDynamicRange, transparencyUnsupported,
            noAudioTrack,      unsupportedVariant, tooLarge,         insufficientDiskSpace,
            sourceChanged,     unreadable,         cannotConvert,    cannotSave,
        };
        ExportFailure(Value v = unsupportedFormat) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        std::string_view rawValue() const;
        static std::optional<ExportFailure> fromRawValue(std::string_view raw);
        const char* what() const noexcept override;
        Value value;
    };

    using Path = std::filesystem::path;

    static CompressionError audioCompressionFailed(Path url, std::string reason);
    static CompressionError resultAudioChanged(Path url, std::string reason);
    static CompressionError documentCompressionFailed(Path url, std::string reason);
    static CompressionError resultDocumentChanged(Path url, std::string reason);
    static CompressionError sourceChanged(Path url);
    static CompressionError alreadyInTrash(Path url);
    static CompressionError unreadable(Path url, std::string reason);
    static CompressionError installationIncomplete(Path url, std::string missingProgram);
    static CompressionError cloudDownloadFailed(Path url);
    static CompressionError unsupportedFormat(Path url, std::optional<std::string> detected);
    static CompressionError workspaceUnavailable(Path url, std::string reason);
    static CompressionError cannotReplace(Path url, ReplaceBlocker blocker);
    static CompressionError insufficientDiskSpace(Path url, std::int64_t requiredBytes,
                                                  std::int64_t availableBytes);
    static CompressionError codecFailed(Path url, ImageFormat format, std::string reason);
    static CompressionError exportFailed(Path url, ExportFormat target, ExportFailure reason);
    static CompressionError pdfCompressionFailed(Path url, std::string reason);
    static CompressionError videoCompressionFailed(Path url, std::string reason);
    static CompressionError resultVideoChanged(Path url, std::string reason);
    static CompressionError resultVideoUnreadable(Path url);
    static CompressionError pdfProtected(Path url);
    static CompressionError pdfSigned(Path url);
    static CompressionError resultMissing(Path url);
    static CompressionError resultEmpty(Path url);
    static CompressionError resultUnreadable(Path url);
    static CompressionError resultFormatChanged(Path url, ImageFormat expected,
                                                std::optional<ImageFormat> produced);
    static CompressionError resultPixelSizeChanged(Path url, PixelSize original, PixelSize result);
    static CompressionError resultAnimationChanged(Path url);
    static CompressionError resultPDFUnreadable(Path url);
    static CompressionError resultPDFStructureChanged(Path url, std::string reason);
    static CompressionError disposalFailed(Path url, std::string reason);
    static CompressionError replacementFailed(Path url, std::optional<Path> disposedOriginal,
                                              std::string reason);

    Case kind() const { return kind_; }
    const Path& url() const { return url_; }
    // The text reason of the cases that carry one (empty otherwise).
    const std::string& reason() const { return reason_; }
    const std::optional<std::string>& detected() const { return detected_; }
    ReplaceBlocker blocker() const { return blocker_; }
    std::int64_t requiredBytes() const { return requiredBytes_; }
    std::int64_t availableBytes() const { return availableBytes_; }
    // The format of codecFailed, and the expected format of resultFormatChanged.
    ImageFormat format() const { return format_; }
    ImageFormat expected() const { return format_; }
    const std::optional<ImageFormat>& produced() const { return produced_; }
    ExportFormat target() const { return target_; }
    ExportFailure exportFailure() const { return exportFailure_; }
    PixelSize originalSize() const { return originalSize_; }
    PixelSize resultSize() const { return resultSize_; }
    const std::optional<Path>& disposedOriginal() const { return disposedOriginal_; }

    // The case's name as spelled above ("unreadable", "cannotReplace", …).
    std::string_view caseName() const;
    // The payload after the URL as text: the reason, the blocker's or export failure's raw value,
    // the sizes, the formats; empty for cases without one.
    std::string technicalDetail() const;
    // "caseName: detail (path)".
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const CompressionError& other) const;

private:
    CompressionError(Case kind, Path url);
    CompressionError&& described() &&;

    Case kind_;
    Path url_;
    std::string reason_;
    std::optional<std::string> detected_;
    ReplaceBlocker blocker_;
    std::int64_t requiredBytes_ = 0;
    std::int64_t availableBytes_ = 0;
    ImageFormat format_;
    std::optional<ImageFormat> produced_;
    ExportFormat target_;
    ExportFailure exportFailure_;
    PixelSize originalSize_;
    PixelSize resultSize_;
    std::optional<Path> disposedOriginal_;
    std::string description_;
};

// What an encoder's error that is not a CompressionError becomes, by the kind of the file it
// worked on; reason is that error's description.
CompressionError encoderFailure(std::filesystem::path url, const MediaFormat& kind, std::string reason);

}  // namespace zorvane
