// JPEG sources on libjpeg(-turbo). The library reports errors by longjmp, so every call into it
// happens in a small function whose own locals are plain values.

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
// jerror.h after jpeglib.h: it names the warning codes.
#include <jerror.h>

#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// Progressive files can hold any number of scans, each a pass over the whole image; a file with
// thousands of tiny scans would keep a decoder busy for minutes.
constexpr int maximumScans = 1000;

struct Decoder {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    SequentialReader* reader = nullptr;
    bool created = false;
    bool dataEndedEarly = false;
    // The header has been read: what follows is image data.
    bool decoding = false;
    std::uint8_t buffer[16384];

    ~Decoder() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

Decoder& decoderOf(j_common_ptr cinfo) {
    return *static_cast<Decoder*>(cinfo->client_data);
}

[[noreturn]] void failed(j_common_ptr cinfo) {
    std::longjmp(decoderOf(cinfo).jump, 1);
}

void message(j_common_ptr cinfo, int level) {
    if (level != -1) return;
    const int code = cinfo->err->msg_code;
    // Data that ended early, had to be resynchronised or did not decode leave part of the image
    // invented by the library. Extraneous bytes between header segments lose nothing; left over
    // after a scan, they are data the decoder fell out of step with.
    Decoder& decoder = decoderOf(cinfo);
    if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_MUST_RESYNC ||
        code == JWRN_HUFF_BAD_CODE || code == JWRN_ARITH_BAD_CODE || code == JWRN_BOGUS_PROGRESSION ||
        (code == JWRN_EXTRANEOUS_DATA && decoder.decoding)) {
        decoder.dataEndedEarly = true;
    }
}

void silent(j_common_ptr) {}

void initSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo) {
    Decoder& decoder = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    const std::size_t n = decoder.reader->read(decoder.buffer, sizeof decoder.buffer);
    if (n == 0) {
        // The data ended: an end-of-image marker lets the library finish what it has.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        decoder.buffer[0] = 0xFF;
        decoder.buffer[1] = JPEG_EOI;
        decoder.source.next_input_byte = decoder.buffer;
        decoder.source.bytes_in_buffer = 2;
        return TRUE;
    }
    decoder.source.next_input_byte = decoder.buffer;
    decoder.source.bytes_in_buffer = n;
    return TRUE;
}

void skipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    Decoder& decoder = decoderOf(reinterpret_cast<j_common_ptr>(cinfo));
    const auto n = static_cast<std::size_t>(count);
    if (n <= decoder.source.bytes_in_buffer) {
        decoder.source.next_input_byte += n;
        decoder.source.bytes_in_buffer -= n;
        return;
    }
    decoder.reader->skip(n - decoder.source.bytes_in_buffer);
    decoder.source.bytes_in_buffer = 0;
}

void termSource(j_decompress_ptr) {}

void progressed(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > maximumScans) failed(cinfo);
}

// Creates the decompressor on a reader; false when the library refused.
bool setUp(Decoder& decoder, SequentialReader& reader, std::uint64_t byteLimit) {
    decoder.reader = &reader;
    decoder.cinfo.err = jpeg_std_error(&decoder.errors);
    decoder.errors.error_exit = failed;
    decoder.errors.emit_message = message;
    decoder.errors.output_message = silent;
    decoder.cinfo.client_data = &decoder;
    if (setjmp(decoder.jump)) return false;
    jpeg_create_decompress(&decoder.cinfo);
    decoder.created = true;
    decoder.cinfo.mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(byteLimit, LONG_MAX));
    decoder.source.init_source = initSource;
    decoder.source.fill_input_buffer = fillInput;
    decoder.source.skip_input_data = skipInput;
    decoder.source.resync_to_restart = jpeg_resync_to_restart;
    decoder.source.term_source = termSource;
    decoder.cinfo.src = &decoder.source;
    decoder.progress.progress_monitor = progressed;
    decoder.cinfo.progress = &decoder.progress;
    return true;
}

bool readHeader(Decoder& decoder, bool saveMarkers) {
    if (setjmp(decoder.jump)) return false;
    if (saveMarkers) {
        jpeg_save_markers(&decoder.cinfo, JPEG_APP0 + 1, 0xFFFF);
        jpeg_save_markers(&decoder.cinfo, JPEG_APP0 + 2, 0xFFFF);
        jpeg_save_markers(&decoder.cinfo, JPEG_APP0 + 13, 0xFFFF);
    }
    return jpeg_read_header(&decoder.cinfo, TRUE) == JPEG_HEADER_OK;
}

