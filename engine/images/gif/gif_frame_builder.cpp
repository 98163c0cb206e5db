/*
 * Turns a sequence of composed RGBA canvases into GIF output frames. build first finds, for each
 * frame, the box of pixels that go from fully opaque to fully transparent in the next frame. It
 * then walks the frames against a running canvas that mirrors what a viewer shows after each
 * frame's disposal. Unchanged frames lengthen the last output, while changed or clearing boxes go
 * through collectTiles to fit palettes and makeFrame to index them. Both use transparentAt, so a
 * tile's colour count and its palette agree. Finally, delays above the 16-bit limit are split into
 * copies.
 */
#include "engine/images/gif/gif_frame_builder.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "engine/formats/images/gif_error.h"

namespace zorvane::GIFFrameBuilder {
namespace {

using Canvas = std::optional<std::span<const std::uint8_t>>;

// The largest delay a GIF frame can hold; build splits longer ones.
constexpr int longestDelay = 65'535;

// Reads the four RGBA bytes of pixel index as one word in native byte order; it is only compared
// for equality, so the order never matters. image must hold at least (index + 1) × 4 bytes.
std::uint32_t pixelAt(std::span<const std::uint8_t> image, std::size_t index) {
    std::uint32_t value;
    std::memcpy(&value, image.data() + index * 4, 4);
    return value;
}

// Grows a bounding box one pixel at a time.
struct Bounds {
    // right < left marks an empty box, so these start values mean no pixel yet; the ends are
    // inclusive.
    int left = 0, top = 0, right = -1, bottom = -1;

    void add(int x, int y) {
        // The first point sets both corners; after it, each add can only widen the box.
        if (right < left) {
            left = right = x;
            top = bottom = y;
            return;
        }
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    std::optional<GIFRect> rect() const {
        if (right < left) return std::nullopt;
        // Inclusive ends become sizes: a box from x 2 to x 5 is 4 wide.
        return GIFRect{left, top, right - left + 1, bottom - top + 1};
    }
};

// The pixels that are opaque in frame and fully transparent in successor.
std::optional<GIFRect> disposalRect(std::span<const std::uint8_t> frame,
                                    std::span<const std::uint8_t> successor, int width, int height) {
    Bounds bounds;
    for (int y = 0; y < height; ++y) {
        const std::size_t row = std::size_t(y) * width * 4;
        for (int x = 0; x < width; ++x) {
            const std::size_t alpha = row + std::size_t(x) * 4 + 3;
            // Only alpha 255 going to alpha 0 counts; a partial alpha on either side leaves the
            // pixel out of the box.
            if (frame[alpha] == 255 && successor[alpha] == 0) bounds.add(x, y);
        }
    }
    return bounds.rect();
}

// The bounding box of pixels whose four bytes differ between frame and canvas, or nullopt when
// every pixel matches.
std::optional<GIFRect> changedRect(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> canvas,
                                   int width, int height) {
    Bounds bounds;
    for (int y = 0; y < height; ++y) {
        const std::size_t row = std::size_t(y) * width;
        // Only the ends of a row's changed run matter for the box.
        int first = -1;
        for (int x = 0; x < width; ++x) {
            if (pixelAt(frame, row + x) != pixelAt(canvas, row + x)) {
                first = x;
                break;
            }
        }
        if (first < 0) continue;
        // The right-to-left scan always stops, at first at the latest, since that pixel is known
        // to differ.
        int last = width - 1;
        while (pixelAt(frame, row + last) == pixelAt(canvas, row + last)) --last;
        // A row differing only at x 2 and x 5 adds both, so the box spans 2 to 5 even where the
        // pixels between match.
        bounds.add(first, y);
        bounds.add(last, y);
    }
    return bounds.rect();
}

// The smallest rectangle holding both, with exclusive right and bottom ends: {2, 1, 1, 1} with {0,
// 0, 4, 4} gives {0, 0, 4, 4}.
GIFRect unite(const GIFRect& x, const GIFRect& y) {
    const int left = std::min(x.left, y.left);
    const int top = std::min(x.top, y.top);
    const int right = std::max(x.left + x.width, y.left + y.width);
    const int bottom = std::max(x.top + x.height, y.top + y.height);
    return {left, top, right - left, bottom - top};
}

// A pixel needs no colour when it is fully transparent or, given a canvas, when all four bytes
// already equal the canvas there, so drawing it as transparent leaves the canvas as it is.
bool transparentAt(std::span<const std::uint8_t> frame, const Canvas& canvas, std::size_t index) {
    return frame[index * 4 + 3] == 0 || (canvas && pixelAt(frame, index) == pixelAt(*canvas, index));
}

// A set of 24-bit colours that forgets only what it was given, so one allocation serves every tile.
class ColourSet {
public:
    // 2^18 words of 64 bits give one bit per 24-bit colour, 2 MiB in all.
    ColourSet() : words_(std::size_t{1} << 18, 0) {}

