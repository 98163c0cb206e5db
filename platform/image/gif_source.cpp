// GIF sources. The block structure (screen, frames, control extensions, loop count) is walked
// here; each frame's pixels are decoded by giflib row by row from a stream holding the header,
// that frame's descriptor and its whole data sub-blocks, then clipped to the canvas and
// composited. giflib never reads the whole file into memory here.

#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "platform/image/animation_canvas.h"
#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// Little-endian 16-bit value, the byte order of every GIF field.
std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Graphic control extension fields; delay is in hundredths of a second.
struct GraphicControl {
    int disposal = 0;
    std::optional<std::uint8_t> transparentIndex;
    std::uint16_t delay = 0;
};

struct GIFFrameRecord {
    std::uint64_t descriptor = 0;  // the 0x2C byte
    std::uint64_t data = 0;        // the first data sub-block
    std::uint64_t wholeEnd = 0;    // after the last complete data sub-block
    std::uint16_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    // The graphic control read since the previous descriptor, if any; each control applies to the
    // next frame only.
    std::optional<GraphicControl> control;
};

struct GIFStructure {
    std::uint16_t width = 0, height = 0;
    std::uint64_t headerEnd = 0;  // after the global colour table
    // Taken from a NETSCAPE2.0 or ANIMEXTS1.0 loop sub-block; unset when neither gives one.
    std::optional<std::uint32_t> loopCount;
    // The colour profile of an ICCRGBG1 application extension, when one is given.
    std::vector<std::uint8_t> icc;
    // Every image descriptor found, including a last one whose data stop early.
    std::vector<GIFFrameRecord> frames;
};

// Skips data sub-blocks up to their terminator; returns the offset after the last complete one
// and whether the terminator was found.
std::pair<std::uint64_t, bool> skipSubBlocks(SequentialReader& reader, std::uint64_t size) {
    for (;;) {
        const std::uint64_t at = reader.position();
        const int length = reader.readByte();
        if (length < 0) return {at, false};
        // Here at is the terminator's own offset, so wholeEnd points at it and draw appends its
        // own terminator there.
        if (length == 0) return {at, true};
        // Checked before skipping, so a length running past the data ends the walk and leaves the
        // incomplete block out.
        if (reader.position() + static_cast<std::uint64_t>(length) > size) return {at, false};
        reader.skip(static_cast<std::uint64_t>(length));
    }
}

// Walks the blocks in file order, recording each frame's offsets and its control, and stops at the
// trailer, a stray byte or the first truncation, keeping the frames found so far. None only when
// the 13-byte header is short, a screen side is zero or the global colour table runs past the
// data.
std::optional<GIFStructure> walk(const ByteSource& bytes) {
    SequentialReader reader(bytes);
    std::uint8_t header[13];
    // The 6-byte signature and the 7-byte logical screen descriptor, whose packed byte is at
    // offset 10.
    if (!reader.readExact(header, 13)) return std::nullopt;
    GIFStructure s;
    s.width = le16(header + 6);
    s.height = le16(header + 8);
    if (s.width == 0 || s.height == 0) return std::nullopt;
    // The table holds 2^(n+1) three-byte colours, so n = 7 gives 3 << 8 = 768 bytes.
    if (header[10] & 0x80) reader.skip(3u << ((header[10] & 7) + 1));
    s.headerEnd = reader.position();
    // skip can move past the data, so a table longer than the file is caught here.
    if (s.headerEnd > bytes.size()) return std::nullopt;
    std::optional<GraphicControl> pending;
    for (;;) {
        const int block = reader.readByte();
        // 0x21 starts an extension: its label, then its first sub-block, read in full.
        if (block == 0x21) {
            const int label = reader.readByte();
            if (label < 0) break;
            const int length = reader.readByte();
            if (length < 0) break;
            std::vector<std::uint8_t> first(static_cast<std::size_t>(length));
            if (!reader.readExact(first.data(), first.size())) break;
            // The packed byte, two delay bytes and the transparent index; the control waits in
            // pending for the next descriptor, and a later control replaces it.
            if (label == 0xF9 && length >= 4) {
                GraphicControl control;
                control.disposal = (first[0] >> 2) & 7;
                if (first[0] & 1) control.transparentIndex = first[3];
                control.delay = le16(first.data() + 1);
                pending = control;
            } else if (label == 0xFF && length > 0) {
                // An application extension's first sub-block is its identifier.
                const std::string identifier(first.begin(), first.end());
                const bool looping = identifier == "NETSCAPE2.0" || identifier == "ANIMEXTS1.0";
                // Only the first profile extension is kept; its sub-blocks are joined in order.
                const bool profile = identifier == "ICCRGBG1012" && s.icc.empty();
                bool ended = false;
                for (;;) {
                    const int n = reader.readByte();
                    if (n <= 0) {
                        ended = n == 0;
                        break;
                    }
                    std::uint8_t sub[255];
                    if (!reader.readExact(sub, static_cast<std::size_t>(n))) break;
                    // A loop sub-block is the ID 1 followed by the little-endian count.
                    if (looping && n == 3 && sub[0] == 1) s.loopCount = le16(sub + 1);
                    if (profile) s.icc.insert(s.icc.end(), sub, sub + n);
                }
                // The data ended inside the extension, so the walk stops.
                if (!ended) break;
                continue;
            }
            // A zero first length was already the terminator, so nothing is left to skip.
            if (length == 0) continue;
            if (!skipSubBlocks(reader, bytes.size()).second) break;
        } else if (block == 0x2C) {
            GIFFrameRecord frame;
            // The 0x2C introducer was already read, hence the minus one.
            frame.descriptor = reader.position() - 1;
            std::uint8_t d[9];
            if (!reader.readExact(d, 9)) break;
            frame.left = le16(d);
            frame.top = le16(d + 2);
            frame.width = le16(d + 4);
            frame.height = le16(d + 6);
            frame.interlaced = (d[8] & 0x40) != 0;
            // The local colour table, sized like the global one.
            if (d[8] & 0x80) reader.skip(3u << ((d[8] & 7) + 1));
            if (reader.readByte() < 0) break;  // the code size
            frame.data = reader.position();
            frame.control = pending;
            // Clearing pending ties the control to this frame alone.
            pending.reset();
            const auto [wholeEnd, terminated] = skipSubBlocks(reader, bytes.size());
            frame.wholeEnd = wholeEnd;
            // Pushed before the termination check, so a truncated frame still decodes as far as
            // its complete sub-blocks go.
            s.frames.push_back(frame);
            if (!terminated) break;
        } else {
            // The trailer, the end of the data, or a stray byte: no more frames.
            break;
        }
    }
    return s;
}

