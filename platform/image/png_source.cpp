// PNG and APNG sources. The chunk structure is walked here (headers only, metadata chunks read
// with bounds); pixels are decoded by libpng from a stream assembled for each frame: the IHDR
// (with the frame's size), PLTE, tRNS and the frame's data as IDAT chunks. APNG frames are
// composited here onto a canvas, as the format's blend and dispose operations say.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "platform/image/animation_canvas.h"
#include "platform/image/inflate_bounded.h"
#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// The eight bytes that begin every PNG file and every synthesized frame stream.
constexpr std::array<std::uint8_t, 8> pngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// The largest chunk length PNG allows (2^31 − 1), also used as the limit for image sides. A longer
// declared length ends the chunk walk.
constexpr std::uint32_t maximumChunkLength = 0x7FFFFFFF;
// The most bytes a metadata item (a profile, an Exif block, an XMP packet) may take, inflated.
constexpr std::uint64_t maximumMetadataBytes = 64 << 20;

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
// Writes v big-endian into the four bytes at p.
void putBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// One data chunk's payload in the file (after an fdAT's sequence number) and where its checksum
// starts (the chunk type).
struct DataRange {
    // File offset of the payload bytes handed to libpng. For fdAT this is past the 4-byte sequence
    // number.
    std::uint64_t offset = 0;
    // Payload bytes actually present in the file; less than declared when the file is truncated.
    std::uint64_t length = 0;
    // Offset of the chunk type, where the chunk's CRC begins.
    std::uint64_t checksumStart = 0;
    // Offset of the stored CRC, worked out from the declared length.
    std::uint64_t checksumEnd = 0;
    // True only when the whole declared payload is in the file; only such chunks get their
    // checksum checked.
    bool whole = true;
};

using FrameControl = APNGFrameControl;

struct Structure {
    // Raw IHDR data, reused with each frame's own size when frame streams are built.
    std::array<std::uint8_t, 13> header{};
    std::uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    std::vector<std::uint8_t> palette, transparency;
    // IDAT payloads in file order.
    std::vector<DataRange> imageData;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> animationControl;  // frames, plays
    // One entry per fcTL in file order. frameData[i] holds the fdAT ranges that follow
    // controls[i].
    std::vector<FrameControl> controls;
    std::vector<std::vector<DataRange>> frameData;
    // Set when the first fcTL comes before any IDAT, which makes the IDAT data the animation's
    // first frame.
    bool firstControlBeforeImageData = false;
    // Set by an fdAT with no preceding fcTL or with nothing beyond its sequence number. After
    // that, no animation frame decodes.
    bool badFrameData = false;
    // Colour and metadata chunks.
    std::optional<std::vector<std::uint8_t>> compressedProfile;
    // Only whether an sRGB chunk exists is recorded; its content is not read.
    bool sRGB = false;
    std::optional<std::uint32_t> gamma;
    std::optional<std::array<std::uint32_t, 8>> chromaticities;
    std::optional<std::array<std::uint8_t, 4>> cicp;
    std::optional<std::array<std::uint8_t, 9>> physical;
    std::optional<std::vector<std::uint8_t>> exif;
    std::optional<std::vector<std::uint8_t>> xmp;
};

// Allowed bit depths per PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGBA. Any
// other type is invalid.
bool validDepth(int colorType, int depth) {
    switch (colorType) {
        case 0:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3:
            return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6:
            return depth == 8 || depth == 16;
        default:
            return false;
    }
}

