/*
 * Declares the once-per-process libheif start and gives every libheif object kind the image layer
 * keeps a std::unique_ptr alias. Each alias's deleter calls the matching libheif free or release
 * function, so a context, image handle, decoded image, encoder, options block or nclx profile is
 * given back exactly once, when its owner goes out of scope. Code calls startHEIF before
 * allocating a context. The handle and image deleters take const pointers, so handles libheif
 * gives out as const can be owned without a cast.
 */
#pragma once

// Owning handles of libheif objects, and the library's one-time start. Internal to the image
// layer.

#include <libheif/heif.h>

#include <memory>

namespace platform::image::detail {

// Starts libheif once per process (its decoders and encoders register there); never stopped.
void startHEIF();

// The deleters hold no state, so each alias can be default-constructed, reset or constructed from
// a raw pointer without passing a deleter object.
struct HEIFContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HEIFHandleRelease {
    void operator()(const heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct HEIFImageRelease {
    void operator()(const heif_image* image) const { heif_image_release(image); }
};
struct HEIFEncoderRelease {
    void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct HEIFDecodingOptionsFree {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct HEIFEncodingOptionsFree {
    void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
// The nclx profile has its own free function and must not go through the image or handle release
// calls.
struct HEIFNCLXFree {
    void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

using HEIFContext = std::unique_ptr<heif_context, HEIFContextFree>;
using HEIFHandle = std::unique_ptr<const heif_image_handle, HEIFHandleRelease>;
using HEIFImage = std::unique_ptr<heif_image, HEIFImageRelease>;
using HEIFEncoder = std::unique_ptr<heif_encoder, HEIFEncoderRelease>;
using HEIFDecodingOptions = std::unique_ptr<heif_decoding_options, HEIFDecodingOptionsFree>;
using HEIFEncodingOptions = std::unique_ptr<heif_encoding_options, HEIFEncodingOptionsFree>;
using HEIFNCLX = std::unique_ptr<heif_color_profile_nclx, HEIFNCLXFree>;

}  // namespace platform::image::detail
