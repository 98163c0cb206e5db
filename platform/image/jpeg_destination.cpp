// The JPEG destination on our mozjpeg build: baseline with the standard (Annex K) tables scaled for
// the quality, optimised Huffman tables, the source's colour model, and the given metadata as
// application segments, as plain libjpeg would write it. When asked, the image is also encoded with
// trellis quantisation, and that result is kept only when it is smaller and its SSIM against the
// input is no lower. The progressive scan search is left to the lossless pass every caller runs
// next, so that it runs once, on the kept encoding. The library reports errors by longjmp, so every
// call into it happens in a small function whose own locals are plain values.

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <mozjpeg/mozjpeg.h>

#include "platform/image/destination_backend.h"
#include "platform/image/jpeg_quality_calibration.h"
#include "platform/image/window_ssim.h"
#include "platform/image/ycbcr_rows.h"
#include "platform/runtime/concurrent_perform.h"

namespace platform::image {

int libjpegQuality(double quality) {
    const auto& rows = jpegQualityCalibration;
    if (!(quality > rows.front().quality)) return rows.front().jpegQuality;
    if (quality >= rows.back().quality) return rows.back().jpegQuality;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        if (quality > rows[i].quality) continue;
        const auto& lower = rows[i - 1];
        const auto& upper = rows[i];
        const double at = lower.jpegQuality + (quality - lower.quality) / (upper.quality - lower.quality) *
                                                  (upper.jpegQuality - lower.jpegQuality);
        return static_cast<int>(std::lround(at));
    }
    return rows.back().jpegQuality;
}

namespace {

constexpr unsigned int maximumSegmentPayload = 65533;
constexpr char exifHeader[] = "Exif\0";                       // with the array's own zero: "Exif" 0 0
constexpr char xmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // with its zero byte

struct Encoder {
    jpeg_compress_struct cinfo{};
    // With trellis quantisation (and deringing); without, the plain libjpeg encoding.
    bool tuned = true;
    jpeg_error_mgr errors{};
    std::jmp_buf jump{};
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    bool created = false;

    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (created) jpeg_destroy_compress(&cinfo);
        std::free(buffer);
    }
};

// Every codec object's client data is the jump buffer of the call that made it.
[[noreturn]] void failed(j_common_ptr cinfo) {
    std::longjmp(*static_cast<std::jmp_buf*>(cinfo->client_data), 1);
}
void silentMessage(j_common_ptr, int) {}
void silent(j_common_ptr) {}

struct Settings {
    JDIMENSION width;
    JDIMENSION height;
    J_COLOR_SPACE space;
    int components;
    int quality;
    // Dots per inch for the JFIF header, or 0.
    UINT16 xDensity;
    UINT16 yDensity;
    // Each component's sampling factors; empty for the library's default.
    const std::vector<std::pair<int, int>>* sampling;
};

// Factors a decoder accepted (1 to 4, at most 10 blocks in a unit) for as many components as
// the file will have; anything else leaves the library's choice.
bool usableSampling(const std::vector<std::pair<int, int>>& sampling, int components) {
    if (static_cast<int>(sampling.size()) != components) return false;
    int blocks = 0;
    for (const auto& [h, v] : sampling) {
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
        blocks += h * v;
    }
    return blocks <= 10;
}

bool setUp(Encoder& e, const Settings& s) {
    e.cinfo.err = jpeg_std_error(&e.errors);
    e.errors.error_exit = failed;
    e.errors.emit_message = silentMessage;
    e.errors.output_message = silent;
    e.cinfo.client_data = &e.jump;
    if (setjmp(e.jump)) return false;
    jpeg_create_compress(&e.cinfo);
    e.created = true;
    jpeg_mem_dest(&e.cinfo, &e.buffer, &e.size);
    e.cinfo.image_width = s.width;
    e.cinfo.image_height = s.height;
    e.cinfo.input_components = s.components;
    e.cinfo.in_color_space = s.space;
    jpeg_c_set_int_param(&e.cinfo, JINT_COMPRESS_PROFILE, JCP_FASTEST);
    jpeg_set_defaults(&e.cinfo);
    // CMYK stays CMYK (with Adobe's APP14, which says how to read it), never YCCK.
    if (s.space == JCS_CMYK) jpeg_set_colorspace(&e.cinfo, JCS_CMYK);
    // The standard tables, whatever the profile's own choice: the quality scale and its
    // calibration are measured on them.
    jpeg_c_set_int_param(&e.cinfo, JINT_BASE_QUANT_TBL_IDX, 0);
    jpeg_c_set_bool_param(&e.cinfo, JBOOLEAN_TRELLIS_QUANT, e.tuned ? TRUE : FALSE);
    jpeg_c_set_bool_param(&e.cinfo, JBOOLEAN_TRELLIS_QUANT_DC, e.tuned ? TRUE : FALSE);
    jpeg_c_set_bool_param(&e.cinfo, JBOOLEAN_OVERSHOOT_DERINGING, e.tuned ? TRUE : FALSE);
    jpeg_set_quality(&e.cinfo, s.quality, TRUE);
    // The source's chroma sampling: 4:4:4 stays sharp-edged, 4:2:0 stays small.
    if (s.sampling && usableSampling(*s.sampling, e.cinfo.num_components)) {
        for (int c = 0; c < e.cinfo.num_components; ++c) {
            e.cinfo.comp_info[c].h_samp_factor = (*s.sampling)[static_cast<std::size_t>(c)].first;
            e.cinfo.comp_info[c].v_samp_factor = (*s.sampling)[static_cast<std::size_t>(c)].second;
        }
    }
    e.cinfo.optimize_coding = TRUE;
    if (s.xDensity > 0 && s.yDensity > 0) {
        e.cinfo.density_unit = 1;
        e.cinfo.X_density = s.xDensity;
        e.cinfo.Y_density = s.yDensity;
    }
    return true;
}

