// The HEIC destination: x265 through libheif, in a worker process a stop can end at once. It keeps what it
// can of how a HEIF source was coded (luma bit depth, chroma format, nclx colour, thumbnail size); the
// orientation goes into irot and imir; the Exif block and XMP packet become items as given. Our own item
// writer then finishes every file libheif wrote: it states each picture's stored size where libheif 1.15
// misplaces it, and adds a HEIF source's auxiliary images and clean aperture, and maps made from pixels,
// each first coded on its own as a one-picture file.

#include <libheif/heif.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "platform/image/destination_backend.h"
#include "platform/image/heic_worker.h"
#include "platform/image/heif_items.h"
#include "platform/image/heif_library.h"
#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// True only for libheif's success code.
bool ok(const heif_error& error) {
    return error.code == heif_error_Ok;
}

// heif_writer callback: appends each chunk libheif writes to the vector passed as userdata and
// always reports success.
heif_error appendBytes(heif_context*, const void* data, std::size_t size, void* out) {
    auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes->insert(bytes->end(), from, from + size);
    return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

// What is kept of the source's coding.
struct Coding {
    // The bit depth to code at; encodeHEIC sets 8 to 12.
    int lumaBits = 8;
    std::optional<HEIFProperties::Chroma> chroma;
    std::optional<HEIFProperties::NCLX> nclx;
    // The longer side of the source's thumbnail, used as the size of the new one.
    std::optional<std::int64_t> thumbnailBox;
};

// A sample of an image scaled to `bits`.
class SampleReader {
public:
    // Holds a reference to the image, so it must not outlive it.
    SampleReader(const Image& image, int bits) : image_(image), bits_(bits) {}
    std::uint16_t operator()(const std::uint8_t* row, std::int64_t index) const {
        const std::uint32_t top = (1u << bits_) - 1;
        if (image_.bitsPerComponent == 8) {
            const std::uint32_t v = row[index];
            // Scaling rounds to nearest: 8-bit 128 at 10 bits is (128 × 1023 + 127) / 255 = 514,
            // and at 8 bits values pass through unchanged.
            return static_cast<std::uint16_t>(bits_ == 8 ? v : (v * top + 127) / 255);
        }
        std::uint16_t v;
        // 16-bit samples are read in native byte order and scaled the same way, so 65535 maps to
        // the top value.
        std::memcpy(&v, row + 2 * index, 2);
        return static_cast<std::uint16_t>((std::uint32_t{v} * top + 32767) / 65535);
    }

private:
    const Image& image_;
    int bits_;
};

// One byte at 8 bits, otherwise two in native order, matching the _LE or _BE layout chosen in
// heifImage.
void store(std::uint8_t* plane, std::int64_t index, int bits, std::uint16_t value) {
    if (bits == 8) {
        plane[index] = static_cast<std::uint8_t>(value);
    } else {
        std::memcpy(plane + 2 * index, &value, 2);
    }
}

// The image as libheif takes it: interleaved RGB(A) or a grey plane with an alpha plane, at the
// coding's bit depth. None for a layout it does not take.
HEIFImage heifImage(const Image& image, int bits) {
    const ColorModel model = image.colorSpace.model();
    const int colours = image.colorComponents();
    const bool grey = model == ColorModel::monochrome && colours == 1;
    // Only grey with one colour component or RGB with three is taken.
    if (!grey && !(model == ColorModel::rgb && colours == 3)) return nullptr;
    if ((image.bitsPerComponent != 8 && image.bitsPerComponent != 16) || image.width <= 0 ||
        image.height <= 0 || image.width > INT32_MAX || image.height > INT32_MAX) {
        return nullptr;
    }
    // A row's pixel bytes without padding, which is all the last row needs: width 3, 4 components
    // and 8 bits give 12, so with bytesPerRow 16 two rows need 28 bytes.
    const std::uint64_t rowBytes =
        std::uint64_t(image.width) * image.componentsPerPixel * (image.bitsPerComponent / 8);
    if (image.bytesPerRow < rowBytes ||
        image.data.size() < image.bytesPerRow * std::uint64_t(image.height - 1) + rowBytes)
        return nullptr;
    const bool alpha = image.hasAlphaChannel();
    const int width = static_cast<int>(image.width), height = static_cast<int>(image.height);
    constexpr bool little = std::endian::native == std::endian::little;
    // At more than 8 bits the two-byte layout follows the host's order, since store writes native
    // order.
    const heif_chroma chroma =
        grey        ? heif_chroma_monochrome
        : bits == 8 ? (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB)
        : alpha     ? (little ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBBAA_BE)
                    : (little ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RRGGBB_BE);
    heif_image* raw = nullptr;
    if (!ok(heif_image_create(width, height, grey ? heif_colorspace_monochrome : heif_colorspace_RGB, chroma,
                              &raw)))
        return nullptr;
    // Owned at once so each early return below frees the libheif image.
    HEIFImage out(raw);
    const SampleReader sample(image, bits);
    const int components = image.componentsPerPixel;
    // Grey input interleaves grey and alpha; libheif takes them as separate Y and alpha planes.
    if (grey) {
        if (!ok(heif_image_add_plane(raw, heif_channel_Y, width, height, bits)) ||
            (alpha && !ok(heif_image_add_plane(raw, heif_channel_Alpha, width, height, bits)))) {
            return nullptr;
        }
        int yStride = 0, aStride = 0;
        std::uint8_t* y = heif_image_get_plane(raw, heif_channel_Y, &yStride);
        std::uint8_t* a = alpha ? heif_image_get_plane(raw, heif_channel_Alpha, &aStride) : nullptr;
        if (!y || (alpha && !a)) return nullptr;
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* from = image.data.data() + std::size_t(row) * image.bytesPerRow;
            for (int x = 0; x < width; ++x) {
                store(y + std::size_t(row) * yStride, x, bits, sample(from, std::int64_t(x) * components));
                if (a)
                    store(a + std::size_t(row) * aStride, x, bits,
                          sample(from, std::int64_t(x) * components + 1));
            }
        }
    } else {
        if (!ok(heif_image_add_plane(raw, heif_channel_interleaved, width, height, bits))) return nullptr;
        int stride = 0;
        std::uint8_t* plane = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
        if (!plane) return nullptr;
        const int written = alpha ? 4 : 3;
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* from = image.data.data() + std::size_t(row) * image.bytesPerRow;
            std::uint8_t* to = plane + std::size_t(row) * stride;
            // A straight copy only when no scaling is needed and each source pixel has exactly the
            // components written.
            if (bits == 8 && image.bitsPerComponent == 8 && components == written) {
                std::memcpy(to, from, std::size_t(width) * written);
                continue;
            }
            for (int x = 0; x < width; ++x) {
                // Source components beyond the three or four written are dropped.
                for (int k = 0; k < written; ++k) {
                    store(to, std::int64_t(x) * written + k, bits,
                          sample(from, std::int64_t(x) * components + k));
                }
            }
        }
    }
    // Only premultipliedLast marks the alpha as premultiplied.
    if (image.alphaInfo == AlphaInfo::premultipliedLast) heif_image_set_premultiplied_alpha(raw, 1);
    return out;
}