    bool insert(std::uint32_t colour) {
        // The top 18 bits of the colour pick the word, the low 6 the bit.
        std::uint64_t& word = words_[colour >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (colour & 63);
        if (word & bit) return false;
        // A word is recorded only when it first becomes nonzero, so touched_ holds no duplicates
        // and clear resets exactly the words in use.
        if (word == 0) touched_.push_back(colour >> 6);
        word |= bit;
        return true;
    }
    void clear() {
        for (const auto index : touched_) words_[index] = 0;
        touched_.clear();
    }

private:
    std::vector<std::uint64_t> words_;
    std::vector<std::uint32_t> touched_;
};

// Appends to out the tiles of rect whose distinct colours fit one palette, halving recursively.
// colours must be empty on entry and is left empty.
void collectTiles(const GIFRect& rect, std::span<const std::uint8_t> frame, const Canvas& canvas,
                  int canvasWidth, bool reserveTransparent, ColourSet& colours, std::vector<GIFRect>& out) {
    // Counting stops at 257 distinct colours, which is already enough to know the region does not
    // fit.
    int count = 0;
    bool anyTransparent = false;
    for (int y = rect.top; y < rect.top + rect.height && count <= 256; ++y) {
        const std::size_t row = std::size_t(y) * canvasWidth;
        for (int x = rect.left; x < rect.left + rect.width; ++x) {
            const std::size_t index = row + x;
            if (transparentAt(frame, canvas, index)) {
                anyTransparent = true;
                continue;
            }
            const std::uint8_t* p = frame.data() + index * 4;
            if (colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]) && ++count > 256)
                break;
        }
    }
    // Reset before recursing, since both halves reuse the same set.
    colours.clear();
    // The transparent entry takes one of the 256 palette slots, whether a clearing frame reserves
    // it or a transparent pixel needs it.
    const int limit = reserveTransparent || anyTransparent ? 255 : 256;
    if (count <= limit) {
        out.push_back(rect);
        return;
    }
    GIFRect first = rect;
    GIFRect second = rect;
    // The longer side is halved, width on ties, and the first half takes the smaller share: 257
    // wide gives 128 and 129.
    if (rect.width >= rect.height && rect.width > 1) {
        first.width = rect.width / 2;
        second.left = rect.left + first.width;
        second.width = rect.width - first.width;
    } else if (rect.height > 1) {
        first.height = rect.height / 2;
        second.top = rect.top + first.height;
        second.height = rect.height - first.height;
    } else {
        // A single pixel has at most one colour, so it always fits and the recursion ends here.
        out.push_back(rect);
        return;
    }
    collectTiles(first, frame, canvas, canvasWidth, reserveTransparent, colours, out);
    collectTiles(second, frame, canvas, canvasWidth, reserveTransparent, colours, out);
}

// Colour to palette position for at most 256 colours: open addressing in 1,024 slots.
class PaletteIndex {
public:
    // Zero marks an empty slot.
    PaletteIndex() { keys_.fill(0); }

