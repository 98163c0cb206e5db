// What poppler reads of a page: its label, its text and its drawing.

#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/pdf/pdf_document.h"
#include "platform/pdf/pdf_document_state.h"

namespace platform::pdf {

namespace {

std::optional<std::string> utf8(const poppler::ustring& text) {
    if (text.empty()) return std::nullopt;
    const auto bytes = text.to_utf8();
    if (bytes.empty()) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

// The side of a page drawn at a scale, rounded as poppler rounds its page bitmap; none when it
// is past what poppler's slice coordinates can name.
std::optional<int> pixelsFor(double points, double scale) {
    const double pixels = points * scale + 0.5;
    if (!(pixels >= 1)) return 1;
    if (!(pixels < 1e9)) return std::nullopt;
    return static_cast<int>(pixels);
}

// Poppler's ARGB32 is a native-endian 0xAARRGGBB word per pixel.
void copyPremultiplied(const char* from, std::uint8_t* to, int width) {
    for (int x = 0; x < width; ++x) {
        std::uint32_t argb;
        std::memcpy(&argb, from + 4 * x, 4);
        const std::uint32_t a = argb >> 24;
        auto premultiply = [a](std::uint32_t c) { return static_cast<std::uint8_t>((c * a + 127) / 255); };
        to[4 * x + 0] = premultiply((argb >> 16) & 0xff);
        to[4 * x + 1] = premultiply((argb >> 8) & 0xff);
        to[4 * x + 2] = premultiply(argb & 0xff);
        to[4 * x + 3] = static_cast<std::uint8_t>(a);
    }
}

// Runs read on the poppler page under the poppler lock.
template <class Read>
auto withPopplerPage(const Document::State& state, std::size_t index, Read&& read) {
    auto lock = detail::lockPoppler();
    poppler::page* page = nullptr;
    if (index < state.pages.size()) page = detail::guarded([&] { return state.popplerPage(index); });
    if (!page) throw std::out_of_range("No such page");
    return detail::guarded([&] { return read(*page); });
}

}  // namespace

std::optional<std::string> Document::label(std::size_t index) const {
    return withPopplerPage(*state_, index, [](poppler::page& page) { return utf8(page.label()); });
}

std::optional<std::string> Document::text(std::size_t index) const {
    return withPopplerPage(*state_, index, [](poppler::page& page) { return utf8(page.text()); });
}

bool Document::drawCropBox(std::size_t index, double scale, const Bitmap& into) const {
    if (!(scale > 0) || !std::isfinite(scale) || into.width <= 0 || into.height <= 0 ||
        into.pixels.size() <
            static_cast<std::size_t>(into.width) * static_cast<std::size_t>(into.height) * 4) {
        return false;
    }
    return withPopplerPage(*state_, index, [&](poppler::page& page) {
        if (!poppler::page_renderer::can_render()) return false;

        const auto crop = page.page_rect(poppler::crop_box);
        const auto measuredWidth = pixelsFor(crop.width(), scale);
        const auto measuredHeight = pixelsFor(crop.height(), scale);
        if (!measuredWidth || !measuredHeight) return false;
        int width = *measuredWidth;
        int height = *measuredHeight;
        const auto orientation = page.orientation();
        if (orientation == poppler::page::landscape || orientation == poppler::page::seascape) {
            std::swap(width, height);
        }
        // Only the slice that lands on the bitmap is drawn, so a page whose crop box is larger
        // here than the caller measured never costs more than the bitmap itself.
        const int sliceWidth = std::min(width, into.width);
        const int sliceHeight = std::min(height, into.height);
        const int sliceTop = height - sliceHeight;

        poppler::page_renderer renderer;
        renderer.set_paper_color(0xffffffff);
        renderer.set_image_format(poppler::image::format_argb32);
        renderer.set_render_hints(poppler::page_renderer::antialiasing |
                                  poppler::page_renderer::text_antialiasing);
        const double dpi = 72 * scale;
        const auto image = renderer.render_page(&page, dpi, dpi, 0, sliceTop, sliceWidth, sliceHeight);
        if (!image.is_valid() || image.format() != poppler::image::format_argb32) return false;

        const int rows = std::min(image.height(), into.height);
        const int columns = std::min(image.width(), into.width);
        const int firstRow = into.height - rows;
        const char* data = image.const_data();
        for (int y = 0; y < rows; ++y) {
            const char* from =
                data + static_cast<std::ptrdiff_t>(image.height() - rows + y) * image.bytes_per_row();
            auto* to = into.pixels.data() + static_cast<std::size_t>(firstRow + y) * into.width * 4;
            copyPremultiplied(from, to, columns);
        }
        return true;
    });
}

}  // namespace platform::pdf