using Payloads = std::vector<std::vector<std::uint8_t>>;

// The ICC profile in numbered APP2 segments, as decoders reassemble it.
constexpr char iccHeader[] = "ICC_PROFILE";  // with its zero byte
constexpr unsigned int iccChunk = maximumSegmentPayload - sizeof iccHeader - 2;

bool iccFits(const std::vector<std::uint8_t>& icc) {
    return (icc.size() + iccChunk - 1) / iccChunk <= 255;
}

void writeICC(j_compress_ptr cinfo, const std::vector<std::uint8_t>& icc) {
    const std::size_t count = (icc.size() + iccChunk - 1) / iccChunk;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t offset = n * iccChunk;
        const auto length = static_cast<unsigned int>(std::min<std::size_t>(iccChunk, icc.size() - offset));
        jpeg_write_m_header(cinfo, JPEG_APP0 + 2, static_cast<unsigned int>(sizeof iccHeader + 2) + length);
        for (const char c : iccHeader) jpeg_write_m_byte(cinfo, c);
        jpeg_write_m_byte(cinfo, static_cast<int>(n + 1));
        jpeg_write_m_byte(cinfo, static_cast<int>(count));
        for (unsigned int i = 0; i < length; ++i) jpeg_write_m_byte(cinfo, icc[offset + i]);
    }
}

bool start(Encoder& e, const std::vector<std::uint8_t>* exif, const std::vector<std::uint8_t>* xmp,
           const std::vector<std::uint8_t>* icc, const Payloads& extendedXMP, const Payloads& iptc,
           std::uint8_t* scratch) {
    if (setjmp(e.jump)) return false;
    jpeg_start_compress(&e.cinfo, TRUE);
    if (exif) {
        std::memcpy(scratch, exifHeader, sizeof exifHeader);
        std::memcpy(scratch + sizeof exifHeader, exif->data(), exif->size());
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, scratch,
                          static_cast<unsigned int>(sizeof exifHeader + exif->size()));
    }
    if (xmp) {
        std::memcpy(scratch, xmpHeader, sizeof xmpHeader);
        std::memcpy(scratch + sizeof xmpHeader, xmp->data(), xmp->size());
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, scratch,
                          static_cast<unsigned int>(sizeof xmpHeader + xmp->size()));
    }
    for (const auto& payload : extendedXMP)
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 1, payload.data(), static_cast<unsigned int>(payload.size()));
    if (icc) writeICC(&e.cinfo, *icc);
    for (const auto& payload : iptc)
        jpeg_write_marker(&e.cinfo, JPEG_APP0 + 13, payload.data(),
                          static_cast<unsigned int>(payload.size()));
    return true;
}

// Each row converted into the scan line buffer first: samples rounded to 8 bits, padding and
// alpha dropped, CMYK inverted as Adobe's files store it.
void convertRow(const Image& image, std::int64_t y, int colours, bool invert, std::uint8_t* out) {
    const std::uint8_t* in = image.data.data() + static_cast<std::size_t>(y) * image.bytesPerRow;
    const int components = image.componentsPerPixel;
    if (image.bitsPerComponent == 16) {
        const auto* samples = reinterpret_cast<const std::uint16_t*>(in);
        for (std::int64_t x = 0; x < image.width; ++x, samples += components) {
            for (int c = 0; c < colours; ++c) {
                const auto v = static_cast<std::uint8_t>((std::uint32_t{samples[c]} * 255 + 32767) / 65535);
                *out++ = invert ? static_cast<std::uint8_t>(255 - v) : v;
            }
        }
    } else if (components == colours && !invert) {
        std::memcpy(out, in, static_cast<std::size_t>(image.width) * colours);
    } else {
        for (std::int64_t x = 0; x < image.width; ++x, in += components) {
            for (int c = 0; c < colours; ++c)
                *out++ = invert ? static_cast<std::uint8_t>(255 - in[c]) : in[c];
        }
    }
}