std::optional<std::vector<std::uint8_t>> readPayload(const ByteSource& bytes, std::uint64_t offset,
                                                     std::uint32_t length, std::uint64_t cap) {
    // offset is checked against the size before the subtraction, so the subtraction cannot wrap.
    // Lengths over cap are refused before any memory is allocated.
    if (length > cap || offset > bytes.size() || bytes.size() - offset < length) return std::nullopt;
    std::vector<std::uint8_t> data(length);
    if (!bytes.readExact(offset, data.data(), length)) return std::nullopt;
    return data;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> readFixed(const ByteSource& bytes, std::uint64_t offset,
                                                     std::uint32_t length) {
    // A chunk whose length is not exactly N is rejected; a 5-byte gAMA, for example, gives
    // nullopt.
    std::array<std::uint8_t, N> data{};
    if (length != N || !bytes.readExact(offset, data.data(), N)) return std::nullopt;
    return data;
}

// The XMP packet of an iTXt chunk with the XMP keyword.
std::optional<std::vector<std::uint8_t>> xmpOfText(std::span<const std::uint8_t> data, std::uint64_t cap) {
    // Layout: keyword, zero, compression flag, compression method, language tag and zero,
    // translated keyword and zero, then the text. The "+ 3" covers the zero, the flag and the
    // method byte.
    static constexpr std::string_view keyword = "XML:com.adobe.xmp";
    if (data.size() < keyword.size() + 3 || std::memcmp(data.data(), keyword.data(), keyword.size()) != 0 ||
        data[keyword.size()] != 0) {
        return std::nullopt;
    }
    std::size_t at = keyword.size() + 1;
    const std::uint8_t compressed = data[at];
    // Skips the flag and the method byte; the method byte is not examined.
    at += 2;
    // Each search starts after the previous zero. When no bytes remain, memchr is given length 0,
    // finds nothing, and the chunk is refused.
    for (int field = 0; field < 2; ++field) {  // language tag and translated keyword
        const auto* end =
            static_cast<const std::uint8_t*>(std::memchr(data.data() + at, 0, data.size() - at));
        if (!end) return std::nullopt;
        at = static_cast<std::size_t>(end - data.data()) + 1;
    }
    const auto text = data.subspan(at);
    // A zero flag means the text is stored as is; any other flag inflates the rest, bounded by
    // cap.
    if (compressed == 0) return std::vector<std::uint8_t>(text.begin(), text.end());
    return inflateBounded(text, cap);
}

bool isKeyword(std::span<const std::uint8_t> head, std::string_view keyword) {
    // head must hold the whole keyword plus the zero that ends it.
    return head.size() > keyword.size() && std::memcmp(head.data(), keyword.data(), keyword.size()) == 0 &&
           head[keyword.size()] == 0;
}

// Walks the chunk headers from the signature to IEND or the end of the data.
std::optional<Structure> walk(const ByteSource& bytes, std::uint64_t metadataCap) {
    // Only chunk headers are read while walking. Payloads are read only for the small colour
    // chunks and the capped metadata; image data is only recorded as ranges. CRCs are not checked
    // here.
    Structure s;
    SequentialReader reader(bytes);
    std::array<std::uint8_t, 8> signature{};
    if (!reader.readExact(signature.data(), 8) || signature != pngSignature) return std::nullopt;
    bool first = true;
    bool seenImageData = false;
    for (;;) {
        std::uint8_t head[8];
        // Running out of data ends the walk but keeps what was found.
        if (!reader.readExact(head, 8)) break;
        const std::uint32_t length = be32(head);
        if (length > maximumChunkLength) break;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        const std::uint64_t data = reader.position();
        // The payload bytes actually in the file. A declared length of 1000 with 600 bytes left
        // gives 600.
        const std::uint64_t available =
            data >= bytes.size() ? 0 : std::min<std::uint64_t>(length, bytes.size() - data);
        if (first) {
            // The first chunk must be a complete 13-byte IHDR; otherwise the data is not accepted
            // as PNG at all.
            if (type != "IHDR" || length != 13 || available != 13) return std::nullopt;
            if (!bytes.readExact(data, s.header.data(), 13)) return std::nullopt;
            s.width = be32(s.header.data());
            s.height = be32(s.header.data() + 4);
            s.bitDepth = s.header[8];
            s.colorType = s.header[9];
            s.interlace = s.header[12];
            // Bytes 10 and 11 (compression and filter method) must be 0, and interlace is 0 (none)
            // or 1 (Adam7).
            if (s.width == 0 || s.height == 0 || s.width > maximumChunkLength ||
                s.height > maximumChunkLength || !validDepth(s.colorType, s.bitDepth) || s.header[10] != 0 ||
                s.header[11] != 0 || s.interlace > 1) {
                return std::nullopt;
            }
            first = false;
        } else if (type == "IDAT") {
            seenImageData = true;
            s.imageData.push_back({data, available, data - 4, data + length, available == length});
        } else if (type == "fdAT") {
            // An fdAT's first four bytes are its sequence number. They are not image data, so a
            // chunk of 4 bytes or fewer carries nothing.
            if (s.controls.empty() || length <= 4) {
                s.badFrameData = true;
            } else if (available > 4) {
                s.frameData.back().push_back(
                    {data + 4, available - 4, data - 4, data + length, available == length});
            } else {
                // Truncated inside the sequence number: an empty, not-whole range. Decoding stops
                // at it.
                s.frameData.back().push_back({data + 4, 0, data - 4, data + length, false});
            }
        } else if (type == "fcTL") {
            if (s.controls.empty() && !seenImageData) s.firstControlBeforeImageData = true;
            FrameControl control;
            // fcTL data is 26 bytes: sequence number (skipped), width, height, x, y, delay
            // numerator and denominator, dispose, blend. A malformed fcTL still takes a slot so
            // the later fdATs stay paired with the right control; dispose 0xFF then makes
            // animationAgrees reject the animation.
            if (const auto c = readFixed<26>(bytes, data, length)) {
                const std::uint8_t* p = c->data();
                control = {be32(p + 4),  be32(p + 8),  be32(p + 12), be32(p + 16),
                           be16(p + 20), be16(p + 22), p[24],        p[25]};
            } else {
                control.dispose = 0xFF;  // unusable
            }
            s.controls.push_back(control);
            s.frameData.emplace_back();
        } else if (type == "acTL") {
            // acTL is honoured only before the first IDAT, and only the first one.
            if (!seenImageData && !s.animationControl) {
                if (const auto c = readFixed<8>(bytes, data, length)) {
                    s.animationControl = std::pair{be32(c->data()), be32(c->data() + 4)};
                }
            }
        } else if (type == "PLTE") {
            // At most 256 three-byte entries; the first valid PLTE is kept.
            if (length <= 768 && length % 3 == 0 && s.palette.empty()) {
                if (auto p = readPayload(bytes, data, length, 768)) s.palette = std::move(*p);
            }
        } else if (type == "tRNS") {
            if (length <= 256 && s.transparency.empty()) {
                if (auto t = readPayload(bytes, data, length, 256)) s.transparency = std::move(*t);
            }
        } else if (type == "iCCP") {
            // The first iCCP is kept raw; it is inflated in colorSpaceOf.
            if (!s.compressedProfile) s.compressedProfile = readPayload(bytes, data, length, metadataCap);
        } else if (type == "sRGB") {
            s.sRGB = true;
        } else if (type == "gAMA") {
            if (const auto g = readFixed<4>(bytes, data, length)) s.gamma = be32(g->data());
        } else if (type == "cHRM") {
            if (const auto c = readFixed<32>(bytes, data, length)) {
                std::array<std::uint32_t, 8> values{};
                for (std::size_t i = 0; i < 8; ++i) values[i] = be32(c->data() + 4 * i);
                s.chromaticities = values;
            }
        } else if (type == "cICP") {
            // Later cICP and pHYs chunks replace earlier ones, and a malformed one clears the
            // value.
            s.cicp = readFixed<4>(bytes, data, length);
        } else if (type == "pHYs") {
            s.physical = readFixed<9>(bytes, data, length);
        } else if (type == "eXIf") {
            if (!s.exif) s.exif = readPayload(bytes, data, length, metadataCap);
        } else if (type == "iTXt") {
            if (!s.xmp) {
                // Only the first 18 bytes (17 keyword bytes and a zero) are read first, so large
                // non-XMP text chunks are never loaded.
                std::uint8_t keyword[18] = {};
                const std::size_t n = bytes.read(data, keyword, std::min<std::uint64_t>(18, available));
                if (isKeyword(std::span(keyword, n), "XML:com.adobe.xmp")) {
                    if (const auto text = readPayload(bytes, data, length, metadataCap)) {
                        s.xmp = xmpOfText(*text, metadataCap);
                    }
                }
            }
        } else if (type == "IEND") {
            break;
        }
        // A truncated chunk is recorded and then ends the walk.
        if (available < length) break;
        // The next header starts after the payload and its 4-byte CRC.
        reader.seek(data + length + 4);
    }
    // Still on the first chunk means no header was read after the signature.
    if (first) return std::nullopt;
    return s;
}

// Whether the animation control agrees with the frame controls; otherwise the file is a still.
bool animationAgrees(const Structure& s) {
    // The acTL frame count must equal the number of fcTLs; acTL saying 3 with 2 fcTLs makes the
    // file a still. Each frame must lie inside the canvas and use dispose 0–2 and blend 0–1, and
    // an IDAT first frame must cover the whole canvas.
    if (!s.animationControl || s.animationControl->first == 0 ||
        s.animationControl->first != s.controls.size()) {
        return false;
    }
    for (const auto& c : s.controls) {
        if (c.width == 0 || c.height == 0 || c.dispose > 2 || c.blend > 1 ||
            std::uint64_t{c.x} + c.width > s.width || std::uint64_t{c.y} + c.height > s.height) {
            return false;
        }
    }
    const auto& first = s.controls.front();
    if (s.firstControlBeforeImageData &&
        (first.x != 0 || first.y != 0 || first.width != s.width || first.height != s.height)) {
        return false;
    }
    return true;
}

ColorSpace colorSpaceOf(const Structure& s, ColorModel model, std::uint64_t cap) {
    // Precedence: an embedded profile of the matching model, else gAMA/cHRM (only without sRGB),
    // else untagged. A cICP transfer code can then mark the result.
    ColorSpace space = ColorSpace::untagged(model);
    bool tagged = false;
    // An empty chunk holds no profile (and no bytes to search for the name's end).
    if (s.compressedProfile && !s.compressedProfile->empty()) {
        const auto& data = *s.compressedProfile;
        // The profile name is at most 79 bytes plus its zero, so only the first 80 bytes are
        // searched.
        const auto* nameEnd = static_cast<const std::uint8_t*>(
            std::memchr(data.data(), 0, std::min<std::size_t>(data.size(), 80)));
        // The byte after the name is the compression method and must be 0; the zlib stream follows
        // it.
        if (nameEnd && static_cast<std::size_t>(nameEnd - data.data()) + 2 <= data.size() &&
            nameEnd[1] == 0) {
            const auto offset = static_cast<std::size_t>(nameEnd - data.data()) + 2;
            if (const auto icc = inflateBounded(std::span(data).subspan(offset), cap)) {
                // A profile for another model, such as an RGB profile on a grey image, is ignored.
                if (auto fromProfile = ColorSpace::fromICC(*icc);
                    fromProfile && fromProfile->model() == model) {
                    space = *fromProfile;
                    tagged = true;
                }
            }
        }
    }
    // With sRGB present, gAMA and cHRM are ignored and the space stays untagged for the model.
    if (!tagged && !s.sRGB && (s.gamma || s.chromaticities)) {
        std::optional<double> gamma;
        // gAMA stores gamma × 100000, so 45455 gives 0.45455. cHRM stores its eight coordinates
        // (white, red, green, blue x and y) the same way.
        if (s.gamma && *s.gamma > 0) gamma = *s.gamma / 100000.0;
        std::optional<Chromaticities> chromaticities;
        if (s.chromaticities) {
            const auto& v = *s.chromaticities;
            chromaticities = Chromaticities{v[0] / 1e5, v[1] / 1e5, v[2] / 1e5, v[3] / 1e5,
                                            v[4] / 1e5, v[5] / 1e5, v[6] / 1e5, v[7] / 1e5};
        }
        if (auto made = ColorSpace::fromGammaAndChromaticities(model, gamma, chromaticities)) space = *made;
    }
    // Byte 1 of cICP is the transfer characteristics code; only codes 16 and 18 set the BT.2100
    // transfer function.
    if (s.cicp && ((*s.cicp)[1] == 16 || (*s.cicp)[1] == 18)) space = space.withBT2100TransferFunction(true);
    return space;
}

// libpng state for one frame's stream.
struct Decoder {
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Points at the frame stream that decodeStream keeps alive for the whole decode.
    SyntheticStream* stream = nullptr;
    // Set by the range observer when a whole chunk's CRC does not match. The next read then raises
    // a libpng error.
    bool checksumFailed = false;

    ~Decoder() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

void readStream(png_structp png, png_bytep out, std::size_t count) {
    // A short read or a failed checksum becomes png_error. That jumps through failed to the setjmp
    // in readInfo or readImage, so decoding stops with the rows read so far.
    auto* decoder = static_cast<Decoder*>(png_get_io_ptr(png));
    const std::size_t n = decoder->stream->read(out, count);
    if (n < count || decoder->checksumFailed) png_error(png, "data ended");
}

void failed(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void warned(png_structp, png_const_charp) {}

// Reads the header and sets the transforms; false on any libpng error.
bool readInfo(Decoder& d, bool addAlpha, std::uint64_t byteLimit) {
    // Every libpng call here follows the setjmp, so an error at any step returns false.
    if (setjmp(png_jmpbuf(d.png))) return false;
    // Allows widths and heights up to PNG's own limit; walk has already bounded them.
    png_set_user_limits(d.png, maximumChunkLength, maximumChunkLength);
    // Caps any single chunk allocation libpng makes at the caller's byte limit.
    png_set_chunk_malloc_max(d.png,
                             static_cast<png_alloc_size_t>(std::min<std::uint64_t>(byteLimit, SIZE_MAX)));
    // The synthesized IDATs carry zero CRCs, so libpng must not check them. Their real CRCs are
    // checked by the range observer in decodeStream.
    png_set_crc_action(d.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(d.png, d.info);
    // Expands palettes to RGB, grey below 8 bits to 8 bits, and tRNS to an alpha channel.
    png_set_expand(d.png);
    // Canvas frames always need alpha, so an opaque alpha sample is added after the colour when
    // none exists.
    if (addAlpha) png_set_add_alpha(d.png, 0xFFFF, PNG_FILLER_AFTER);
    if (png_get_bit_depth(d.png, d.info) == 16 && std::endian::native == std::endian::little)
        png_set_swap(d.png);
    // Makes png_read_image undo Adam7 interlacing, so rows come out in image order.
    png_set_interlace_handling(d.png);
    // Updates the info so that channel count, depth and row bytes reflect the transforms above.
    png_read_update_info(d.png, d.info);
    return true;
}

bool readImage(Decoder& d, png_bytepp rows) {
    // On a libpng error the rows already decoded keep their values and the rest stay zero.
    if (setjmp(png_jmpbuf(d.png))) return false;
    png_read_image(d.png, rows);
    return true;
}

class PNGBackend final : public SourceBackend {
public:
    PNGBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options,
               Structure structure)
        : bytes_(std::move(bytes)), options_(options), s_(std::move(structure)) {
        animated_ = animationAgrees(s_);
        // Colour types 0 and 4 are grey; palette and RGB types use the RGB model.
        const bool grey = s_.colorType == 0 || s_.colorType == 4;
        FrameProperties p;
        p.pixelWidth = s_.width;
        p.pixelHeight = s_.height;
        p.depth = s_.bitDepth;
        // A tRNS chunk counts as alpha because png_set_expand turns it into an alpha channel.
        p.hasAlpha = s_.colorType == 4 || s_.colorType == 6 || !s_.transparency.empty();
        p.colorSpace = colorSpaceOf(s_, grey ? ColorModel::monochrome : ColorModel::rgb,
                                    std::min(options_.byteLimit, maximumMetadataBytes));
        p.exif = s_.exif;
        p.xmp = s_.xmp;
        if (p.exif) p.orientation = summarizeExif(*p.exif).orientation;
        // Only unit byte 1 (metre) gives a resolution; a unitless pHYs, which states only aspect,
        // is ignored.
        if (s_.physical && (*s_.physical)[8] == 1) {
            const std::uint32_t x = be32(s_.physical->data()), y = be32(s_.physical->data() + 4);
            if (x > 0 && y > 0) {
                p.dpiWidth = dotsPerInch(x, 0.0254);
                p.dpiHeight = dotsPerInch(y, 0.0254);
            }
        }
        base_ = std::move(p);
    }

    std::string_view type() const override { return types::png; }
    // An animation has one frame per fcTL; an IDAT that is not frame 0 is then not counted. A
    // still has one frame.
    std::size_t count() const override { return animated_ ? s_.controls.size() : 1; }
    // Built on request: an animation may have many frames, and every frame carries the metadata.
    FrameProperties properties(std::size_t index) const override {
        // Copies the shared properties and adds each frame's timing only when the file animates.
        FrameProperties frame = base_;
        if (!animated_) return frame;
        const FrameControl& control = s_.controls[index];
        // A zero denominator means hundredths of a second, so delay 1/0 gives 0.01 s.
        const double denominator = control.delayDenominator == 0 ? 100.0 : control.delayDenominator;
        const double seconds = control.delayNumerator / denominator;
        // The raw delay comes paired with a second value where delays of 0.01 s or less become 0.1
        // s. The play count comes from acTL.
        frame.png =
            AnimationProperties{seconds, seconds <= 0.01 ? 0.1 : seconds, s_.animationControl->second};
        return frame;
    }

    // A still decodes the IDAT data at full size; an animation is composed on the canvas.
    std::optional<DecodedFrame> decode(std::size_t index) override {
        if (!animated_) return decodeStream(s_.width, s_.height, s_.imageData, false);
        return decodeAnimationFrame(index);
    }

private:
    // One frame's pixels through libpng.
    std::optional<DecodedFrame> decodeStream(std::uint32_t width, std::uint32_t height,
                                             const std::vector<DataRange>& data, bool canvasLayout) {
        // Builds a small PNG for one frame: signature, IHDR with this frame's size, PLTE, tRNS,
        // the data chunks relabelled as IDAT, then IEND. libpng reads it through readStream.
        SyntheticStream stream(*bytes_);
        std::uint8_t signature[8];
        std::copy(pngSignature.begin(), pngSignature.end(), signature);
        stream.appendBytes(signature);
        std::array<std::uint8_t, 13> header = s_.header;
        putBE32(header.data(), width);
        putBE32(header.data() + 4, height);
        appendChunk(stream, "IHDR", header);
        if (!s_.palette.empty()) appendChunk(stream, "PLTE", s_.palette);
        if (!s_.transparency.empty()) appendChunk(stream, "tRNS", s_.transparency);
        // The original chunks' checksums are verified as their bytes stream past.
        std::vector<std::uint32_t> crcs(data.size());
        std::vector<std::uint64_t> seen(data.size(), 0);
        Decoder decoder;
        for (std::size_t i = 0; i < data.size(); ++i) {
            std::uint8_t head[8];
            // The length field gives the bytes present, so a truncated chunk is stated at its real
            // size.
            putBE32(head, static_cast<std::uint32_t>(data[i].length));
            std::memcpy(head + 4, "IDAT", 4);
            stream.appendBytes(head);
            // Each CRC starts from the type (and sequence number) bytes, which are not streamed,
            // and is continued by the observer.
            crcs[i] = checksumPrefix(data[i]);
            stream.appendRange(data[i].offset, data[i].length);
            // A zero CRC placeholder; libpng is told in readInfo to ignore it.
            static constexpr std::uint8_t noChecksum[4] = {};
            stream.appendBytes(noChecksum);
            // Nothing is appended after a truncated chunk, since no data follows it in the file.
            if (!data[i].whole) break;
        }
        // Called with a range's index as its file bytes pass to libpng. Once all of a whole
        // chunk's bytes have passed, its running CRC is compared with the stored one.
        stream.setRangeObserver([&](std::size_t i, std::span<const std::uint8_t> bytes) {
            crcs[i] =
                static_cast<std::uint32_t>(crc32(crcs[i], bytes.data(), static_cast<uInt>(bytes.size())));
            seen[i] += bytes.size();
            if (seen[i] == data[i].length && data[i].whole && !checksumMatches(data[i], crcs[i])) {
                decoder.checksumFailed = true;
            }
        });
        // IEND with its fixed CRC, so libpng sees a complete stream.
        static constexpr std::uint8_t end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        stream.appendBytes(end);

        decoder.stream = &stream;
        decoder.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, failed, warned);
        if (!decoder.png) return std::nullopt;
        decoder.info = png_create_info_struct(decoder.png);
        if (!decoder.info) return std::nullopt;
        png_set_read_fn(decoder.png, &decoder, readStream);
        if (!readInfo(decoder, canvasLayout, options_.byteLimit)) return std::nullopt;

        const int channels = png_get_channels(decoder.png, decoder.info);
        const int depth = png_get_bit_depth(decoder.png, decoder.info);
        const std::uint64_t rowBytes = png_get_rowbytes(decoder.png, decoder.info);
        // Memory guard: a 1000 × 1000 RGBA 8-bit frame needs 4000 × 1000 = 4,000,000 bytes, which
        // must not exceed byteLimit.
        if (rowBytes == 0 || rowBytes * height > options_.byteLimit) return std::nullopt;
        DecodedFrame frame;
        Image& image = frame.image;
        image.width = width;
        image.height = height;
        image.bitsPerComponent = depth;
        image.componentsPerPixel = channels;
        // After the transforms, 2 or 4 channels means the last one is alpha.
        image.alphaInfo = channels == 2 || channels == 4 ? AlphaInfo::last : AlphaInfo::none;
        image.colorSpace = base_.colorSpace;
        image.bytesPerRow = static_cast<std::size_t>(rowBytes);
        // Zero-filled, so rows that are never decoded read as zeros.
        assignZeros(image.data, static_cast<std::size_t>(rowBytes * height));
        std::vector<png_bytep> rows(height);
        for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.data.data() + y * image.bytesPerRow;
        // A frame that stopped early is still returned, marked incomplete.
        frame.complete = readImage(decoder, rows.data());
        return frame;
    }

    // Same layout as a file chunk: length, type, data, and a CRC over type and data.
    static void appendChunk(SyntheticStream& stream, const char* type, std::span<const std::uint8_t> data) {
        std::vector<std::uint8_t> chunk(12 + data.size());
        putBE32(chunk.data(), static_cast<std::uint32_t>(data.size()));
        std::memcpy(chunk.data() + 4, type, 4);
        std::copy(data.begin(), data.end(), chunk.begin() + 8);
        putBE32(chunk.data() + 8 + data.size(),
                static_cast<std::uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(4 + data.size()))));
        stream.appendBytes(chunk);
    }

    // The checksum of a data chunk's bytes before its payload: the type, and an fdAT's sequence number.
    std::uint32_t checksumPrefix(const DataRange& range) const {
        // IDAT has 4 prefix bytes (the type) and fdAT has 8 (type and sequence number). An
        // unreadable prefix gives 0, so that chunk's checksum fails later.
        std::uint8_t prefix[8];
        const auto n = static_cast<std::size_t>(range.offset - range.checksumStart);
        if (n > sizeof prefix || !bytes_->readExact(range.checksumStart, prefix, n)) return 0;
        return static_cast<std::uint32_t>(crc32(0, prefix, static_cast<uInt>(n)));
    }

    bool checksumMatches(const DataRange& range, std::uint32_t crc) const {
        std::uint8_t stored[4];
        // The stored CRC sits at checksumEnd, after the declared payload.
        return bytes_->readExact(range.checksumEnd, stored, 4) && be32(stored) == crc;
    }

    std::optional<DecodedFrame> decodeAnimationFrame(std::size_t index) {
        // The canvas is made on the first frame request and kept, so later frames build on earlier
        // ones.
        if (!canvas_) canvas_.emplace(canvasLayout());
        const int channels = canvas_->layout().componentsPerPixel;
        const int sampleBytes = canvas_->layout().bitsPerComponent / 8;
        const auto draw = [&](std::size_t k, std::vector<std::uint8_t>& canvas) {
            const FrameControl& control = s_.controls[k];
            // Frame 0 is the IDAT data when its fcTL came before the IDAT; otherwise every frame's
            // data comes from its fdATs.
            const auto& data = (k == 0 && s_.firstControlBeforeImageData) ? s_.imageData : s_.frameData[k];
            auto frame = data.empty() || s_.badFrameData
                             ? std::nullopt
                             : decodeStream(control.width, control.height, data, true);
            // A frame whose layout differs from the canvas is not drawn, and draw returns false.
            if (!frame || frame->image.componentsPerPixel != channels ||
                frame->image.bitsPerComponent != 8 * sampleBytes) {
                return false;
            }
            blendAPNGFrame(canvas, canvas_->layout(), frame->image.data, control);
            // draw reports whether the frame decoded fully.
            return frame->complete;
        };
        // Passes each frame's disposal, from its control and index, to the canvas.
        const auto disposalOf = [&](std::size_t k) { return apngDisposal(s_.controls[k], k); };
        return canvas_->compose(index, options_.byteLimit, draw, disposalOf);
    }

    Image canvasLayout() const {
        Image layout;
        layout.width = s_.width;
        layout.height = s_.height;
        // Grey frames become grey with alpha, all others RGBA. 16-bit stays 16 and lower depths
        // expand to 8; width 100, RGBA, 16-bit gives 800 bytes a row.
        layout.componentsPerPixel = (s_.colorType == 0 || s_.colorType == 4) ? 2 : 4;
        layout.bitsPerComponent = s_.bitDepth == 16 ? 16 : 8;
        layout.alphaInfo = AlphaInfo::last;
        layout.colorSpace = base_.colorSpace;
        layout.bytesPerRow = static_cast<std::size_t>(std::uint64_t{s_.width} * layout.componentsPerPixel *
                                                      (layout.bitsPerComponent / 8));
        return layout;
    }

    std::shared_ptr<const ByteSource> bytes_;
    ImageSource::Options options_;
    Structure s_;
    // Set once from animationAgrees; it chooses between the still and the animated paths.
    bool animated_ = false;
    // Properties shared by every frame: size, depth, alpha, colour space, metadata and resolution.
    FrameProperties base_;
    std::optional<AnimationCanvas> canvas_;
};

}  // namespace

bool looksLikePNG(std::span<const std::uint8_t> head) {
    // True only when the first eight bytes are the PNG signature.
    return head.size() >= 8 && std::equal(pngSignature.begin(), pngSignature.end(), head.begin());
}

std::unique_ptr<SourceBackend> openPNG(std::shared_ptr<const ByteSource> bytes,
                                       const ImageSource::Options& options) {
    // Metadata is capped at the smaller of the caller's limit and 64 MiB. No backend is made when
    // the signature or header is invalid.
    auto structure = walk(*bytes, std::min(options.byteLimit, maximumMetadataBytes));
    if (!structure) return nullptr;
    return std::make_unique<PNGBackend>(std::move(bytes), options, std::move(*structure));
}

}  // namespace platform::image::detail