// The profile's space when it describes RGB, as viewers read it; sRGB otherwise.
ColorSpace colorSpaceOf(const GIFStructure& s) {
    if (s.icc.empty()) return ColorSpace::sRGB();
    auto space = ColorSpace::fromICC(s.icc);
    return space && space->model() == ColorModel::rgb ? *space : ColorSpace::sRGB();
}

// The canvas is the whole logical screen as 8-bit RGBA with alpha last; each frame is drawn into
// it at its own offset.
Image canvasLayout(const GIFStructure& s) {
    Image layout;
    layout.width = s.width;
    layout.height = s.height;
    layout.componentsPerPixel = 4;
    layout.alphaInfo = AlphaInfo::last;
    layout.colorSpace = colorSpaceOf(s);
    layout.bytesPerRow = std::size_t{s.width} * 4;
    return layout;
}

// giflib's input callback: UserData is the SyntheticStream handed to DGifOpen, and the count
// returned is what the stream supplied, which may be less than asked.
int readStream(GifFileType* gif, GifByteType* out, int count) {
    auto* stream = static_cast<SyntheticStream*>(gif->UserData);
    return static_cast<int>(stream->read(out, static_cast<std::size_t>(count)));
}

// Deleter for the giflib handle; the close error is ignored.
struct GifCloser {
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

class GIFBackend final : public SourceBackend {
public:
    GIFBackend(std::shared_ptr<const ByteSource> bytes, const ImageSource::Options& options, GIFStructure s)
        : bytes_(std::move(bytes)), options_(options), s_(std::move(s)), canvas_(canvasLayout(s_)) {}

    std::string_view type() const override { return types::gif; }
    std::size_t count() const override { return s_.frames.size(); }
    // Every frame reports the canvas size, not its own.
    FrameProperties properties(std::size_t index) const override {
        const GIFFrameRecord& record = s_.frames[index];
        FrameProperties p;
        p.pixelWidth = s_.width;
        p.pixelHeight = s_.height;
        p.depth = 8;
        p.colorSpace = canvas_.layout().colorSpace;
        // Alpha when the frame has a transparent index or does not cover the canvas from its
        // origin to its full width and height, so part of the canvas is not drawn by this frame.
        p.hasAlpha = (record.control && record.control->transparentIndex) || record.left != 0 ||
                     record.top != 0 || record.width < s_.width || record.height < s_.height;
        AnimationProperties animation;
        animation.loopCount = s_.loopCount;
        if (record.control) {
            // Delay 1 gives 0.01 s, which becomes 0.1 s as the delay time, while 2 gives 0.02 s
            // unchanged; unclampedDelayTime keeps the stored value. A frame without a control sets
            // no delay.
            const double seconds = record.control->delay / 100.0;
            animation.unclampedDelayTime = seconds;
            animation.delayTime = seconds <= 0.01 ? 0.1 : seconds;
        }
        p.gif = animation;
        return p;
    }

