// The standard codec registry lives here, in the top image library: only it may link every codec.

#include "engine/images/gif/gif_codec.h"
#include "engine/images/png/png_codec.h"
#include "engine/vocabulary/codec_registry.h"

namespace zorvane {

const CodecRegistry& CodecRegistry::standard() {
    static const CodecRegistry registry = makeStandard();
    return registry;
}

CodecRegistry CodecRegistry::makeStandard() {
    // In the order JPEG, PNG, HEIC, WebP, GIF, TIFF, as the codecs are built.
    return CodecRegistry(std::vector<std::shared_ptr<const ImageCodec>>{std::make_shared<PNGCodec>(),
                                                                        std::make_shared<GIFCodec>()});
}

}  // namespace zorvane
