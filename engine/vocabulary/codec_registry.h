#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/vocabulary/codec.h"

namespace zorvane {

// The image codecs by format. Only read once built.
struct CodecRegistry {
    std::unordered_map<ImageFormat, std::shared_ptr<const ImageCodec>> codecs;

    CodecRegistry() = default;
    // Each codec is stored under the format it reports; a later codec of a format replaces an
    // earlier one.
    explicit CodecRegistry(const std::vector<std::shared_ptr<const ImageCodec>>& list);

    std::shared_ptr<const ImageCodec> codec(ImageFormat format) const;

    // The process-wide registry, built once on first use. Defined by the top image library
    // (zorvane_images), which links the codecs; the vocabulary cannot.
    static const CodecRegistry& standard();
    static CodecRegistry makeStandard();
};

}  // namespace zorvane
