// The GIF89a writer and its LZW coder.

#include <algorithm>
#include <memory>

#include "engine/images/gif/gif_frame_builder.h"

namespace zorvane::GIFFrameBuilder {
namespace {

// Low byte first, as in every GIF 16-bit field. A value outside 0…65,535 keeps only its low 16
// bits.
void appendLittleEndian16(Bytes& data, int value) {
    data.push_back(static_cast<std::uint8_t>(value & 0xFF));
    data.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

// The smallest k ≥ 1 with 2^k ≥ count.
int tableBits(std::size_t count) {
    // Examples: 3 colours need 2 bits because 4 ≥ 3, 5 colours need 3 bits, and 1 or 2 colours
    // give 1 bit.
    int bits = 1;
    while ((std::size_t{1} << bits) < count) ++bits;
    return bits;
}

// Codes packed least significant bit first.
class BitWriter {
public:
    explicit BitWriter(Bytes& out) : out_(out) {}

    // A code is placed above the count_ bits still pending, and whole bytes leave from the low
    // end. At most 7 bits remain pending between calls, so a 12-bit code fits easily within 64
    // bits.
    void write(std::uint32_t code, int width) {
        pending_ |= std::uint64_t{code} << count_;
        count_ += width;
        while (count_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(pending_));
            pending_ >>= 8;
            count_ -= 8;
        }
    }
    void finish() {
        // Sends a partial last byte with its unused high bits as zero, then resets the writer.
        if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(pending_));
        pending_ = 0;
        count_ = 0;
    }

private:
    Bytes& out_;
    std::uint64_t pending_ = 0;
    int count_ = 0;
};

}  // namespace

Bytes encodeLZW(std::span<const std::uint8_t> indices, int minimumCodeSize) {
    // With minimumCodeSize 2: clear is 4, end is 5, the first free code is 6, and codes start 3
    // bits wide.
    const std::uint32_t clear = 1u << minimumCodeSize;
    const std::uint32_t end = clear + 1;
    const int initialWidth = minimumCodeSize + 1;

    Bytes out;
    out.reserve(indices.size() / 2 + 16);
    BitWriter bits(out);
    int width = initialWidth;
    bits.write(clear, width);
    // An empty index stream is coded as just clear followed by end.
    if (indices.empty()) {
        bits.write(end, width);
        bits.finish();
        return out;
    }

    // The string table indexed directly by prefix code << 8 | index; 0 is free, as every code
    // entered is above the end code. Each thread keeps one table, which a clear (and the end of a
    // call, however it ends) empties by forgetting only the entries made.
    struct Table {
        // 4096 prefix codes × 256 indices gives 1,048,576 two-byte slots, which is 2 MiB kept per
        // thread.
        std::unique_ptr<std::uint16_t[]> codes = std::make_unique<std::uint16_t[]>(std::size_t{4096} << 8);
        std::vector<std::uint32_t> entered;
        void forget() {
            for (const auto slot : entered) codes[slot] = 0;
            entered.clear();
        }
    };
    thread_local Table table;
    struct Forget {
        Table& table;
        ~Forget() { table.forget(); }
    } const forget{table};
    table.entered.reserve(4096);
    std::uint16_t* const codes = table.codes.get();

    std::uint32_t next = clear + 2;
    std::uint32_t current = indices[0];
    // current is the code of the longest string matched so far. On a hit the string grows by x and
    // nothing is written.
    for (std::size_t i = 1; i < indices.size(); ++i) {
        const std::uint8_t x = indices[i];
        const std::uint32_t key = current << 8 | x;
        const std::uint16_t code = codes[key];
        if (code != 0) {
            current = code;
            continue;
        }
        // On a miss, current goes out at the present width, before any widening.
        bits.write(current, width);
        // Once code 4095 has been given out, no entry is made. A clear is written at the width
        // already reached and the table starts over from clear + 2.
        if (next == 4096) {
            bits.write(clear, width);
            table.forget();
            width = initialWidth;
            next = clear + 2;
        } else {
            codes[key] = static_cast<std::uint16_t>(next);
            table.entered.push_back(key);
            // The width grows when the code just assigned equals 2^width. At code size 2,
            // assigning 8 moves the width from 3 to 4. At 12 bits the width stays fixed.
            if (next == (1u << width) && width < 12) ++width;
            ++next;
        }
        // The unmatched index starts the next string.
        current = x;
    }
    // The last pending string and then end are written at the final width.
    bits.write(current, width);
    bits.write(end, width);
    bits.finish();
    return out;
}

