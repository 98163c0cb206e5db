/*
 * Walks the chain of directories in a classic TIFF. It checks the byte-order mark and version 42,
 * then follows next-directory offsets starting from the one at byte 4 and collects each
 * directory's tag numbers into a set. Only the strip and tile offset and count tags have their
 * values read. Reader bounds-checks every read and decodes in the header's byte order, and
 * checkLayout then checks that offsets pair with counts inside the file. Limits on directories,
 * revisits, values per tag and total values read keep hostile input bounded; each violation throws
 * Failure::malformed.
 */
#include "engine/formats/images/tiff_directory.h"

#include <map>
#include <optional>
#include <unordered_set>

#include "platform/image/tiff_tags.h"
#include "platform/runtime/task_context.h"

namespace zorvane {

namespace {

// These are the only tags whose values read decodes; every other tag is just recorded in the tag
// set.
constexpr std::uint16_t stripOffsets = 273;
constexpr std::uint16_t stripByteCounts = 279;
constexpr std::uint16_t tileOffsets = 324;
constexpr std::uint16_t tileByteCounts = 325;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    void setBigEndian(bool big) { big_ = big; }
    std::uint64_t size() const { return bytes_.size(); }

    // The test is offset > size, then size - offset < width, so offset + width is never computed
    // and cannot wrap. For example, with 100 bytes, offset 98 and width 4 leave only 2 bytes and
    // throw. Bytes are combined most significant first: in order for big-endian, from the end for
    // little-endian. So bytes 34 12 read as little-endian give 0x1234.
    std::uint32_t read(std::uint64_t offset, int width) const {
        if (offset > bytes_.size() || bytes_.size() - offset < static_cast<std::uint64_t>(width)) {
            throw TIFFDirectory::Failure(TIFFDirectory::Failure::malformed);
        }
        const std::uint8_t* p = bytes_.data() + offset;
        std::uint32_t value = 0;
        for (int i = 0; i < width; ++i) value = (value << 8) | p[big_ ? i : width - 1 - i];
        return value;
    }
    std::uint16_t u16(std::uint64_t offset) const { return static_cast<std::uint16_t>(read(offset, 2)); }
    std::uint32_t u32(std::uint64_t offset) const { return read(offset, 4); }

private:
    std::span<const std::uint8_t> bytes_;
    bool big_ = false;
};

[[noreturn]] void malformed() {
    throw TIFFDirectory::Failure(TIFFDirectory::Failure::malformed);
}

bool isLayoutTag(std::uint16_t tag) {
    return tag == stripOffsets || tag == stripByteCounts || tag == tileOffsets || tag == tileByteCounts;
}

// Offsets and byte counts must pair up and every run must end inside the file.
void checkLayout(const std::map<std::uint16_t, std::vector<std::uint32_t>>& values, std::uint16_t offsetsTag,
                 std::uint16_t countsTag, std::uint64_t length) {
    // Only the offsets tag starts a check, so byte counts without offsets pass. Sums are 64-bit:
    // offset 8 with count 92 ends at 100 and fits a 100-byte file, while count 93 throws.
    const auto offsets = values.find(offsetsTag);
    if (offsets == values.end()) return;
    const auto counts = values.find(countsTag);
    if (counts == values.end() || counts->second.size() != offsets->second.size()) malformed();
    for (std::size_t i = 0; i < offsets->second.size(); ++i) {
        if (std::uint64_t{offsets->second[i]} + counts->second[i] > length) malformed();
    }
}

}  // namespace

std::vector<TIFFDirectory::TagSet> TIFFDirectory::read(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    if (bytes.size() < 8) malformed();
    if (bytes[0] == 'I' && bytes[1] == 'I') {
        reader.setBigEndian(false);
    } else if (bytes[0] == 'M' && bytes[1] == 'M') {
        reader.setBigEndian(true);
    } else {
        malformed();
    }
    // A version other than 42, such as the 43 in the BigTIFF test, is unsupported rather than
    // malformed.
    if (reader.u16(2) != 42) throw Failure(Failure::unsupported);

    std::vector<TagSet> directories;
    std::unordered_set<std::uint32_t> seen;
    // Duplicate entries and shared tables could make a small file demand billions of reads; a
    // sound file never needs more values than it has bytes.
    std::uint64_t valuesRead = 0;
    std::uint32_t offset = reader.u32(4);
    if (offset == 0) malformed();
    while (offset != 0) {
        platform::checkCancellation();
        if (directories.size() >= maximumDirectories) malformed();
        // An offset seen before means the chain loops back; without this check a loop would run
        // until it hit maximumDirectories.
        if (!seen.insert(offset).second) malformed();
        const std::uint16_t entries = reader.u16(offset);
        TagSet tags;
        std::map<std::uint16_t, std::vector<std::uint32_t>> layout;
        for (std::uint32_t i = 0; i < entries; ++i) {
            // This is computed in 64 bits so that an offset near the 32-bit limit cannot wrap. For
            // a directory at 8, entry 2 sits at 8 + 2 + 24 = 34.
            const std::uint64_t entry = std::uint64_t{offset} + 2 + 12 * std::uint64_t{i};
            const std::uint16_t tag = reader.u16(entry);
            // Every tag is recorded whatever its type or count. Only the four layout tags are
            // decoded, so a private tag with a meaningless type and offset passes.
            tags.insert(tag);
            if (!isLayoutTag(tag)) continue;
            const std::uint16_t type = reader.u16(entry + 2);
            if (type != 3 && type != 4) malformed();
            const int width = type == 3 ? 2 : 4;
            const std::uint32_t count = reader.u32(entry + 4);
            if (count < 1 || count > maximumValuesPerTag) malformed();
            valuesRead += count;
            // The running total spans all directories, so a table that many directories share is
            // counted once per directory.
            if (valuesRead > reader.size()) malformed();
            const std::uint64_t total = std::uint64_t{count} * static_cast<std::uint64_t>(width);
            // Values that fit the entry's 4-byte field, such as two SHORTs, are read in place at
            // entry + 8. Otherwise the field holds the table's offset.
            const std::uint64_t at = total <= 4 ? entry + 8 : std::uint64_t{reader.u32(entry + 8)};
            // The whole table must lie inside the file before the list of count values is
            // allocated.
            if (at > reader.size() || reader.size() - at < total) malformed();
            std::vector<std::uint32_t> list(count);
            for (std::uint32_t k = 0; k < count; ++k)
                list[k] = reader.read(at + std::uint64_t{k} * width, width);
            layout[tag] = std::move(list);
        }
        // This runs after the directory's last entry, because offsets and counts may come in
        // either order.
        checkLayout(layout, stripOffsets, stripByteCounts, reader.size());
        checkLayout(layout, tileOffsets, tileByteCounts, reader.size());
        directories.push_back(std::move(tags));
        offset = reader.u32(std::uint64_t{offset} + 2 + 12 * std::uint64_t{entries});
    }
    return directories;
}

const TIFFDirectory::TagSet& TIFFDirectory::acceptedTags() {
    return platform::image::acceptedTIFFTags();
}

bool TIFFDirectory::usesOnlyAcceptedTags(const std::vector<TagSet>& directories) {
    const TagSet& accepted = acceptedTags();
    for (const auto& tags : directories) {
        for (const auto tag : tags) {
            if (!accepted.contains(tag)) return false;
        }
    }
    return true;
}

}  // namespace zorvane