// The encoder's chroma parameter; 4:2:0 covers every value other than 4:2:2 and 4:4:4.
const char* chromaParameter(HEIFProperties::Chroma chroma) {
    switch (chroma) {
        case HEIFProperties::Chroma::c422:
            return "422";
        case HEIFProperties::Chroma::c444:
            return "444";
        default:
            return "420";
    }
}

// Takes the image by reference because it empties its pixel data once libheif has them; the caller
// must not use those pixels afterwards.
std::optional<std::vector<std::uint8_t>> encode(Image& image, const DestinationOptions& options,
                                                const Coding& coding) {
    startHEIF();
    // A 16-bit image with lumaBits 10 is coded at 10 bits, an 8-bit one with lumaBits 8 at 8.
    const int bits = image.bitsPerComponent == 8 && coding.lumaBits <= 8 ? 8 : coding.lumaBits;
    const HEIFImage picture = heifImage(image, bits);
    if (!picture) return std::nullopt;
    // libheif holds its own copy now: x265's buffers get this memory.
    SampleBytes().swap(image.data);
    const HEIFContext context(heif_context_alloc());
    if (!context) return std::nullopt;
    heif_encoder* rawEncoder = nullptr;
    if (!ok(heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &rawEncoder)))
        return std::nullopt;
    const HEIFEncoder encoder(rawEncoder);
    heif_encoder_set_logging_level(rawEncoder, 0);
    if (options.lossyQuality) {
        // Quality 0...1 becomes 0...100, clamped first: 0.8 gives 80.
        const int quality = static_cast<int>(std::lround(std::clamp(*options.lossyQuality, 0.0, 1.0) * 100));
        if (!ok(heif_encoder_set_lossy_quality(rawEncoder, quality))) return std::nullopt;
    }
    // With no source chroma, or a monochrome one, libheif's default stays.
    if (coding.chroma && *coding.chroma != HEIFProperties::Chroma::monochrome &&
        !ok(heif_encoder_set_parameter_string(rawEncoder, "chroma", chromaParameter(*coding.chroma)))) {
        return std::nullopt;
    }

    // An empty profile is not attached; a failure to attach one ends the encode.
    if (options.icc && !options.icc->empty() &&
        !ok(heif_image_set_raw_color_profile(picture.get(), "prof", options.icc->data(),
                                             options.icc->size()))) {
        return std::nullopt;
    }
    const HEIFEncodingOptions encoding(heif_encoding_options_alloc());
    if (!encoding) return std::nullopt;
    encoding->save_alpha_channel = 1;
    HEIFNCLX nclx;
    if (coding.nclx) {
        nclx.reset(heif_nclx_color_profile_alloc());
        if (!nclx) return std::nullopt;
        // A failure to set any of the source's primaries, transfer or matrix ends the encode.
        if (!ok(heif_nclx_color_profile_set_color_primaries(nclx.get(), coding.nclx->colorPrimaries)) ||
            !ok(heif_nclx_color_profile_set_transfer_characteristics(nclx.get(),
                                                                     coding.nclx->transferCharacteristics)) ||
            !ok(heif_nclx_color_profile_set_matrix_coefficients(nclx.get(),
                                                                coding.nclx->matrixCoefficients))) {
            return std::nullopt;
        }
        nclx->full_range_flag = coding.nclx->fullRange ? 1 : 0;
        // The picture's own profile is what libheif writes; the output profile steers the
        // conversion to YCbCr.
        if (!ok(heif_image_set_nclx_color_profile(picture.get(), nclx.get()))) return std::nullopt;
        encoding->output_nclx_profile = nclx.get();
        encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
        encoding->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    }
    // An explicit orientation wins, then the Exif one, then 1; clamping turns a stored 0 into 1
    // and 9 into 8.
    const int orientation =
        options.orientation.value_or(options.exif ? summarizeExif(*options.exif).orientation.value_or(1) : 1);
    encoding->image_orientation = static_cast<heif_orientation>(std::clamp(orientation, 1, 8));

    heif_image_handle* rawHandle = nullptr;
    if (!ok(heif_context_encode_image(context.get(), picture.get(), rawEncoder, encoding.get(), &rawHandle)))
        return std::nullopt;
    const HEIFHandle handle(rawHandle);
    // A thumbnail is made only when asked for and when the source had one.
    if (options.embedThumbnail && coding.thumbnailBox) {
        heif_image_handle* thumbnail = nullptr;
        if (!ok(heif_context_encode_thumbnail(context.get(), picture.get(), rawHandle, rawEncoder,
                                              encoding.get(), static_cast<int>(*coding.thumbnailBox),
                                              &thumbnail))) {
            return std::nullopt;
        }
        // Only this handle is released here.
        if (thumbnail) heif_image_handle_release(thumbnail);
    }
    if (options.exif && !options.exif->empty()) {
        // libheif takes the length as an int, so a larger block ends the encode.
        if (options.exif->size() > INT32_MAX ||
            !ok(heif_context_add_exif_metadata(context.get(), rawHandle, options.exif->data(),
                                               static_cast<int>(options.exif->size())))) {
            return std::nullopt;
        }
    }
    if (options.xmp && !options.xmp->empty()) {
        if (options.xmp->size() > INT32_MAX ||
            !ok(heif_context_add_XMP_metadata(context.get(), rawHandle, options.xmp->data(),
                                              static_cast<int>(options.xmp->size())))) {
            return std::nullopt;
        }
    }
    std::vector<std::uint8_t> bytes;
    // Writer API version 1, with appendBytes filling bytes.
    heif_writer writer{1, appendBytes};
    // An empty output counts as failure.
    if (!ok(heif_context_write(context.get(), &writer, &bytes)) || bytes.empty()) return std::nullopt;
    // Only a HEIF source supplies a clean aperture; otherwise the span is empty.
    const std::span<const std::uint8_t> clap =
        options.sourceHEIF ? std::span<const std::uint8_t>(options.sourceHEIF->cleanApertureBox)
                           : std::span<const std::uint8_t>();
    return addHEIFItems(bytes, options.heifAuxiliaryImages, clap);
}

