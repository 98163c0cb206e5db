#include "engine/vocabulary/codec_registry.h"

namespace zorvane {

CodecRegistry::CodecRegistry(const std::vector<std::shared_ptr<const ImageCodec>>& list) {
    codecs.reserve(list.size());
    for (const auto& codec : list) codecs[codec->format()] = codec;
}

std::shared_ptr<const ImageCodec> CodecRegistry::codec(ImageFormat format) const {
    auto it = codecs.find(format);
    return it == codecs.end() ? nullptr : it->second;
}

}  // namespace zorvane
