// Camera raw files on LibRaw, developed one fixed way: the camera's white balance, sRGB, 16 bits,
// no automatic brightening, no rotation (the camera's orientation is reported instead). The file
// is read through the image layer's own reads, never mapped and never held whole.

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "platform/image/source_backend.h"
#include "platform/image/tiff_tags.h"

namespace platform::image::detail {

namespace {

// LibRaw's reads on a byte source.
class SourceStream final : public LibRaw_abstract_datastream {
public:
    explicit SourceStream(const ByteSource& source) : source_(source) {}

    int valid() override { return 1; }
    int read(void* out, size_t size, size_t count) override {
        if (size == 0 || count == 0) return 0;
        const std::uint64_t wanted = std::uint64_t{size} * count;
        const std::size_t got =
            source_.read(position_, static_cast<std::uint8_t*>(out),
                         static_cast<std::size_t>(std::min<std::uint64_t>(wanted, SIZE_MAX)));
        position_ += got;
        return static_cast<int>(got / size);
    }
    int seek(INT64 offset, int whence) override {
        INT64 base = 0;
        if (whence == SEEK_CUR) base = static_cast<INT64>(position_);
        if (whence == SEEK_END) base = static_cast<INT64>(source_.size());
        const INT64 target = base + offset;
        if (target < 0) return -1;
        position_ = static_cast<std::uint64_t>(std::min<INT64>(target, static_cast<INT64>(source_.size())));
        return 0;
    }
    INT64 tell() override { return static_cast<INT64>(position_); }
    INT64 size() override { return static_cast<INT64>(source_.size()); }
    int get_char() override {
        std::uint8_t c;
        if (source_.read(position_, &c, 1) != 1) return -1;
        ++position_;
        return c;
    }
    char* gets(char* out, int size) override {
        if (size <= 0 || position_ >= source_.size()) return nullptr;
        int n = 0;
        while (n < size - 1) {
            const int c = get_char();
            if (c < 0) break;
            out[n++] = static_cast<char>(c);
            if (c == '\n') break;
        }
        out[n] = 0;
        return n > 0 ? out : nullptr;
    }
    int scanf_one(const char* format, void* value) override {
        char token[32] = {};
        const std::size_t n =
            source_.read(position_, reinterpret_cast<std::uint8_t*>(token), sizeof token - 1);
        if (n == 0) return 0;
        const int result = std::sscanf(token, format, value);
        if (result > 0) {
            // Past the number, as a file's scanf would go.
            std::size_t i = 0;
            while (i < n && (token[i] == ' ' || token[i] == '\t' || token[i] == '\n')) ++i;
            while (i < n && token[i] != 0 && token[i] != ' ' && token[i] != '\t' && token[i] != '\n') ++i;
            position_ += i;
        }
        return result;
    }
    int eof() override { return position_ >= source_.size(); }
    void* make_jas_stream() override { return nullptr; }

private:
    const ByteSource& source_;
    std::uint64_t position_ = 0;
};

// The stream outlives the decoder that reads it.
struct Opened {
    std::unique_ptr<SourceStream> stream;
    std::unique_ptr<LibRaw> raw;
};

Opened openRaw(const ByteSource& source, std::uint64_t byteLimit) {
    Opened opened{std::make_unique<SourceStream>(source), std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)};
    libraw_output_params_t& params = opened.raw->imgdata.params;
    params.use_camera_wb = 1;
    params.output_color = 1;  // sRGB
    params.output_bps = 16;
    params.no_auto_bright = 1;
    params.user_flip = 0;
    // The sRGB tone curve.
    params.gamm[0] = 1 / 2.4;
    params.gamm[1] = 12.92;
    params.max_raw_memory_mb = static_cast<unsigned>(std::clamp<std::uint64_t>(byteLimit >> 20, 1, 1u << 30));
    if (opened.raw->open_datastream(opened.stream.get()) != LIBRAW_SUCCESS) return {};
    return opened;
}

// Exif orientation of LibRaw's flip bits (1 mirror left-right, 2 mirror top-bottom, 4 transpose).
int orientationOfFlip(int flip) {
    static constexpr int orientations[8] = {1, 2, 4, 3, 5, 8, 6, 7};
    return flip >= 0 && flip < 8 ? orientations[flip] : 1;
}

const char* typeOf(const libraw_iparams_t& id, bool isoBased) {
    if (id.dng_version != 0) return rawTypes::dng;
    switch (id.maker_index) {
        case LIBRAW_CAMERAMAKER_Canon:
            return isoBased ? rawTypes::canonCR3 : rawTypes::canonCR2;
        case LIBRAW_CAMERAMAKER_Nikon:
            return rawTypes::nikon;
        case LIBRAW_CAMERAMAKER_Sony:
            return rawTypes::sony;
        case LIBRAW_CAMERAMAKER_Fujifilm:
            return rawTypes::fujifilm;
        case LIBRAW_CAMERAMAKER_Olympus:
            return rawTypes::olympus;
        case LIBRAW_CAMERAMAKER_Panasonic:
            return rawTypes::panasonic;
        case LIBRAW_CAMERAMAKER_Pentax:
            return rawTypes::pentax;
        default:
            return types::cameraRaw;
    }
}

bool isISOBased(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && std::memcmp(head.data() + 4, "ftyp", 4) == 0 &&
           std::memcmp(head.data() + 8, "crx ", 4) == 0;
}

// A classic TIFF whose every directory in the chain uses only the accepted tags is an ordinary
// picture, never a camera's raw file, whatever a raw decoder would make of it. A chain that does
// not read is left to the raw decoder.
bool isPlainTIFF(const ByteSource& source) {
    constexpr std::size_t maximumDirectories = 4096;
    std::uint8_t header[8];
    if (!source.readExact(0, header, sizeof header)) return false;
    const bool big = header[0] == 'M';
    if (!(big ? header[1] == 'M' : header[0] == 'I' && header[1] == 'I')) return false;
    auto number = [big](const std::uint8_t* p, int width) {
        std::uint32_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | p[big ? i : width - 1 - i];
        return value;
    };
    if (number(header + 2, 2) != 42) return false;
    const auto& accepted = acceptedTIFFTags();
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t offset = number(header + 4, 4);
    if (offset == 0) return false;
    std::vector<std::uint8_t> table;
    // Directories that overlap could make a small file demand endless reads; sound ones never do.
    std::uint64_t entriesRead = 0;
    while (offset != 0) {
        if (seen.size() >= maximumDirectories || !seen.insert(offset).second) return false;
        std::uint8_t countBytes[2];
        if (!source.readExact(offset, countBytes, 2)) return false;
        const std::uint32_t entries = number(countBytes, 2);
        entriesRead += entries;
        if (entriesRead * 12 > source.size()) return false;
        table.resize(std::size_t{entries} * 12 + 4);
        if (!source.readExact(std::uint64_t{offset} + 2, table.data(), table.size())) return false;
        for (std::uint32_t i = 0; i < entries; ++i) {
            if (!accepted.contains(static_cast<std::uint16_t>(number(table.data() + 12 * i, 2))))
                return false;
        }
        offset = number(table.data() + std::size_t{entries} * 12, 4);
    }
    return true;
}

class RawBackend final : public SourceBackend {
public:
    RawBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options, const char* type,
               FrameProperties properties)
        : bytes_(std::move(bytes)), options_(options), type_(type), properties_(std::move(properties)) {}