    // compose gets two callbacks: one draws frame k onto the canvas, the other gives frame k's
    // disposal and its rectangle.
    std::optional<DecodedFrame> decode(std::size_t index) override {
        return canvas_.compose(
            index, options_.byteLimit,
            [this](std::size_t k, std::vector<std::uint8_t>& canvas) { return draw(s_.frames[k], canvas); },
            [this](std::size_t k) {
                const GIFFrameRecord& r = s_.frames[k];
                const int disposal = r.control ? r.control->disposal : 0;
                // Disposal 2 clears and 3 restores the previous canvas; every other value,
                // including 4 to 7, keeps the frame.
                return FrameDisposal{disposal == 2   ? Disposal::clear
                                     : disposal == 3 ? Disposal::restorePrevious
                                                     : Disposal::keep,
                                     r.left, r.top, r.width, r.height};
            });
    }

private:
    // Decodes one frame onto the canvas; false when its data ended before its last pixel.
    bool draw(const GIFFrameRecord& record, std::vector<std::uint8_t>& canvas) {
        // giflib sees a one-frame GIF: the header and global table, this frame's descriptor, local
        // table and code-size byte, and its complete sub-blocks. Control extensions are left out,
        // and transparency is applied below instead.
        SyntheticStream stream(*bytes_);
        stream.appendRange(0, s_.headerEnd);
        stream.appendRange(record.descriptor, record.data - record.descriptor);
        stream.appendRange(record.data, record.wholeEnd - record.data);
        // wholeEnd stops before the terminator or an incomplete sub-block, so 0x00 ends the data
        // either way and 0x3B ends the file.
        static constexpr std::uint8_t end[2] = {0x00, 0x3B};
        stream.appendBytes(end);
        int error = 0;
        // Owned from here so every early return closes the giflib handle.
        std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&stream, readStream, &error));
        if (!gif) return false;
        GifRecordType type{};
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR || type != IMAGE_DESC_RECORD_TYPE ||
            DGifGetImageDesc(gif.get()) == GIF_ERROR) {
            return false;
        }
        // The local colour table first, else the global one.
        const ColorMapObject* map = gif->Image.ColorMap ? gif->Image.ColorMap : gif->SColorMap;
        // A frame with no area has nothing to draw and counts as complete; a frame with area but
        // no colour table fails.
        if (!map || record.width == 0 || record.height == 0) return record.width == 0 || record.height == 0;
        const int colours = map->ColorCount;
        const int transparent =
            record.control && record.control->transparentIndex ? int{*record.control->transparentIndex} : -1;
        std::vector<GifPixelType> row(record.width);
        // Only columns on the canvas are copied: a canvas 100 wide, left 90 and width 20 give 10.
        const std::size_t visible =
            record.left >= s_.width ? 0 : std::min<std::size_t>(record.width, s_.width - record.left);
        // Interlaced lines arrive in four passes. For a height of 10 the passes give rows 0 and 8,
        // then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
        static constexpr int passStart[4] = {0, 4, 2, 1};
        static constexpr int passStep[4] = {8, 8, 4, 2};
        const int passes = record.interlaced ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int step = record.interlaced ? passStep[pass] : 1;
            for (std::uint32_t y = record.interlaced ? passStart[pass] : 0; y < record.height; y += step) {
                // Every line is read, off-canvas ones included, because giflib hands lines out
                // only in stored order.
                if (DGifGetLine(gif.get(), row.data(), record.width) == GIF_ERROR) return false;
                const std::uint32_t canvasY = record.top + y;
                if (canvasY >= s_.height || visible == 0) continue;
                std::uint8_t* to = canvas.data() + (std::size_t{canvasY} * s_.width + record.left) * 4;
                for (std::size_t x = 0; x < visible; ++x, to += 4) {
                    const GifPixelType index = row[x];
                    // Transparent pixels leave the canvas as it was; without a control transparent
                    // is -1, which no index equals.
                    if (index == transparent) continue;
                    if (index < colours) {
                        const GifColorType& c = map->Colors[index];
                        to[0] = c.Red;
                        to[1] = c.Green;
                        to[2] = c.Blue;
                    } else {
                        to[0] = to[1] = to[2] = 0;
                    }
                    to[3] = 255;
                }
            }
        }
        return true;
    }

    std::shared_ptr<const ByteSource> bytes_;
    ImageSource::Options options_;
    GIFStructure s_;
    AnimationCanvas canvas_;
};

}  // namespace

// True for either GIF signature in the first six bytes.
bool looksLikeGIF(std::span<const std::uint8_t> head) {
    return head.size() >= 6 &&
           (std::memcmp(head.data(), "GIF87a", 6) == 0 || std::memcmp(head.data(), "GIF89a", 6) == 0);
}

// Null when walk rejects the header; frames are decoded only when asked for by index.
std::unique_ptr<SourceBackend> openGIF(std::shared_ptr<const ByteSource> bytes,
                                       const ImageSource::Options& options) {
    auto structure = walk(*bytes);
    if (!structure) return nullptr;
    return std::make_unique<GIFBackend>(std::move(bytes), options, std::move(*structure));
}

}  // namespace platform::image::detail