bool readICC(Decoder& decoder, JOCTET** data, unsigned int* length) {
    if (setjmp(decoder.jump)) return false;
    return jpeg_read_icc_profile(&decoder.cinfo, data, length);
}

bool start(Decoder& decoder) {
    if (setjmp(decoder.jump)) return false;
    return jpeg_start_decompress(&decoder.cinfo);
}

// A progressive file whose scans stop early (cut and closed with an end marker) decodes without a
// warning, with the missing coefficients left at zero: every coefficient of every component must
// have arrived at full precision.
bool progressionComplete(const jpeg_decompress_struct& cinfo) {
    if (!cinfo.progressive_mode || !cinfo.coef_bits) return true;
    for (int c = 0; c < cinfo.num_components; ++c) {
        for (int k = 0; k < DCTSIZE2; ++k) {
            if (cinfo.coef_bits[c][k] != 0) return false;
        }
    }
    return true;
}

// Reads scanlines into rows of stride bytes; rowsDone tells how far it came.
bool readRows(Decoder& decoder, std::uint8_t* base, std::size_t stride, volatile JDIMENSION* rowsDone) {
    if (setjmp(decoder.jump)) return false;
    // Several rows a call: the library's output block is up to 4 rows high.
    JSAMPROW rows[8];
    while (decoder.cinfo.output_scanline < decoder.cinfo.output_height) {
        const JDIMENSION first = decoder.cinfo.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(8, decoder.cinfo.output_height - first);
        for (JDIMENSION i = 0; i < count; ++i) rows[i] = base + static_cast<std::size_t>(first + i) * stride;
        if (jpeg_read_scanlines(&decoder.cinfo, rows, count) == 0) return false;
        *rowsDone = decoder.cinfo.output_scanline;
    }
    return true;
}

bool startsWith(const jpeg_saved_marker_ptr marker, const char* prefix, std::size_t length) {
    return marker->data_length >= length && std::memcmp(marker->data, prefix, length) == 0;
}

ColorModel modelOfComponents(int components) {
    switch (components) {
        case 1:
            return ColorModel::monochrome;
        case 3:
            return ColorModel::rgb;
        case 4:
            return ColorModel::cmyk;
        default:
            return ColorModel::unknown;
    }
}