    std::string_view type() const override { return type_; }
    std::size_t count() const override { return 1; }
    FrameProperties properties(std::size_t) const override { return properties_; }

    std::optional<DecodedFrame> decode(std::size_t) override {
        // The developed image, LibRaw's four-channel working copy and the raw data together.
        const std::uint64_t pixels =
            std::uint64_t(properties_.pixelWidth) * std::uint64_t(properties_.pixelHeight);
        if (pixels * (6 + 8 + 2) > options_.byteLimit) return std::nullopt;
        Opened opened = openRaw(*bytes_, options_.byteLimit);
        if (!opened.raw || opened.raw->unpack() != LIBRAW_SUCCESS ||
            opened.raw->dcraw_process() != LIBRAW_SUCCESS) {
            return std::nullopt;
        }
        int error = 0;
        libraw_processed_image_t* developed = opened.raw->dcraw_make_mem_image(&error);
        if (!developed) return std::nullopt;
        const std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> owner(
            developed, LibRaw::dcraw_clear_mem);
        if (developed->type != LIBRAW_IMAGE_BITMAP || developed->bits != 16 ||
            (developed->colors != 1 && developed->colors != 3)) {
            return std::nullopt;
        }
        const std::uint64_t stride = std::uint64_t{developed->width} * developed->colors * 2;
        if (stride * developed->height != developed->data_size) return std::nullopt;

        DecodedFrame frame;
        frame.complete = true;
        Image& image = frame.image;
        image.width = developed->width;
        image.height = developed->height;
        image.bitsPerComponent = 16;
        image.componentsPerPixel = developed->colors;
        image.alphaInfo = AlphaInfo::none;
        image.colorSpace = developed->colors == 1 ? ColorSpace::genericGray() : ColorSpace::sRGB();
        image.bytesPerRow = static_cast<std::size_t>(stride);
        assignBytes(image.data, developed->data, developed->data + developed->data_size);
        return frame;
    }

private:
    std::shared_ptr<const ByteSource> bytes_;
    ImageSource::Options options_;
    const char* type_;
    FrameProperties properties_;
};

}  // namespace

bool looksLikeCameraRaw(std::span<const std::uint8_t> head) {
    auto starts = [&](std::string_view prefix) {
        return head.size() >= prefix.size() && std::memcmp(head.data(), prefix.data(), prefix.size()) == 0;
    };
    using namespace std::string_view_literals;
    return starts("II*\0"sv) || starts("MM\0*"sv) || starts("IIRO"sv) || starts("IIU\0"sv) ||
           starts("FUJIFILMCCD-RAW"sv) || isISOBased(head);
}

std::unique_ptr<SourceBackend> openCameraRaw(std::shared_ptr<const ByteSource> bytes,
                                             const ImageSource::Options& options) {
    std::uint8_t head[16] = {};
    const std::size_t n = bytes->read(0, head, sizeof head);
    if (isPlainTIFF(*bytes)) return nullptr;
    Opened opened = openRaw(*bytes, options.byteLimit);
    if (!opened.raw) return nullptr;
    const auto& sizes = opened.raw->imgdata.sizes;
    if (sizes.width == 0 || sizes.height == 0 || opened.raw->imgdata.idata.raw_count == 0) return nullptr;
    FrameProperties p;
    p.pixelWidth = sizes.width;
    p.pixelHeight = sizes.height;
    p.depth = 16;
    p.colorSpace = opened.raw->imgdata.idata.colors == 1 ? ColorSpace::genericGray() : ColorSpace::sRGB();
    p.orientation = orientationOfFlip(sizes.flip);
    return std::make_unique<RawBackend>(std::move(bytes), options,
                                        typeOf(opened.raw->imgdata.idata, isISOBased(std::span(head, n))),
                                        std::move(p));
}

}  // namespace platform::image::detail