bool writeRows(Encoder& e, const Image& image, int colours, bool invert, std::uint8_t* row) {
    if (setjmp(e.jump)) return false;
    for (std::int64_t y = 0; y < image.height; ++y) {
        convertRow(image, y, colours, invert, row);
        JSAMPROW rows[1] = {row};
        if (jpeg_write_scanlines(&e.cinfo, rows, 1) != 1) return false;
    }
    jpeg_finish_compress(&e.cinfo);
    return true;
}

struct Decoder {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    bool created = false;

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

// An encoding decoded row by row and measured against the rows it was made from, so that no
// picture is held whole.
struct Comparison {
    std::jmp_buf jump{};
    Decoder decoder;
};

// Each component weighs as many samples as the file stores of it, as plane-wise measures count.
std::vector<double> componentWeights(const Encoder& e) {
    std::vector<double> weights;
    for (int c = 0; c < e.cinfo.num_components; ++c)
        weights.push_back(e.cinfo.comp_info[c].h_samp_factor * e.cinfo.comp_info[c].v_samp_factor);
    return weights;
}

bool startDecoding(Comparison& c, const Encoder& e) {
    Decoder& d = c.decoder;
    d.cinfo.err = jpeg_std_error(&d.errors);
    d.errors.error_exit = failed;
    d.errors.emit_message = silentMessage;
    d.errors.output_message = silent;
    d.cinfo.client_data = &c.jump;
    jpeg_create_decompress(&d.cinfo);
    d.created = true;
    jpeg_mem_src(&d.cinfo, e.buffer, e.size);
    if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) return false;
    // Colour is compared as the file stores it, luma and chroma apart.
    d.cinfo.out_color_space = e.cinfo.in_color_space == JCS_RGB ? JCS_YCbCr : e.cinfo.in_color_space;
    jpeg_start_decompress(&d.cinfo);
    return static_cast<int>(d.cinfo.output_components) == e.cinfo.input_components &&
           d.cinfo.output_width == e.cinfo.image_width && d.cinfo.output_height == e.cinfo.image_height;
}

bool measure(Comparison& c, const Encoder& e, const Image& image, int colours, bool invert,
             std::uint8_t* source, std::uint8_t* decoded, WindowSSIM& ssim) {
    if (setjmp(c.jump)) return false;
    if (!startDecoding(c, e)) return false;
    for (std::int64_t y = 0; y < image.height; ++y) {
        JSAMPROW rows[1] = {decoded};
        if (jpeg_read_scanlines(&c.decoder.cinfo, rows, 1) != 1) return false;
        convertRow(image, y, colours, invert, source);
        if (e.cinfo.in_color_space == JCS_RGB) toYCbCr(source, static_cast<std::size_t>(image.width));
        ssim.addRows(source, decoded);
    }
    return true;
}

// The encoding's mean SSIM against the input, weighed by the plain encoding's sampling.
std::optional<double> similarity(const Encoder& e, const std::vector<double>& weights, const Image& image,
                                 int colours, bool invert) {
    const auto width = static_cast<std::size_t>(image.width);
    const std::size_t samples = width * static_cast<std::size_t>(colours);
    std::vector<std::uint8_t> rows(samples * 2);
    WindowSSIM ssim(width, colours, weights);
    Comparison comparison;
    if (!measure(comparison, e, image, colours, invert, rows.data(), rows.data() + samples, ssim))
        return std::nullopt;
    return ssim.mean();
}

// The trellis encoding when it is smaller and no less similar to the input than the plain one. The
// two are decoded and measured at once, each on its own thread.
bool tunedIsBetter(const Encoder& plain, const Encoder& tuned, const Image& image, int colours, bool invert) {
    if (tuned.size >= plain.size) return false;
    const std::vector<double> weights = componentWeights(plain);
    std::array<std::optional<double>, 2> measured;
    platform::concurrentPerform(2, [&](std::size_t i) {
        measured[i] = similarity(i == 0 ? plain : tuned, weights, image, colours, invert);
    });
    return measured[0] && measured[1] && *measured[1] >= *measured[0];
}