class HEICDestination final : public SingleImageDestination {
public:
    using SingleImageDestination::SingleImageDestination;

private:
    // The encode runs through encodeHEICInWorker, not in this process.
    std::optional<std::vector<std::uint8_t>> encodeImage(const Image& image,
                                                         const DestinationOptions& options) override {
        return encodeHEICInWorker(image, options);
    }
};

}  // namespace

// Takes the image by value, so encode may empty its pixels without touching the caller's.
std::optional<std::vector<std::uint8_t>> encodeHEIC(Image image, const DestinationOptions& options) {
    Coding coding;
    // A source depth above 12 codes at 10, otherwise at least 8: 16 gives 10, 12 gives 12 and 1
    // gives 8. Without a source depth a 16-bit image gets 10 and any other 8.
    coding.lumaBits = options.sourceDepth
                          ? (*options.sourceDepth > 12 ? 10 : std::max(*options.sourceDepth, 8))
                      : image.bitsPerComponent == 16 ? 10
                                                     : 8;
    if (const auto& heif = options.sourceHEIF) {
        coding.chroma = heif->chroma;
        coding.nclx = heif->nclx;
        if (heif->thumbnailSize) {
            // A 320 by 240 thumbnail gives 320.
            coding.thumbnailBox = std::max(heif->thumbnailSize->first, heif->thumbnailSize->second);
        }
    }
    return encode(image, options, coding);
}

