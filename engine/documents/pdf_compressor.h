#pragma once

// The compressor of PDF files: the native optimiser writes a candidate, which is stamped with a
// generation marker. Sizes and checks are the file replacer's business.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "engine/vocabulary/codec.h"

namespace zorvane {

class PDFCompressor final : public MediaCompressor {
public:
    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t { cannotWrite };

        // The optimiser's own message.
        static Failure cannotWrite(std::string reason) { return Failure(std::move(reason)); }

        Case kind() const { return Case::cannotWrite; }
        const std::string& reason() const { return reason_; }
        const char* what() const noexcept override { return reason_.c_str(); }
        bool operator==(const Failure& other) const { return reason_ == other.reason_; }

    private:
        explicit Failure(std::string reason) : reason_(std::move(reason)) {}
        std::string reason_;
    };

    bool supports(const MediaFormat& format) const override;

    // Under the PDF work gate (re-entered when the caller holds it): declines a file whose marker
    // shows this level or a harder one, else writes the rewritten PDF at destination, marked. Throws
    // Failure when the optimiser refuses, the marker's error, or platform::Cancelled.
    CodecOutput compress(const std::filesystem::path& source, const std::filesystem::path& destination,
                         CompressionLevel level, CompressionEffort effort) const override;
};

}  // namespace zorvane