    // The colour's position, adding it at position next when new.
    int find(std::uint32_t colour, int next, bool& added) {
        // Keys are colour + 1, so black (colour 0) is not taken for an empty slot.
        const std::uint32_t key = colour + 1;
        // Multiplicative hash keeping the top 10 bits of the 32-bit product, a slot from 0 to
        // 1023.
        std::size_t slot = (key * 0x9E3779B1u) >> 22;
        while (keys_[slot] != 0) {
            if (keys_[slot] == key) {
                added = false;
                return values_[slot];
            }
            // Linear probing that wraps at the end; makeFrame inserts at most 257 keys, so a free
            // slot is always found.
            slot = (slot + 1) & 1023;
        }
        keys_[slot] = key;
        values_[slot] = static_cast<std::uint16_t>(next);
        added = true;
        return next;
    }

private:
    std::array<std::uint32_t, 1024> keys_;
    std::array<std::uint16_t, 1024> values_{};
};

}  // namespace

std::vector<GIFRect> tiles(const GIFRect& rect, std::span<const std::uint8_t> frame, Canvas canvas,
                           int canvasWidth, bool reserveTransparent) {
    ColourSet colours;
    std::vector<GIFRect> out;
    collectTiles(rect, frame, canvas, canvasWidth, reserveTransparent, colours, out);
    return out;
}

// Throws GIFError::unsupported when the rectangle's colours, plus a needed transparent entry,
// exceed 256.
OutputFrame makeFrame(const GIFRect& rect, std::span<const std::uint8_t> frame, Canvas canvas,
                      std::uint8_t disposal, int canvasWidth, int delay) {
    OutputFrame out;
    out.rect = rect;
    out.disposal = disposal;
    out.delayCentiseconds = delay;
    out.indices.resize(std::size_t(rect.width) * std::size_t(rect.height));

    // Heap-allocated, since its two arrays take 6 KiB.
    auto index = std::make_unique<PaletteIndex>();
    // A restore-to-background frame always gets a transparent entry, even when none of its pixels
    // is transparent.
    bool needsTransparent = disposal == 2;
    std::uint8_t* target = out.indices.data();
    for (int pass = 0; pass < 2; ++pass) {
        // The first pass lists the colours; the second writes the indices, the transparent entry
        // coming after every colour.
        const auto transparent = static_cast<std::uint8_t>(out.palette.size());
        for (int y = rect.top; y < rect.top + rect.height; ++y) {
            const std::size_t row = std::size_t(y) * canvasWidth;
            for (int x = rect.left; x < rect.left + rect.width; ++x) {
                const std::size_t pixel = row + x;
                if (transparentAt(frame, canvas, pixel)) {
                    needsTransparent = true;
                    if (pass == 1) *target++ = transparent;
                    continue;
                }
                const std::uint8_t* p = frame.data() + pixel * 4;
                bool added = false;
                // In pass 1 every colour is already stored, so find returns its pass-0 position
                // and added stays false.
                const int position = index->find(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2],
                                                 static_cast<int>(out.palette.size()), added);
                if (pass == 0) {
                    if (added) {
                        // This check comes after find has stored the colour; the throw abandons
                        // the whole index.
                        if (out.palette.size() == 256) throw GIFError::unsupported();
                        out.palette.push_back({p[0], p[1], p[2]});
                    }
                } else {
                    *target++ = static_cast<std::uint8_t>(position);
                }
            }
        }
        if (pass == 0 && needsTransparent) {
            if (out.palette.size() == 256) throw GIFError::unsupported();
            // The transparent index is the colour count, the same value pass 1 writes for
            // transparent pixels: red plus transparent pixels give red at 0 and the transparent
            // entry at 1.
            out.transparentIndex = static_cast<std::uint8_t>(out.palette.size());
        }
    }
    // The transparent entry is stored as black.
    if (out.transparentIndex) out.palette.push_back({0, 0, 0});
    return out;
}