std::unique_ptr<ImageDestination> makeHEICDestination(const std::filesystem::path& path) {
    return std::make_unique<HEICDestination>(path);
}

}  // namespace platform::image::detail

namespace platform::image {

// Codes an 8-bit image without alpha as a standalone HEIC in the worker, reads back its stored
// items and adds an auxC property of the kind's URN to the first one; an XMP packet, when given,
// becomes an extra mime item. None for an unknown kind, another depth, alpha, or a failed encode
// or read.
std::optional<HEIFStoredAuxiliaryImage> makeHEIFAuxiliaryImage(
    const Image& image, std::string_view kind, const std::optional<std::vector<std::uint8_t>>& xmp,
    double quality) {
    const auto urn = auxiliary::typeURNOfKind(kind);
    if (!urn || image.bitsPerComponent != 8 || image.hasAlphaChannel()) return std::nullopt;
    DestinationOptions options;
    options.lossyQuality = quality;
    // Depth 8 makes encodeHEIC code at 8 bits.
    options.sourceDepth = 8;
    const auto coded = detail::encodeHEICInWorker(image, options);
    if (!coded) return std::nullopt;
    // The coded picture, or the grid libheif wraps an odd size in, with its tiles.
    auto stored = detail::readHEIFStoredPrimary(ByteSource(std::span<const std::uint8_t>(*coded)));
    if (!stored || stored->items.empty()) return std::nullopt;
    // auxC is a full box: four zero bytes of version and flags, then the URN and its closing NUL.
    std::vector<std::uint8_t> auxC{0, 0, 0, 0};
    auxC.insert(auxC.end(), urn->begin(), urn->end());
    auxC.push_back(0);
    // The box size is 8 plus the content: a 40-byte URN gives 8 + 4 + 40 + 1 = 53.
    std::vector<std::uint8_t> box{0, 0, 0, static_cast<std::uint8_t>(8 + auxC.size()), 'a', 'u', 'x', 'C'};
    box.insert(box.end(), auxC.begin(), auxC.end());
    stored->items.front().properties.push_back({true, std::move(box)});
    if (xmp && !xmp->empty()) {
        HEIFStoredItem metadata;
        metadata.type = "mime";
        // The explicit length keeps the embedded NULs: an empty item name, then the content type,
        // each NUL-terminated.
        static constexpr std::string_view tail{"\0application/rdf+xml\0", 21};
        metadata.entryTail.assign(tail.begin(), tail.end());
        metadata.data = *xmp;
        // A cdsc reference marks the XMP item as describing its target.
        metadata.references.push_back({"cdsc", {0}});
        stored->items.push_back(std::move(metadata));
    }
    return stored;
}

}  // namespace platform::image
