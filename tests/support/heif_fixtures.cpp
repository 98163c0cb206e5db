#include "tests/support/heif_fixtures.h"

#include <libheif/heif.h>

#include <cstring>
#include <stdexcept>

#include "platform/image/byte_source.h"
#include "platform/image/heif_items.h"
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

Bytes heicWithAuxiliaryImages(const Bytes& main, const std::vector<AuxiliaryPicture>& pictures,
                              const Bytes& cleanAperture) {
    std::vector<platform::image::HEIFStoredAuxiliaryImage> images;
    for (const auto& picture : pictures) {
        auto image =
            platform::image::detail::readHEIFStoredPrimary(platform::image::ByteSource(picture.heic));
        if (!image) throw std::runtime_error("the auxiliary picture does not read");
        Bytes auxC{0, 0, 0, 0};
        auxC.insert(auxC.end(), picture.urn.begin(), picture.urn.end());
        auxC.push_back(0);
        Bytes property = {0, 0, 0, static_cast<std::uint8_t>(8 + auxC.size()), 'a', 'u', 'x', 'C'};
        property.insert(property.end(), auxC.begin(), auxC.end());
        image->items.front().properties.push_back({true, property});
        if (picture.xmp) {
            platform::image::HEIFStoredItem xmp;
            xmp.type = "mime";
            const std::string tail = std::string(1, '\0') + "application/rdf+xml" + std::string(1, '\0');
            xmp.entryTail.assign(tail.begin(), tail.end());
            xmp.data.assign(picture.xmp->begin(), picture.xmp->end());
            xmp.references.push_back({"cdsc", {0}});
            image->items.push_back(std::move(xmp));
        }
        images.push_back(std::move(*image));
    }
    auto out = platform::image::detail::addHEIFItems(main, images, cleanAperture);
    if (!out) throw std::runtime_error("the HEIF item writer refused the test file");
    return *out;
}

}  // namespace testing_support