bool encode(Encoder& e, const Settings& settings, const Image& image, int colours, bool invert,
            const std::vector<std::uint8_t>* exif, const std::vector<std::uint8_t>* xmp,
            const std::vector<std::uint8_t>* icc, const DestinationOptions& options, std::uint8_t* scratch,
            std::uint8_t* row) {
    return setUp(e, settings) && start(e, exif, xmp, icc, options.extendedXMP, options.iptc, scratch) &&
           writeRows(e, image, colours, invert, row) && e.buffer && e.size > 0;
}

UINT16 density(const std::optional<double>& dpi) {
    if (!dpi || !(*dpi > 0)) return 0;
    return static_cast<UINT16>(std::clamp<long>(std::lround(*dpi), 1, 65535));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encodeJPEG(const Image& image, const DestinationOptions& options) {
    if (image.width <= 0 || image.height <= 0 || image.width > JPEG_MAX_DIMENSION ||
        image.height > JPEG_MAX_DIMENSION) {
        return std::nullopt;
    }
    const int colours = image.colorComponents();
    J_COLOR_SPACE space = JCS_UNKNOWN;
    switch (image.colorSpace.model()) {
        case ColorModel::monochrome:
            space = colours == 1 ? JCS_GRAYSCALE : JCS_UNKNOWN;
            break;
        case ColorModel::rgb:
            space = colours == 3 ? JCS_RGB : JCS_UNKNOWN;
            break;
        case ColorModel::cmyk:
            space = colours == 4 ? JCS_CMYK : JCS_UNKNOWN;
            break;
        default:
            break;
    }
    if (space == JCS_UNKNOWN) return std::nullopt;
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(image.width) * image.componentsPerPixel *
                                   static_cast<std::uint64_t>(image.bitsPerComponent / 8);
    if (image.bytesPerRow < rowBytes ||
        image.data.size() < image.bytesPerRow * static_cast<std::uint64_t>(image.height - 1) + rowBytes) {
        return std::nullopt;
    }
    // Segments hold at most 65,533 bytes; a block that does not fit is refused, never cut.
    const auto* exif = options.exif && !options.exif->empty() ? &*options.exif : nullptr;
    const auto* xmp = options.xmp && !options.xmp->empty() ? &*options.xmp : nullptr;
    const auto* icc = options.icc && !options.icc->empty() ? &*options.icc : nullptr;
    const auto oversized = [](const Payloads& payloads) {
        return std::any_of(payloads.begin(), payloads.end(),
                           [](const auto& p) { return p.size() > maximumSegmentPayload; });
    };
    if ((exif && exif->size() + sizeof exifHeader > maximumSegmentPayload) ||
        (xmp && xmp->size() + sizeof xmpHeader > maximumSegmentPayload) || oversized(options.iptc) ||
        oversized(options.extendedXMP) || (icc && !iccFits(*icc))) {
        return std::nullopt;
    }
    const Settings settings{static_cast<JDIMENSION>(image.width),
                            static_cast<JDIMENSION>(image.height),
                            space,
                            colours,
                            options.jpegQuality ? std::clamp(*options.jpegQuality, 1, 100)
                                                : libjpegQuality(options.lossyQuality.value_or(1.0)),
                            density(options.dpiWidth),
                            density(options.dpiHeight),
                            &options.sourceSampling};
    const bool invert = space == JCS_CMYK;
    // The two encodings side by side, each with its own buffers.
    std::array<Encoder, 2> encoders;
    Encoder& plain = encoders[0];
    Encoder& tuned = encoders[1];
    plain.tuned = false;
    std::array<bool, 2> encoded{};
    platform::concurrentPerform(options.trellisTrial ? 2 : 1, [&](std::size_t i) {
        std::vector<std::uint8_t> scratch(maximumSegmentPayload);
        std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * colours);
        encoded[i] = encode(encoders[i], settings, image, colours, invert, exif, xmp, icc, options,
                            scratch.data(), row.data());
    });
    if (!encoded[0]) return std::nullopt;
    const bool useTuned = encoded[1] && tunedIsBetter(plain, tuned, image, colours, invert);
    const Encoder& kept = useTuned ? tuned : plain;
    return std::vector<std::uint8_t>(kept.buffer, kept.buffer + kept.size);
}

namespace {

class JPEGDestination final : public detail::SingleImageDestination {
public:
    using SingleImageDestination::SingleImageDestination;

private:
    std::optional<std::vector<std::uint8_t>> encodeImage(const Image& image,
                                                         const DestinationOptions& options) override {
        return encodeJPEG(image, options);
    }
};

}  // namespace

namespace detail {

std::unique_ptr<ImageDestination> makeJPEGDestination(const std::filesystem::path& path) {
    return std::make_unique<JPEGDestination>(path);
}

}  // namespace detail

}  // namespace platform::image
