#pragma once

// Reading image streams within the per-image byte ceiling, and deciding which streams may be
// decoded in full at all.

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "native/pdf/brimvaler_pdf.h"

namespace brimvaler_pdf {

using SharedBytes = std::shared_ptr<const std::string>;

class SampleLimit : public std::runtime_error {
public:
    SampleLimit() : std::runtime_error("PDF image exceeds the decoded sample budget") {}
};

// Collects a stream's bytes and throws SampleLimit once they would pass max_decoded_bytes.
class BoundedSamples final : public Pipeline {
public:
    BoundedSamples(brimvaler_pdf_budget& budget, std::size_t expected);
    void write(unsigned char const* data, std::size_t length) override;
    void finish() override {}

    bool limitReached = false;
    std::string bytes;

private:
    brimvaler_pdf_budget& budget_;
};

// The stream's bytes, fully decoded or raw, within the ceiling; null when the read failed, stopped
// at the ceiling (counted in skipped_over_budget), or decoding was asked for and not attempted.
// `expected` only sizes the buffer up front.
SharedBytes readSamples(QPDFObjectHandle stream, bool decode, brimvaler_pdf_budget& budget,
                        std::size_t expected = 0);

// The colour components a colour space declares, 0 when it is not one we can count.
int declaredComponents(QPDFObjectHandle colorSpace);

// What a JPEG's frame header says before any of it is decoded.
struct JPEGFrame {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    // A progressive or non-interleaved JPEG: libjpeg holds all its coefficients at once.
    bool multipleScans = false;
};

// The first frame of a JPEG that libjpeg decodes (8-bit baseline, extended or progressive, Huffman
// or arithmetic, height in the header); none for anything else or damaged headers.
std::optional<JPEGFrame> jpegFrameOf(std::span<const std::uint8_t> bytes);

// Whether qpdf may decode the stream in full. A JPEG stream's own header can promise far more than
// its dictionary, and libjpeg decodes what the header says, so a DCT stream qualifies only alone in
// its filter list, with a frame that matches the dictionary and fits the ceiling.
struct FullDecode {
    bool possible = false;
    bool rawRead = false;  // the check tried to read the raw bytes
    SharedBytes raw;       // and got these
};
FullDecode checkFullDecode(QPDFObjectHandle stream, brimvaler_pdf_budget& budget);

// The filter names of a stream (abbreviations expanded), none when /Filter is malformed.
std::optional<std::vector<std::string>> filterNames(QPDFObjectHandle dictionary);

// A decoded image's bytes from its dictionary, when /Width, /Height, /BitsPerComponent and the
// colour space allow computing it; 0 otherwise. Used only to size buffers.
std::size_t decodedSizeHint(QPDFObjectHandle dictionary, const brimvaler_pdf_budget& budget);

}  // namespace brimvaler_pdf
