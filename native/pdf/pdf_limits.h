#pragma once

// What a document costs to interpret and draw, measured before anything holds a stream whole:
// decoded bytes of its non-image streams, the buffers and scans of its JPEG images, the forms its
// pages draw.

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "native/pdf/brimvaler_pdf.h"

namespace brimvaler_pdf {

// A limit the document passes; the text names it.
class OverLimit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Follows a JPEG's markers as its bytes stream by, holding nothing: the frame header and the
// number of scans. Throws OverLimit as soon as the scans or the buffer libjpeg would hold for a
// multi-scan image pass the limits.
class JPEGScanCounter final : public Pipeline {
public:
    JPEGScanCounter(std::uint64_t maximumScans, std::uint64_t maximumBuffer);
    void write(unsigned char const* data, std::size_t length) override;
    void finish() override {}

    std::uint64_t scans() const { return scans_; }
    // 2 x width x height x components once a frame with more than one scan, or a progressive one,
    // has been seen; 0 before.
    std::uint64_t multiScanBuffer() const;
    // The limit passed so far, as the text of OverLimit; empty within both.
    std::string overLimit() const;

private:
    enum class State : std::uint8_t {
        start,
        start2,
        marker,
        markerCode,
        length1,
        length2,
        payload,
        entropy,
        entropyMarker,
        done
    };
    void markerFound(std::uint8_t code);
    void segmentEnded();

    std::uint64_t maximumScans_;
    std::uint64_t maximumBuffer_;
    State state_ = State::start;
    std::uint8_t code_ = 0;
    std::size_t remaining_ = 0;
    std::string header_;  // the payload of a frame header, at most its first bytes
    std::uint64_t scans_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::uint32_t components_ = 0;
    bool progressive_ = false;
};

// Copies a message into a caller's buffer, cut to length - 1 bytes and zero-terminated; nothing
// for a null buffer or a length of 0.
void copyMessage(std::string_view text, char* message, std::size_t length);

// The defaults put in where a limit is 0.
brimvaler_pdf_limits limitsWithDefaults(const brimvaler_pdf_limits* limits);

// Throws OverLimit naming the first limit the open document passes; the page over the form-draw
// budget is noted in the record.
void checkLimits(QPDF& pdf, brimvaler_pdf_limits& limits);

}  // namespace brimvaler_pdf
