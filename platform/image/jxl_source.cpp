// JPEG XL files on libjxl: the bare codestream or the box container. Frames are the displayed
// (coalesced) frames; pixels come as stored, the orientation only reported. The file is fed to the
// decoder in pieces, never held whole.

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/resizable_parallel_runner.h>
#include <jxl/resizable_parallel_runner_cxx.h>

#include <algorithm>
#include <cstring>

#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// Each call to Feeder::feed reads at most this many new bytes, on top of whatever the decoder left
// unconsumed, so memory stays near one chunk however large the file is.
constexpr std::size_t chunkSize = 1 << 20;
// The most bytes of an Exif or XMP box read.
constexpr std::size_t largestMetadataBox = 16u << 20;

// Compared byte for byte against the start of the file by looksLikeJPEGXL to recognise the box
// container; the bare codestream is recognised by its two-byte start instead.
constexpr std::array<std::uint8_t, 12> containerSignature{0,   0,   0,    0x0C, 'J',  'X',
                                                          'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// Hands the file to the decoder a piece at a time, keeping what it has not consumed yet.
class Feeder {
public:
    explicit Feeder(const ByteSource& source) : source_(source) {}

    // After JXL_DEC_NEED_MORE_INPUT: false when the file has nothing more.
    bool feed(JxlDecoder* decoder) {
        // The decoder reports how many bytes at the end of the last buffer it did not consume;
        // they must be kept and handed back first, or the stream would lose bytes.
        const std::size_t unused = JxlDecoderReleaseInput(decoder);
        // Once every byte has been handed over, a further request for input means the data is cut
        // short; callers treat false as that end.
        if (position_ >= source_.size()) return false;
        // Before the first piece the buffer is empty and holds no storage to move within.
        if (unused > 0) std::memmove(buffer_.data(), buffer_.data() + buffer_.size() - unused, unused);
        // For example, with 100 unused bytes and 3 MiB left in the file, the buffer becomes 100 +
        // 1 MiB bytes, the old remainder first.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, source_.size() - position_));
        buffer_.resize(unused + want);
        const std::size_t got = source_.read(position_, buffer_.data() + unused, want);
        buffer_.resize(unused + got);
        // A source that yields nothing ends the feed even if its size promised more, so the loops
        // in readProperties and decode cannot spin.
        if (got == 0) return false;
        position_ += got;
        JxlDecoderSetInput(decoder, buffer_.data(), buffer_.size());
        // Closing the input tells libjxl that no more bytes follow, so it finishes with what it
        // has instead of asking again.
        if (position_ >= source_.size()) JxlDecoderCloseInput(decoder);
        return true;
    }

private:
    const ByteSource& source_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// Returns null when the decoder cannot be made or any setting is refused; callers choose the
// events they need to see.
JxlDecoderPtr makeDecoder(int events) {
    JxlDecoderPtr decoder = JxlDecoderMake(nullptr);
    if (!decoder) return nullptr;
    // Pixels as stored; the orientation goes to the properties.
    if (JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
        JxlDecoderSetKeepOrientation(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS) {
        return nullptr;
    }
    return decoder;
}

// Prefers the encoded description: D65 white with the sRGB transfer maps to the built-in gray or
// sRGB space without profile bytes. Otherwise an ICC profile is fetched and kept only when its
// model matches the pixels', else the space stays untagged.
ColorSpace colourSpaceOf(JxlDecoder* decoder, ColorModel model) {
    JxlColorEncoding encoding{};
    const bool encoded = JxlDecoderGetColorAsEncodedProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                            &encoding) == JXL_DEC_SUCCESS;
    // sRGB needs no profile bytes, as untagged images of other formats have none.
    if (encoded && encoding.white_point == JXL_WHITE_POINT_D65 &&
        encoding.transfer_function == JXL_TRANSFER_FUNCTION_SRGB) {
        if (model == ColorModel::monochrome && encoding.color_space == JXL_COLOR_SPACE_GRAY) {
            return ColorSpace::genericGray();
        }
        if (model == ColorModel::rgb && encoding.color_space == JXL_COLOR_SPACE_RGB &&
            encoding.primaries == JXL_PRIMARIES_SRGB) {
            return ColorSpace::sRGB();
        }
    }
    ColorSpace space = ColorSpace::untagged(model);
    std::size_t size = 0;
    if (JxlDecoderGetICCProfileSize(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
            JXL_DEC_SUCCESS &&
        size > 0 && size <= largestMetadataBox) {
        std::vector<std::uint8_t> icc(size);
        if (JxlDecoderGetColorAsICCProfile(decoder, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(),
                                           size) == JXL_DEC_SUCCESS) {
            if (auto fromICC = ColorSpace::fromICC(icc); fromICC && fromICC->model() == model)
                space = *fromICC;
        }
    }
    // PQ and HLG are marked whichever path above produced the space, the untagged one included.
    if (encoded && (encoding.transfer_function == JXL_TRANSFER_FUNCTION_PQ ||
                    encoding.transfer_function == JXL_TRANSFER_FUNCTION_HLG)) {
        space = space.withBT2100TransferFunction(true);
    }
    return space;
}

// Collects the contents of the "Exif" and "xml " boxes as the decoder walks the file.
class BoxReader {
public:
    // Box events arrive one after another with no end event of their own, so the start of a new
    // box is where the previous box's contents are complete and stored.
    void begin(JxlDecoder* decoder, FrameProperties& properties) {
        finish(decoder, properties);
        JxlBoxType type;
        if (JxlDecoderGetBoxType(decoder, type, JXL_TRUE) != JXL_DEC_SUCCESS) return;
        if (std::memcmp(type, "Exif", 4) == 0) {
            kind_ = Kind::exif;
        } else if (std::memcmp(type, "xml ", 4) == 0) {
            kind_ = Kind::xmp;
        } else {
            return;
        }
        // Starts at 64 KiB; needMore grows it by doubling when the box is larger.
        buffer_.assign(64 * 1024, 0);
        filled_ = 0;
        JxlDecoderSetBoxBuffer(decoder, buffer_.data(), buffer_.size());
    }

    // Called when the box does not fit: 64 KiB, 128 KiB and so on up to 16 MiB; a box still larger
    // than that is dropped and finish leaves the properties untouched.
    void needMore(JxlDecoder* decoder) {
        const std::size_t unused = JxlDecoderReleaseBoxBuffer(decoder);
        // Bytes already written stay in place; the new space given to the decoder starts right
        // after them.
        filled_ = buffer_.size() - unused;
        if (buffer_.size() >= largestMetadataBox) {
            // Too large to carry: skipped.
            kind_ = Kind::none;
            return;
        }
        buffer_.resize(std::min(buffer_.size() * 2, largestMetadataBox));
        // Resizing may move the storage, which is why the buffer was released first and is set
        // again at the new address.
        JxlDecoderSetBoxBuffer(decoder, buffer_.data() + filled_, buffer_.size() - filled_);
    }

    // Trims the unused tail, then stores the box; a later box of the same kind replaces an earlier
    // one in the properties.
    void finish(JxlDecoder* decoder, FrameProperties& properties) {
        if (kind_ == Kind::none) return;
        const std::size_t unused = JxlDecoderReleaseBoxBuffer(decoder);
        buffer_.resize(buffer_.size() - unused);
        if (kind_ == Kind::xmp) {
            properties.xmp = std::move(buffer_);
        } else if (buffer_.size() >= 4) {
            // A big-endian offset to the TIFF header, then the block.
            const std::uint64_t offset =
                (std::uint64_t{buffer_[0]} << 24) | (buffer_[1] << 16) | (buffer_[2] << 8) | buffer_[3];
            if (offset < buffer_.size() - 4) {
                properties.exif.emplace(buffer_.begin() + 4 + static_cast<std::ptrdiff_t>(offset),
                                        buffer_.end());
            }
        }
        kind_ = Kind::none;
        buffer_.clear();
    }

private:
    enum class Kind { none, exif, xmp };
    Kind kind_ = Kind::none;
    std::vector<std::uint8_t> buffer_;
    std::size_t filled_ = 0;
};

// Exif orientations run from 1 to 8; any other value is reported as 1, the unrotated one.
int orientationOf(JxlOrientation orientation) {
    const int value = static_cast<int>(orientation);
    return value >= 1 && value <= 8 ? value : 1;
}

class JXLBackend final : public SourceBackend {
public:
    JXLBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options)
        : bytes_(std::move(bytes)), options_(options) {}

    // Walks the whole file once, with compressed metadata boxes expanded, counting frames and
    // collecting colour and metadata. Success needs basic info and at least one frame, even when
    // the walk stops early on an error or cut data.
    bool readProperties() {
        JxlDecoderPtr decoder =
            makeDecoder(JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_BOX);
        if (!decoder || JxlDecoderSetDecompressBoxes(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
            return false;
        Feeder feeder(*bytes_);
        BoxReader boxes;
        bool haveInfo = false;
        while (true) {
            const JxlDecoderStatus status = JxlDecoderProcessInput(decoder.get());
            switch (status) {
                case JXL_DEC_NEED_MORE_INPUT:
                    if (feeder.feed(decoder.get())) continue;
                    // A file cut short: what its headers said stands.
                    return haveInfo && frames_ > 0;
                case JXL_DEC_BASIC_INFO: {
                    if (JxlDecoderGetBasicInfo(decoder.get(), &info_) != JXL_DEC_SUCCESS ||
                        info_.xsize == 0 || info_.ysize == 0 ||
                        (info_.num_color_channels != 1 && info_.num_color_channels != 3)) {
                        return false;
                    }
                    haveInfo = true;
                    properties_.pixelWidth = info_.xsize;
                    properties_.pixelHeight = info_.ysize;
                    properties_.depth = static_cast<int>(info_.bits_per_sample);
                    properties_.hasAlpha = info_.alpha_bits > 0;
                    properties_.orientation = orientationOf(info_.orientation);
                    // A placeholder until the colour encoding event, which follows the basic info.
                    properties_.colorSpace = ColorSpace::untagged(model());
                    break;
                }
                case JXL_DEC_COLOR_ENCODING:
                    properties_.colorSpace = colourSpaceOf(decoder.get(), model());
                    break;
                case JXL_DEC_FRAME:
                    ++frames_;
                    break;
                case JXL_DEC_BOX:
                    boxes.begin(decoder.get(), properties_);
                    break;
                case JXL_DEC_BOX_NEED_MORE_OUTPUT:
                    boxes.needMore(decoder.get());
                    break;
                // The end of the file also ends any box still being collected.
                case JXL_DEC_SUCCESS:
                    boxes.finish(decoder.get(), properties_);
                    return haveInfo && frames_ > 0;
                default:
                    return haveInfo && frames_ > 0;
            }
        }
    }

    std::string_view type() const override { return types::jpegXL; }
    std::size_t count() const override { return frames_; }
    FrameProperties properties(std::size_t) const override { return properties_; }

    // Decodes from the start of the file with a fresh decoder, skipping to the requested frame.
    // Samples above 8 bits or floating samples come as 16-bit integers; for example, a 1000 by 800
    // RGBA 8-bit image has a stride of 4000 bytes and needs 3,200,000 bytes, checked against the
    // limit before any decoding.
    std::optional<DecodedFrame> decode(std::size_t index) override {
        const bool wide = info_.bits_per_sample > 8 || info_.exponent_bits_per_sample > 0;
        // Alpha adds one channel, last in each pixel, only when the file has alpha bits.
        const std::uint32_t channels = info_.num_color_channels + (info_.alpha_bits > 0 ? 1 : 0);
        const JxlPixelFormat format{channels, wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        const std::uint64_t stride = std::uint64_t{info_.xsize} * channels * (wide ? 2 : 1);
        if (stride * info_.ysize > options_.byteLimit) return std::nullopt;

        JxlDecoderPtr decoder = makeDecoder(JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
        JxlResizableParallelRunnerPtr runner = JxlResizableParallelRunnerMake(nullptr);
        if (!decoder || !runner) return std::nullopt;
        // The thread count follows libjxl's suggestion for the image size.
        JxlResizableParallelRunnerSetThreads(
            runner.get(), JxlResizableParallelRunnerSuggestThreads(info_.xsize, info_.ysize));
        if (JxlDecoderSetParallelRunner(decoder.get(), JxlResizableParallelRunner, runner.get()) !=
            JXL_DEC_SUCCESS) {
            return std::nullopt;
        }

        DecodedFrame frame;
        Image& image = frame.image;
        image.width = info_.xsize;
        image.height = info_.ysize;
        image.bitsPerComponent = wide ? 16 : 8;
        image.componentsPerPixel = static_cast<int>(channels);
        image.alphaInfo = info_.alpha_bits > 0 ? AlphaInfo::last : AlphaInfo::none;
        image.colorSpace = properties_.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(stride);
        Feeder feeder(*bytes_);
        // A partial image can only be flushed once an output buffer has been set.
        bool buffered = false;
        while (true) {
            switch (JxlDecoderProcessInput(decoder.get())) {
                case JXL_DEC_NEED_MORE_INPUT:
                    if (feeder.feed(decoder.get())) continue;
                    // The data ended: whatever of the frame arrived, when anything did.
                    if (!buffered || JxlDecoderFlushImage(decoder.get()) != JXL_DEC_SUCCESS)
                        return std::nullopt;
                    frame.complete = false;
                    return frame;
                case JXL_DEC_BASIC_INFO:
                    // Skips the frames before the requested one so that the first image event
                    // belongs to frame index.
                    JxlDecoderSkipFrames(decoder.get(), index);
                    break;
                case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
                    std::size_t size = 0;
                    if (JxlDecoderImageOutBufferSize(decoder.get(), &format, &size) != JXL_DEC_SUCCESS ||
                        size != stride * info_.ysize) {
                        return std::nullopt;
                    }
                    assignZeros(image.data, size);
                    if (JxlDecoderSetImageOutBuffer(decoder.get(), &format, image.data.data(), size) !=
                        JXL_DEC_SUCCESS) {
                        return std::nullopt;
                    }
                    buffered = true;
                    break;
                }
                case JXL_DEC_FULL_IMAGE:
                    frame.complete = true;
                    return frame;
                default:
                    return std::nullopt;
            }
        }
    }

private:
    // Any count other than 1 is RGB, as readProperties accepted only 1 or 3 colour channels.
    ColorModel model() const {
        return info_.num_color_channels == 1 ? ColorModel::monochrome : ColorModel::rgb;
    }

    std::shared_ptr<const ByteSource> bytes_;
    ImageSource::Options options_;
    JxlBasicInfo info_{};
    FrameProperties properties_;
    std::size_t frames_ = 0;
};

}  // namespace

// The bare codestream starts with its two-byte marker; the container starts with the signature
// box.
bool looksLikeJPEGXL(std::span<const std::uint8_t> head) {
    if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0x0A) return true;
    return head.size() >= containerSignature.size() &&
           std::equal(containerSignature.begin(), containerSignature.end(), head.begin());
}

// Returns null when the file yields no basic info or no frame; the properties are read once here
// and served from memory afterwards.
std::unique_ptr<SourceBackend> openJPEGXL(std::shared_ptr<const ByteSource> bytes,
                                          const ImageSource::Options& options) {
    auto backend = std::make_unique<JXLBackend>(std::move(bytes), options);
    if (!backend->readProperties()) return nullptr;
    return backend;
}

}  // namespace platform::image::detail