// delays must have an entry for every frame. out.back() below relies on frame 0 always producing
// output.
std::vector<OutputFrame> build(std::span<const std::span<const std::uint8_t>> frames,
                               std::span<const int> delays, int width, int height, bool loops) {
    const std::size_t count = frames.size();
    std::vector<std::optional<GIFRect>> disposals(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The last frame's successor is frame 0, used only when looping; otherwise the last frame
        // never clears.
        const std::size_t successor = i + 1 < count ? i + 1 : 0;
        if (i + 1 < count || loops) disposals[i] = disposalRect(frames[i], frames[successor], width, height);
    }

    std::vector<OutputFrame> out;
    // What a viewer shows after the previous frame and its disposal; frame 0 never reads it.
    Bytes canvas;
    ColourSet colours;
    std::vector<GIFRect> pieces;
    for (std::size_t i = 0; i < count; ++i) {
        const std::span<const std::uint8_t> frame = frames[i];
        const int delay = std::max(0, delays[i]);
        const std::optional<GIFRect> changed =
            i == 0 ? std::optional(GIFRect{0, 0, width, height}) : changedRect(frame, canvas, width, height);
        GIFRect rect;
        std::uint8_t disposal = 1;
        if (!changed) {
            if (!disposals[i]) {
                // out.back() exists here, because frame 0 always has a changed box and so always
                // outputs.
                if (out.back().disposal == 2) {
                    // The canvas equals this frame only once the last frame's clearing happens,
                    // and that waits for a next frame: an empty one shows the cleared canvas.
                    out.push_back(makeFrame({0, 0, 1, 1}, frame, Canvas{canvas}, 1, width, delay));
                    continue;
                }
                auto& last = out.back().delayCentiseconds;
                // Summed in 64 bits and capped at INT_MAX; the split at the end turns the total
                // into 16-bit pieces.
                last = static_cast<int>(std::min<std::int64_t>(INT_MAX, std::int64_t{last} + delay));
                continue;
            }
            rect = *disposals[i];
            disposal = 2;
        } else if (disposals[i]) {
            // A frame that both changes and clears covers both boxes with one rectangle.
            rect = unite(*changed, *disposals[i]);
            disposal = 2;
        } else {
            rect = *changed;
        }

        // Frame 0 has no canvas to match, so only its alpha-0 pixels are transparent.
        const Canvas previous = i == 0 ? Canvas{} : Canvas{canvas};
        pieces.clear();
        collectTiles(rect, frame, previous, width, disposal == 2, colours, pieces);
        // A clearing frame must fit one palette together with its transparent entry, or the
        // animation is rejected.
        if (disposal == 2 && pieces.size() != 1) throw GIFError::unsupported();
        for (std::size_t t = 0; t < pieces.size(); ++t) {
            out.push_back(
                makeFrame(pieces[t], frame, previous, disposal, width, t + 1 == pieces.size() ? delay : 0));
        }

        // The canvas becomes this frame, then a restore-to-background frame zeroes its whole
        // rectangle. For example, a 4 × 4 frame whose red pixel vanishes clears all 4 × 4, so the
        // next frame's change is just its own new pixel.
        canvas.assign(frame.begin(), frame.end());
        if (disposal == 2) {
            for (int y = rect.top; y < rect.top + rect.height; ++y) {
                std::fill_n(canvas.begin() + (std::ptrdiff_t(y) * width + rect.left) * 4,
                            std::size_t(rect.width) * 4, 0);
            }
        }
    }

    // GIF delays are 16 bits: a longer one becomes copies of the frame that leave it in place.
    std::vector<OutputFrame> written;
    written.reserve(out.size());
    for (auto& frame : out) {
        // Each copy takes 65,535 with disposal 1, so the pixels stay; the original keeps its
        // disposal and the remainder. 140,000 becomes 65,535, then 65,535, then 8,930.
        while (frame.delayCentiseconds > longestDelay) {
            OutputFrame copy = frame;
            copy.delayCentiseconds = longestDelay;
            copy.disposal = 1;
            written.push_back(std::move(copy));
            frame.delayCentiseconds -= longestDelay;
        }
        written.push_back(std::move(frame));
    }
    return written;
}

}  // namespace zorvane::GIFFrameBuilder