class JPEGBackend final : public SourceBackend {
public:
    JPEGBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options)
        : bytes_(std::move(bytes)), options_(options) {}

    bool readProperties() {
        SequentialReader reader(*bytes_);
        Decoder decoder;
        if (!setUp(decoder, reader, options_.byteLimit) || !readHeader(decoder, true)) return false;
        const auto& cinfo = decoder.cinfo;
        const ColorModel model = modelOfComponents(cinfo.num_components);
        if (model == ColorModel::unknown || cinfo.image_width == 0 || cinfo.image_height == 0) return false;
        properties_.pixelWidth = cinfo.image_width;
        properties_.pixelHeight = cinfo.image_height;
        properties_.depth = cinfo.data_precision;
        properties_.colorSpace = ColorSpace::untagged(model);
        adobeInverted_ = model == ColorModel::cmyk && cinfo.saw_Adobe_marker;
        JPEGProperties& jpeg = properties_.jpeg.emplace();
        for (auto marker = cinfo.marker_list; marker; marker = marker->next) {
            const std::vector<std::uint8_t> payload(marker->data, marker->data + marker->data_length);
            if (marker->marker == JPEG_APP0 + 13) {
                jpeg.iptc.push_back(payload);
                continue;
            }
            if (marker->marker != JPEG_APP0 + 1) continue;
            static constexpr char xmpHeader[] = "http://ns.adobe.com/xap/1.0/";
            static constexpr char extendedXMPHeader[] = "http://ns.adobe.com/xmp/extension/";
            if (!properties_.exif && startsWith(marker, "Exif\0\0", 6)) {
                properties_.exif.emplace(marker->data + 6, marker->data + marker->data_length);
            } else if (!properties_.xmp && startsWith(marker, xmpHeader, sizeof xmpHeader)) {
                properties_.xmp.emplace(marker->data + sizeof xmpHeader, marker->data + marker->data_length);
            } else if (startsWith(marker, extendedXMPHeader, sizeof extendedXMPHeader)) {
                jpeg.extendedXMP.push_back(payload);
            }
        }
        for (int c = 0; c < cinfo.num_components; ++c) {
            jpeg.sampling.emplace_back(cinfo.comp_info[c].h_samp_factor, cinfo.comp_info[c].v_samp_factor);
        }
        JOCTET* icc = nullptr;
        unsigned int iccLength = 0;
        if (readICC(decoder, &icc, &iccLength) && icc) {
            auto space = ColorSpace::fromICC(std::span(icc, iccLength));
            // A profile for another model than the pixels' is ignored, as viewers do.
            if (space && space->model() == model) properties_.colorSpace = *space;
        }
        std::free(icc);
        if (properties_.exif) {
            const ExifSummary exif = summarizeExif(*properties_.exif);
            properties_.orientation = exif.orientation;
            properties_.dpiWidth = exif.dpiWidth;
            properties_.dpiHeight = exif.dpiHeight;
        }
        if (cinfo.saw_JFIF_marker && (cinfo.density_unit == 1 || cinfo.density_unit == 2) &&
            cinfo.X_density > 0 && cinfo.Y_density > 0) {
            const double perInch = cinfo.density_unit == 1 ? 1.0 : 2.54;
            properties_.dpiWidth =
                cinfo.density_unit == 1 ? cinfo.X_density : dotsPerInch(cinfo.X_density, perInch);
            properties_.dpiHeight =
                cinfo.density_unit == 1 ? cinfo.Y_density : dotsPerInch(cinfo.Y_density, perInch);
        }
        return true;
    }

    std::string_view type() const override { return types::jpeg; }
    std::size_t count() const override { return 1; }
    FrameProperties properties(std::size_t) const override { return properties_; }

    std::optional<DecodedFrame> decode(std::size_t) override {
        SequentialReader reader(*bytes_);
        Decoder decoder;
        if (!setUp(decoder, reader, options_.byteLimit) || !readHeader(decoder, false)) return std::nullopt;
        auto& cinfo = decoder.cinfo;
        const int components = cinfo.num_components;
        cinfo.out_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
        const std::uint64_t stride =
            std::uint64_t{cinfo.image_width} * static_cast<std::uint64_t>(components);
        if (stride == 0 || stride * cinfo.image_height > options_.byteLimit) return std::nullopt;
        decoder.decoding = true;
        if (!start(decoder) || cinfo.output_components != components) return std::nullopt;

        DecodedFrame frame;
        Image& image = frame.image;
        image.width = cinfo.output_width;
        image.height = cinfo.output_height;
        image.bitsPerComponent = 8;
        image.componentsPerPixel = components;
        image.alphaInfo = AlphaInfo::none;
        image.colorSpace = properties_.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(stride);
        image.data.resize(static_cast<std::size_t>(stride * cinfo.output_height));
        volatile JDIMENSION rows = 0;
        const bool read = readRows(decoder, image.data.data(), image.bytesPerRow, &rows);
        if (!read && rows == 0) return std::nullopt;
        // A file that ends early leaves its last rows black, never as the allocation left them.
        std::fill(image.data.begin() + static_cast<std::ptrdiff_t>(std::size_t{rows} * image.bytesPerRow),
                  image.data.end(), std::uint8_t{0});
        frame.complete = read && !decoder.dataEndedEarly && progressionComplete(cinfo);
        // Adobe's CMYK files store inverted samples: 0 means full ink.
        if (adobeInverted_) {
            for (auto& sample : image.data) sample = static_cast<std::uint8_t>(255 - sample);
        }
        return frame;
    }

private:
    std::shared_ptr<const ByteSource> bytes_;
    ImageSource::Options options_;
    FrameProperties properties_;
    bool adobeInverted_ = false;
};

}  // namespace

bool looksLikeJPEG(std::span<const std::uint8_t> head) {
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

std::unique_ptr<SourceBackend> openJPEG(std::shared_ptr<const ByteSource> bytes,
                                        const ImageSource::Options& options) {
    auto backend = std::make_unique<JPEGBackend>(std::move(bytes), options);
    if (!backend->readProperties()) return nullptr;
    return backend;
}

}  // namespace platform::image::detail
