#pragma once

// A PDF's description as bytes, for handing it from the PDF worker process to the engine. Reading
// trusts nothing: every count and length is checked against what remains, and damage is an error.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "engine/documents/pdf_descriptor.h"

namespace zorvane {

class PDFDescriptorCodec {
public:
    class Malformed : public std::runtime_error {
    public:
        Malformed() : std::runtime_error("The PDF worker's description is damaged") {}
    };

    static std::vector<std::uint8_t> encode(const PDFDescriptor& descriptor);
    // Throws Malformed for anything encode did not write, trailing bytes included.
    static PDFDescriptor decode(std::span<const std::uint8_t> bytes);
};

}  // namespace zorvane
