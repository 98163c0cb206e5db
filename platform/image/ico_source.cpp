// Icon files: a directory of entries, each a PNG file or a headerless bitmap followed by its AND
// mask. Every entry is an image of the source, in directory order.

#include <algorithm>
#include <variant>

#include "platform/image/dib.h"
#include "platform/image/source_backend.h"

namespace platform::image::detail {

namespace {

// The directory header is 6 bytes, with the entry count as a little-endian 16-bit value at byte 4;
// each 16-byte entry holds its data size at byte 8 and its file offset at byte 12.
constexpr std::uint64_t directoryHeaderSize = 6;
constexpr std::uint64_t entrySize = 16;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

// A bitmap entry's header and its byte range [offset, end) in the file.
struct BitmapEntry {
    DIBHeader header;
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
};
using Entry = std::variant<BitmapEntry, std::unique_ptr<SourceBackend>>;

// Keeps one entry per directory entry, in directory order, so an image index is a directory index.
class ICOBackend final : public SourceBackend {
public:
    ICOBackend(std::shared_ptr<const ByteSource> bytes, std::vector<Entry> entries,
               const ImageSource::Options& options)
        : bytes_(std::move(bytes)), entries_(std::move(entries)), options_(options) {}

    std::string_view type() const override { return types::ico; }
    std::size_t count() const override { return entries_.size(); }

    // A PNG entry reports its own first image. A bitmap entry reports the header's size with depth
    // 8 and alpha, whatever the bitmap's own bit count.
    FrameProperties properties(std::size_t index) const override {
        if (const auto* png = std::get_if<std::unique_ptr<SourceBackend>>(&entries_[index])) {
            return (*png)->properties(0);
        }
        const DIBHeader& header = std::get<BitmapEntry>(entries_[index]).header;
        FrameProperties p;
        p.pixelWidth = header.width;
        p.pixelHeight = header.height;
        p.depth = 8;
        p.hasAlpha = true;
        return p;
    }

    std::optional<DecodedFrame> decode(std::size_t index) override {
        if (auto* png = std::get_if<std::unique_ptr<SourceBackend>>(&entries_[index]))
            return (*png)->decode(0);
        const BitmapEntry& entry = std::get<BitmapEntry>(entries_[index]);
        // The pixels start after the header and palette, where paletteEnd counts from the entry's
        // offset, and run to the entry's end.
        return decodeDIB(*bytes_, entry.header, entry.offset + entry.header.paletteEnd, entry.end,
                         options_.byteLimit, true);
    }

private:
    std::shared_ptr<const ByteSource> bytes_;
    std::vector<Entry> entries_;
    ImageSource::Options options_;
};

}  // namespace

bool looksLikeICO(std::span<const std::uint8_t> head) {
    // A zero word, then type 1 in little-endian order.
    return head.size() >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0;
}

std::unique_ptr<SourceBackend> openICO(std::shared_ptr<const ByteSource> bytes,
                                       const ImageSource::Options& options) {
    std::uint8_t header[directoryHeaderSize];
    if (!bytes->readExact(0, header, sizeof header)) return nullptr;
    const std::uint16_t count = le16(header + 4);
    // For example, 3 entries end the directory at 6 + 3 × 16 = 54. The count is at most 65535, so
    // the 64-bit product cannot overflow.
    const std::uint64_t directoryEnd = directoryHeaderSize + entrySize * count;
    if (count == 0 || directoryEnd > bytes->size()) return nullptr;
    std::vector<std::uint8_t> directory(static_cast<std::size_t>(entrySize * count));
    if (!bytes->readExact(directoryHeaderSize, directory.data(), directory.size())) return nullptr;

    // Entries must lie inside the file, after the directory, without overlapping: then reading
    // every entry reads the file at most once.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = directory.data() + i * entrySize;
        const std::uint64_t size = le32(e + 8);
        const std::uint64_t offset = le32(e + 12);
        // The offset is compared with the file size before size minus offset is taken, so that
        // subtraction never wraps.
        if (size == 0 || offset < directoryEnd || offset > bytes->size() || bytes->size() - offset < size) {
            return nullptr;
        }
        ranges.emplace_back(offset, offset + size);
    }
    // A sorted copy is checked, so ranges keeps directory order. Ranges that merely touch (one end
    // equal to the next start) are allowed.
    auto sorted = ranges;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first < sorted[i - 1].second) return nullptr;
    }

    std::vector<Entry> entries;
    entries.reserve(count);
    for (const auto& [offset, end] : ranges) {
        std::uint8_t head[16] = {};
        // An entry shorter than 16 bytes gives fewer bytes, and only those n are tested.
        const std::size_t n = bytes->read(offset, head, std::min<std::uint64_t>(sizeof head, end - offset));
        if (looksLikePNG(std::span(head, n))) {
            // The PNG reader sees only the entry's own bytes. A PNG with no image refuses the
            // whole file.
            auto png = openPNG(ByteSource::slice(bytes, offset, end - offset), options);
            if (!png || png->count() == 0) return nullptr;
            entries.emplace_back(std::move(png));
            continue;
        }
        auto dib = readDIBHeader(*bytes, offset, end, true);
        // Only uncompressed bitmaps are taken, and any unreadable entry refuses the whole file.
        if (!dib || dib->compression != 0) return nullptr;
        entries.emplace_back(BitmapEntry{std::move(*dib), offset, end});
    }
    return std::make_unique<ICOBackend>(std::move(bytes), std::move(entries), options);
}

}  // namespace platform::image::detail
