/*
 * Exercises read on files built by hand. Builder writes the byte-order mark, 42 and a zero
 * first-directory offset. It then appends directories and 32-bit tables at its current end and
 * patches offsets afterwards, so tests can build chains, loops and tables that point anywhere.
 * failureOf turns each outcome into the thrown Failure value, or nullopt when read succeeds. The
 * cases cover header, chain, layout-table, limit and cancellation rules, plus the accepted-tag
 * checks.
 */
#include "engine/formats/images/tiff_directory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using TagSet = TIFFDirectory::TagSet;

// The defaults describe one LONG with value 0. Builder writes value into the entry's last four
// bytes either way, so whether it is read as the value or as an offset depends on read.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type = 4;
    std::uint32_t count = 1;
    std::uint32_t value = 0;  // the value itself, or its offset
};

// Little-endian TIFF files laid out by hand: the header, then what the test appends.
class Builder {
public:
    // The header is 8 bytes, and its first-directory offset stays 0 until setFirst patches it. A
    // Builder left alone is therefore the "first offset 0" case.
    explicit Builder(bool bigEndian = false) : big_(bigEndian) {
        bytes_ = big_ ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
        put16(42);
        put32(0);
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
    void setFirst(std::uint32_t offset) { patch32(4, offset); }
    void set16(std::uint32_t at, std::uint16_t v) {
        bytes_[at] = static_cast<std::uint8_t>(big_ ? v >> 8 : v);
        bytes_[at + 1] = static_cast<std::uint8_t>(big_ ? v : v >> 8);
    }
    // Appends a directory and returns its offset; its next pointer is at offset + 2 + 12 n.
    std::uint32_t directory(const std::vector<Entry>& entries, std::uint32_t next = 0) {
        const std::uint32_t at = size();
        put16(static_cast<std::uint16_t>(entries.size()));
        for (const auto& e : entries) {
            put16(e.tag);
            put16(e.type);
            put32(e.count);
            // One or two SHORTs occupy the first half of the value field, the place read looks
            // when the values fit in 4 bytes, and the second half is zero. So {273, 3, 2, 8} holds
            // the values 8 and 0.
            if (e.type == 3 && e.count <= 2) {
                put16(static_cast<std::uint16_t>(e.value));
                put16(0);
            } else {
                put32(e.value);
            }
        }
        put32(next);
        return at;
    }
    // Patches the next pointer that follows the given number of entries; the self-loop case uses
    // it to point a directory at itself.
    void setNext(std::uint32_t directoryOffset, std::uint16_t entries, std::uint32_t next) {
        patch32(directoryOffset + 2 + 12 * entries, next);
    }
    std::uint32_t longs(const std::vector<std::uint32_t>& values) {
        const std::uint32_t at = size();
        for (auto v : values) put32(v);
        return at;
    }
    void pad(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }
    const Bytes& bytes() const { return bytes_; }

private:
    // Appends zeros and then writes through set16, so byte order is handled in one place for both
    // widths.
    void put16(std::uint16_t v) {
        bytes_.push_back(0);
        bytes_.push_back(0);
        set16(size() - 2, v);
    }
    void put32(std::uint32_t v) {
        bytes_.insert(bytes_.end(), 4, 0);
        patch32(size() - 4, v);
    }
    void patch32(std::uint32_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes_[at + i] = static_cast<std::uint8_t>(v >> (big_ ? 24 - 8 * i : 8 * i));
    }
    bool big_;
    Bytes bytes_;
};

// Only Failure is caught; any other exception, such as platform::Cancelled, propagates to the
// test.
std::optional<TIFFDirectory::Failure::Value> failureOf(const Bytes& bytes) {
    try {
        TIFFDirectory::read(bytes);
    } catch (const TIFFDirectory::Failure& failure) {
        return failure.value;
    }
    return std::nullopt;
}

// One page with a single strip at offset 8 in a 100-byte file.
Bytes oneStrip(std::uint32_t stripLength) {
    Builder b;
    // With the 8-byte header and 16 bytes of padding, the directory starts at 24. It is 2 + 36 + 4
    // = 42 bytes long and ends at 66, and padding then fills the file to 100. A strip at 8 of
    // length 92 ends exactly at 100.
    b.pad(16);
    const std::uint32_t dir = b.directory({{256, 3, 1, 4}, {273, 4, 1, 8}, {279, 4, 1, stripLength}});
    b.setFirst(dir);
    b.pad(100 - b.size());
    return b.bytes();
}

TEST(TIFFDirectory, HeaderAndChainFailures) {
    const auto failure = TIFFDirectory::Failure::malformed;
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<TIFFDirectory::Failure::Value> expected;
    };
    Builder bigTIFF;
    // Only the version changes, to 43; this is the one case expected to be unsupported rather than
    // malformed.
    bigTIFF.set16(2, 43);
    Builder noDirectory;
    Builder selfLoop;
    const auto dir = selfLoop.directory({{256, 3, 1, 1}});
    selfLoop.setFirst(dir);
    // The directory sits at 8 and its next pointer at 8 + 2 + 12 = 22, which now holds 8 again, so
    // the second visit throws.
    selfLoop.setNext(dir, 1, dir);
    Builder empty;
    // A directory with no entries is accepted and yields one empty tag set.
    empty.setFirst(empty.directory({}));
    Builder outside;
    // Offset 4000 lies beyond the 8-byte file, so reading the entry count throws.
    outside.setFirst(4000);

