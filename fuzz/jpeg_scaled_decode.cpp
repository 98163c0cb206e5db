// The JPEG shim's scaled decoding, as the PDF optimiser calls it for a large photo: the size and
// components the image's own header gives (a PDF's dictionary names them), scaled to a third of
// each side, within the optimiser's default cap on decoded bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "native/jpeg/brimvaler_jpeg.h"
#include "platform/image/image_properties.h"
#include "platform/image/image_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t maximumBytes = std::size_t{256} << 20;
    const auto source = platform::image::ImageSource::createWithData(
        std::vector<std::uint8_t>(data, data + size), {.byteLimit = maximumBytes});
    if (!source || source->type() != platform::image::types::jpeg) return 0;
    const auto properties = source->properties(0);
    if (!properties || properties->pixelWidth < 1 || properties->pixelHeight < 1 ||
        properties->pixelWidth > 65535 || properties->pixelHeight > 65535)
        return 0;
    const auto model = properties->colorSpace.model();
    const int components = model == platform::image::ColorModel::monochrome ? 1
                           : model == platform::image::ColorModel::rgb      ? 3
                                                                            : 0;
    if (components == 0) return 0;
    const int width = static_cast<int>(properties->pixelWidth);
    const int height = static_cast<int>(properties->pixelHeight);
    unsigned char* pixels = nullptr;
    int outWidth = 0;
    int outHeight = 0;
    if (brimvaler_jpeg_decode_scaled(data, size, width, height, components, (width + 2) / 3, (height + 2) / 3,
                                     maximumBytes, &pixels, &outWidth, &outHeight) == 1)
        brimvaler_jpeg_free(pixels);
    return 0;
}
