#pragma once

// Merges image XObjects that carry the same image under different objects: every reference is
// pointed at the first one seen, and the writer leaves the others out.

#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "native/pdf/brimvaler_pdf.h"

namespace brimvaler_pdf {

void deduplicateImages(std::vector<QPDFPageObjectHelper>& pages, brimvaler_pdf_budget& budget);

// FNV-1a over the bytes from a fixed start value.
std::uint64_t imageHash(std::span<const std::uint8_t> bytes);

// The image-describing dictionary entries in PDF syntax. Raw bytes compared undecoded mean
// nothing without their filter and its parameters, so `raw` adds /Filter and /DecodeParms.
std::string imageSignature(QPDFObjectHandle dictionary, bool raw);

}  // namespace brimvaler_pdf
