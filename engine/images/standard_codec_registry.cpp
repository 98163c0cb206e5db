// The standard codec registry lives here, in the top image library: only it may link every codec.

#include "engine/vocabulary/codec_registry.h"

#include "engine/images/gif/gif_codec.h"
#include "engine/images/heic_codec.h"
#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/png/png_codec.h"
#include "engine/images/tiff/tiff_codec.h"
#include "engine/images/webp/webp_codec.h"

namespace zorvane {

const CodecRegistry& CodecRegistry::standard() {
    static const CodecRegistry registry = makeStandard();
    return registry;
}

CodecRegistry CodecRegistry::makeStandard() {
    // In the order JPEG, PNG, HEIC, WebP, GIF, TIFF, among the codecs that are built.
    return CodecRegistry(std::vector<std::shared_ptr<const ImageCodec>>{
        std::make_shared<JPEGCodec>(),
        std::make_shared<PNGCodec>(),
        std::make_shared<HEICCodec>(),
        std::make_shared<WebPCodec>(),
        std::make_shared<GIFCodec>(),
        std::make_shared<TIFFCodec>(),
    });
}

}  // namespace zorvane