    const std::vector<Case> cases{
        {"seven bytes", Bytes{'I', 'I', 42, 0, 8, 0, 0}, failure},
        {"IM", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0}, failure},
        {"BigTIFF", bigTIFF.bytes(), TIFFDirectory::Failure::unsupported},
        {"first offset 0", noDirectory.bytes(), failure},
        {"loop", selfLoop.bytes(), failure},
        {"empty directory", empty.bytes(), std::nullopt},
        {"directory outside", outside.bytes(), failure},
        {"strip ends at the file's end", oneStrip(92), std::nullopt},
        {"strip one byte past the end", oneStrip(93), failure},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.bytes), c.expected) << c.name;
}

TEST(TIFFDirectory, TwoPagesInFileOrderBothByteOrders) {
    for (const bool big : {false, true}) {
        Builder b(big);
        // The second directory is built first so its offset can be passed as the next pointer of
        // the first. read returns them in chain order, even though the second lies earlier in the
        // file. The type 1 and 2 entries are not layout tags, so read only records their tag
        // numbers.
        const auto second = b.directory({{256, 3, 1, 1}, {33432, 2, 4, 0}});
        const auto first = b.directory({{256, 3, 1, 1}, {257, 3, 1, 1}, {700, 1, 4, 0}}, second);
        b.setFirst(first);
        const auto pages = TIFFDirectory::read(b.bytes());
        ASSERT_EQ(pages.size(), 2u);
        EXPECT_EQ(pages[0], (TagSet{256, 257, 700}));
        EXPECT_EQ(pages[1], (TagSet{256, 33432}));
        EXPECT_TRUE(TIFFDirectory::usesOnlyAcceptedTags(pages));
    }
}

TEST(TIFFDirectory, StripAndTileTables) {
    const auto failure = TIFFDirectory::Failure::malformed;
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::optional<TIFFDirectory::Failure::Value> expected;
    };
    // Tables at offset 8: three offsets (8, 9, 10), then counts at 20: (1, 1, 1).
    const std::vector<Case> cases{
        {"LONG8 offsets", {{273, 16, 1, 8}, {279, 4, 1, 1}}, failure},
        {"count 0", {{273, 4, 0, 8}, {279, 4, 1, 1}}, failure},
        {"count over the limit", {{273, 4, 16'777'217, 8}, {279, 4, 1, 1}}, failure},
        {"three offsets, two counts", {{273, 4, 3, 8}, {279, 4, 2, 20}}, failure},
        {"offsets without counts", {{273, 4, 1, 8}}, failure},
        {"three and three", {{273, 4, 3, 8}, {279, 4, 3, 20}}, std::nullopt},
        {"SHORT values inline", {{273, 3, 2, 8}, {279, 3, 2, 1}}, std::nullopt},
        {"table outside the file", {{273, 4, 3, 9000}, {279, 4, 3, 20}}, failure},
        {"tile counts without offsets", {{325, 4, 1, 99999}}, std::nullopt},
        {"tiles past the end", {{324, 4, 1, 8}, {325, 4, 1, 99999}}, failure},
        {"private tag pointing outside", {{65000, 99, 0xFFFFFFFF, 0xFFFFFFF0}}, std::nullopt},
    };
    // Each file holds offsets {8, 9, 10} at 8 and counts {1, 1, 1} at 20, with the directory at
    // 32. "three and three" ends its runs at 9, 10 and 11. The inline SHORTs give offsets 8, 0 and
    // counts 1, 0. Type 16 fails because only types 3 and 4 are read. Tile counts alone and the
    // private tag are never checked.
    for (const auto& c : cases) {
        Builder b;
        b.longs({8, 9, 10});
        b.longs({1, 1, 1});
        b.setFirst(b.directory(c.entries));
        EXPECT_EQ(failureOf(b.bytes()), c.expected) << c.name;
    }
}

