#include "tests/support/heif_fixtures.h"

#include <libheif/heif.h>

#include <cstring>
#include <stdexcept>

#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace testing_support {

namespace {

void check(const heif_error& error) {
    if (error.code != heif_error_Ok) throw std::runtime_error(error.message);
}

heif_error append(heif_context*, const void* data, std::size_t size, void* out) {
    auto* bytes = static_cast<Bytes*>(out);
    bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data),
                  static_cast<const std::uint8_t*>(data) + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

}  // namespace

Bytes libheifHEIC(int width, int height, const Bytes& rgb, int orientation, bool gridForOddSizes) {
    heif_context* context = heif_context_alloc();
    heif_image* image = nullptr;
    heif_encoder* encoder = nullptr;
    heif_encoding_options* options = heif_encoding_options_alloc();
    Bytes out;
    try {
        check(heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image));
        check(heif_image_add_plane(image, heif_channel_interleaved, width, height, 8));
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < height; ++y)
            std::memcpy(plane + y * stride, rgb.data() + y * width * 3, width * 3);
        check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder));
        heif_encoder_set_logging_level(encoder, 0);
        check(heif_encoder_set_lossy_quality(encoder, 90));
        options->macOS_compatibility_workaround = gridForOddSizes ? 1 : 0;
        options->image_orientation = static_cast<heif_orientation>(orientation);
        check(heif_context_encode_image(context, image, encoder, options, nullptr));
        heif_writer writer{1, append};
        check(heif_context_write(context, &writer, &out));
    } catch (...) {
        out.clear();
    }
    heif_encoding_options_free(options);
    if (encoder) heif_encoder_release(encoder);
    if (image) heif_image_release(image);
    heif_context_free(context);
    if (out.empty()) throw std::runtime_error("libheif could not write the test image");
    return out;
}

bool addHEIFDepthItem(const std::filesystem::path& main, const std::filesystem::path& depth,
                      const std::filesystem::path& out) {
    const std::filesystem::path script = sourceFolder() / "tests" / "support" / "heif_add_depth.py";
    return runCommand("python3 " + shellQuoted(script) + " " + shellQuoted(main) + " " + shellQuoted(depth) +
                      " " + shellQuoted(out));
}

}  // namespace testing_support
