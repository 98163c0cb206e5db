// The standard codec registry lives here, in the top image library: only it may link every codec.

#include "engine/vocabulary/codec_registry.h"

namespace zorvane {

const CodecRegistry& CodecRegistry::standard() {
    static const CodecRegistry registry = makeStandard();
    return registry;
}

CodecRegistry CodecRegistry::makeStandard() {
    // The image codecs join this list as they are built.
    return CodecRegistry(std::vector<std::shared_ptr<const ImageCodec>>{});
}

}  // namespace zorvane