TEST(TIFFDirectory, DirectoryCountLimit) {
    // This covers exactly the limit, which must pass, and one directory more, which must fail.
    for (const std::size_t count :
         {TIFFDirectory::maximumDirectories, TIFFDirectory::maximumDirectories + 1}) {
        Builder b;
        std::uint32_t next = 0;
        // Each empty directory points at the one built before it, so the last one built heads the
        // chain.
        for (std::size_t i = 0; i < count; ++i) next = b.directory({}, next);
        b.setFirst(next);
        if (count == TIFFDirectory::maximumDirectories) {
            EXPECT_EQ(TIFFDirectory::read(b.bytes()).size(), count);
        } else {
            EXPECT_EQ(failureOf(b.bytes()), TIFFDirectory::Failure::malformed);
        }
    }
}

// Directories that all point at one shared strip table: each is small, but their values read
// together would exceed the file's length many times over.
TEST(TIFFDirectory, SharedTablesBeyondTheFileLengthAreMalformed) {
    const auto build = [](std::size_t directories) {
        Builder b;
        // Every run is offset 8 with count 0 and so lies inside the file, which leaves the
        // total-values limit as the only thing that can fail.
        std::vector<std::uint32_t> offsets(1000, 8), counts(1000, 0);
        const auto offsetTable = b.longs(offsets);
        const auto countTable = b.longs(counts);
        std::uint32_t next = 0;
        for (std::size_t i = 0; i < directories; ++i) {
            next = b.directory({{273, 4, 1000, offsetTable}, {279, 4, 1000, countTable}}, next);
        }
        b.setFirst(next);
        return b.bytes();
    };
    // 8,000 bytes of tables plus the directories: two directories read 4,000 values, fine; 20 read
    // 40,000 values from an 8,000-odd byte file.
    EXPECT_EQ(failureOf(build(2)), std::nullopt);
    // Each directory is 2 + 24 + 4 = 30 bytes, so 20 directories make an 8 + 8000 + 600 =
    // 8608-byte file. After four directories 8000 values have been read; the fifth directory's
    // first table brings the total to 9000, which throws.
    EXPECT_EQ(failureOf(build(20)), TIFFDirectory::Failure::malformed);
}

TEST(TIFFDirectory, AcceptedTags) {
    // Pins the size of the platform's accepted set, so any change to that list shows up here.
    EXPECT_EQ(TIFFDirectory::acceptedTags().size(), 46u);
    EXPECT_TRUE(TIFFDirectory::usesOnlyAcceptedTags({}));
    // An empty tag set is accepted, because it has no tag to reject.
    EXPECT_TRUE(TIFFDirectory::usesOnlyAcceptedTags({{256, 257, 34665, 34853}, {}}));
    // JPEG tables, sub-IFDs, YCbCr subsampling and a private tag.
    for (const std::uint16_t tag : {347, 330, 530, 65000}) {
        // One unaccepted tag in any directory is enough for false, even when the other directories
        // pass.
        EXPECT_FALSE(TIFFDirectory::usesOnlyAcceptedTags({{256}, {256, tag}})) << tag;
    }
}

TEST(TIFFDirectory, StopsWhenCancelled) {
    Builder b;
    b.setFirst(b.directory({}));
    std::stop_source stop;
    // Stop is requested before read starts, so the check before the first directory throws
    // platform::Cancelled. failureOf would not catch that, hence EXPECT_THROW.
    stop.request_stop();
    const platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(TIFFDirectory::read(b.bytes()), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