void appendFrame(Bytes& data, const OutputFrame& frame) {
    // Graphic control extension.
    data.insert(data.end(), {0x21, 0xF9, 0x04});
    // The packed byte holds disposal in bits 2–4 and sets bit 0 when there is a transparent index.
    // Disposal 1 with no transparency gives 0x04.
    data.push_back(
        static_cast<std::uint8_t>(((frame.disposal << 2) & 0x1C) | (frame.transparentIndex ? 1 : 0)));
    // Delays are clamped into 16 bits, so 70,000 is written as 0xFFFF.
    appendLittleEndian16(data, std::clamp(frame.delayCentiseconds, 0, 65'535));
    // Without a transparent index this byte is 0, and the cleared flag bit makes it meaningless.
    data.push_back(frame.transparentIndex.value_or(0));
    data.push_back(0x00);

    // Image descriptor with a local colour table.
    const int bits = tableBits(frame.palette.size());
    data.push_back(0x2C);
    appendLittleEndian16(data, frame.rect.left);
    appendLittleEndian16(data, frame.rect.top);
    appendLittleEndian16(data, frame.rect.width);
    appendLittleEndian16(data, frame.rect.height);
    // The top bit marks a local table, and the low bits hold bits - 1, giving 2^bits entries. Five
    // colours give 3 bits and packed 0x82.
    data.push_back(static_cast<std::uint8_t>(0x80 | (bits - 1)));
    for (const auto& colour : frame.palette) data.insert(data.end(), colour.begin(), colour.end());
    // The table is padded with black entries up to 2^bits.
    data.insert(data.end(), ((std::size_t{1} << bits) - frame.palette.size()) * 3, 0);

    // Image data in sub-blocks of at most 255 bytes.
    const int minimumCodeSize = std::max(2, bits);
    data.push_back(static_cast<std::uint8_t>(minimumCodeSize));
    const Bytes coded = encodeLZW(frame.indices, minimumCodeSize);
    // For example, 256 coded bytes become a 255-byte block followed by a 1-byte block.
    for (std::size_t start = 0; start < coded.size(); start += 255) {
        const std::size_t length = std::min<std::size_t>(255, coded.size() - start);
        data.push_back(static_cast<std::uint8_t>(length));
        data.insert(data.end(), coded.begin() + static_cast<std::ptrdiff_t>(start),
                    coded.begin() + static_cast<std::ptrdiff_t>(start + length));
    }
    // The empty block that ends the image data.
    data.push_back(0x00);
}

Bytes write(int width, int height, std::optional<int> loopCount, std::span<const OutputFrame> frames) {
    Bytes data;
    std::size_t estimate = 32;
    // Only a capacity hint: the indices plus a margin per frame.
    for (const auto& frame : frames) estimate += frame.indices.size() + 800;
    data.reserve(estimate);

    data.insert(data.end(), {'G', 'I', 'F', '8', '9', 'a'});
    appendLittleEndian16(data, width);
    appendLittleEndian16(data, height);
    // No global table, so every frame has to carry its own local table.
    data.insert(data.end(), {0x00, 0x00, 0x00});  // no global colour table, background 0, pixel ratio unset
    if (loopCount) {
        data.insert(data.end(),
                    {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01});
        // The NETSCAPE2.0 extension: sub-block 1, then the clamped count with its low byte first,
        // then the terminator.
        appendLittleEndian16(data, std::clamp(*loopCount, 0, 65'535));
        data.push_back(0x00);
    }
    for (const auto& frame : frames) appendFrame(data, frame);
    data.push_back(0x3B);
    return data;
}

}  // namespace zorvane::GIFFrameBuilder
