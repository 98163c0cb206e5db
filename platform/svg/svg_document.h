#pragma once

// SVG drawing over librsvg, the only place that calls it. A document is loaded from bytes in
// memory with no base location, so nothing it refers to outside itself (files, other documents)
// is ever read: such references draw as missing.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::svg {

struct SVGSize {
    double width = 0;
    double height = 0;
};

class SVGDocument {
public:
    // The document, or none when librsvg refuses the bytes.
    static std::optional<SVGDocument> load(std::span<const std::uint8_t> bytes);

    // The size in CSS pixels (96 per inch): the width and height when both are absolute lengths,
    // else the viewBox's; none when the document gives neither. The size may be zero or negative.
    std::optional<SVGSize> intrinsicSize() const;

    // The whole document fitted into width × height pixels, on a cleared canvas: 4 bytes a pixel
    // (red, green, blue, alpha; colour premultiplied by alpha), rows of exactly 4 × width bytes.
    // None for a size outside 1 ... 16384 or when drawing fails. The same document and size always
    // give the same bytes.
    std::optional<std::vector<std::uint8_t>> draw(int width, int height) const;

private:
    struct Handle;
    explicit SVGDocument(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<Handle> handle_;
};

}  // namespace platform::svg
