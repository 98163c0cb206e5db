#include "platform/svg/svg_document.h"

#include <cairo.h>
#include <gio/gio.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstring>
#include <utility>

namespace platform::svg {
namespace {

constexpr int maximumSide = 16384;
// Absolute lengths resolve against this; it is fixed so that a drawing never depends on the screen.
constexpr double cssPixelsPerInch = 96;

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

}  // namespace

struct SVGDocument::Handle {
    explicit Handle(RsvgHandle* h) : handle(h) {}
    ~Handle() { g_object_unref(handle); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    RsvgHandle* handle;
};

std::optional<SVGDocument> SVGDocument::load(std::span<const std::uint8_t> bytes) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr);
    GError* error = nullptr;
    // No base file: librsvg then refuses every reference outside the document itself.
    RsvgHandle* handle =
        rsvg_handle_new_from_stream_sync(stream, nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &error);
    g_object_unref(stream);
    if (error) g_error_free(error);
    if (!handle) return std::nullopt;
    rsvg_handle_set_dpi(handle, cssPixelsPerInch);
    return SVGDocument(std::make_shared<Handle>(handle));
}

std::optional<SVGSize> SVGDocument::intrinsicSize() const {
    gdouble width = 0;
    gdouble height = 0;
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle_->handle, &width, &height))
        return SVGSize{width, height};
    gboolean hasViewBox = FALSE;
    RsvgRectangle viewBox{};
    rsvg_handle_get_intrinsic_dimensions(handle_->handle, nullptr, nullptr, nullptr, nullptr, &hasViewBox,
                                         &viewBox);
    if (!hasViewBox) return std::nullopt;
    return SVGSize{viewBox.width, viewBox.height};
}

std::optional<std::vector<std::uint8_t>> SVGDocument::draw(int width, int height) const {
    if (width < 1 || height < 1 || width > maximumSide || height > maximumSide) return std::nullopt;
    std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    bool drawn = false;
    {
        std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>> context(cairo_create(surface.get()));
        if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
        const RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
        GError* error = nullptr;
        drawn = rsvg_handle_render_document(handle_->handle, context.get(), &viewport, &error);
        if (error) g_error_free(error);
    }
    if (!drawn) return std::nullopt;
    cairo_surface_flush(surface.get());
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    if (!data || stride < width * 4) return std::nullopt;

    // Cairo keeps each pixel as one native 32-bit word, alpha in the high byte.
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::uint8_t* out = rgba.data();
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = data + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x, out += 4) {
            std::uint32_t pixel;
            std::memcpy(&pixel, row + static_cast<std::ptrdiff_t>(x) * 4, 4);
            out[0] = static_cast<std::uint8_t>(pixel >> 16);
            out[1] = static_cast<std::uint8_t>(pixel >> 8);
            out[2] = static_cast<std::uint8_t>(pixel);
            out[3] = static_cast<std::uint8_t>(pixel >> 24);
        }
    }
    return rgba;
}

}  // namespace platform::svg
