/*
 * Checks the .iwa codec against hand-built chunks, exact byte layouts and libsnappy. Helpers build
 * chunks and raw blocks by hand, so decoder tests control every tag. Table rows pair each
 * malformed input with the failure kind it must raise. Compressor tests use inputs with no
 * repeated 4-byte value so that body sizes can be predicted exactly, and round trips through
 * libsnappy check both directions.
 */
#include "engine/formats/documents/iwork_archive.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cstring>
#include <random>
#include <stop_token>
#include <unordered_set>
#include <variant>

#include "engine/formats/documents/archive_test_tools.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using archive_test::put;
using archive_test::randomBytes;
using archive_test::wordBytes;
using Bytes = std::vector<std::uint8_t>;
using Case = DocumentZIP::Failure::Case;

// Wraps a body as one chunk: the type byte, then the body's size in three bytes, then the body. A
// nonzero type tests rejection.
Bytes chunk(const Bytes& body, std::uint8_t type = 0) {
    Bytes out{type};
    put(out, body.size(), 3);
    put(out, body);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) put(out, p);
    return out;
}

// A block of n bytes of one letter: a one-byte literal, then copies one byte back.
Bytes runBlock(std::size_t n) {
    // n must be at least 1. Each copy reaches one byte back and repeats the letter up to 64 times,
    // so 65,536 bytes take 1,023 copies of 64 and one of 63.
    Bytes block = IWorkArchive::encodeVarint(n);
    block.insert(block.end(), {0x00, 'a'});
    for (std::size_t left = n - 1; left > 0;) {
        const std::size_t run = std::min<std::size_t>(left, 64);
        // Tag run * 4 - 2 is a two-byte-offset copy of run bytes, with offset bytes 1, 0.
        block.insert(block.end(), {static_cast<std::uint8_t>(run * 4 - 2), 1, 0});
        left -= run;
    }
    return block;
}

Bytes body(std::span<const std::uint8_t> block) {
    Bytes out;
    IWorkArchive::compressBlock(block, out);
    return out;
}

TEST(Snappy, WorkedExample) {
    const Bytes input = testing_support::bytesOf("abcdabcdabcd");
    // Chunk header 00 09 00 00, preamble 12, then literal tag 0x0C for abcd, then tag 0x1E copying
    // 8 bytes from 4 back, because the match found at position 4 runs to the end.
    const Bytes expected{0x00, 0x09, 0x00, 0x00, 0x0C, 0x0C, 'a', 'b', 'c', 'd', 0x1E, 0x04, 0x00};
    EXPECT_EQ(IWorkArchive::compress(input), expected);
    EXPECT_EQ(IWorkArchive::decompress(expected), input);
}

TEST(Snappy, DecompressionTable) {
    // Preamble 5, then tag 0x10, a literal of five bytes.
    const Bytes valid = chunk(concat({{5, 0x10}, testing_support::bytesOf("hello")}));
    struct Row {
        const char* name;
        Bytes iwa;
        std::variant<Bytes, Case> expected;
    };
    // In the copy rows, 9 * 4 + 2 copies 10 bytes from 1 back, and 0x01 then 3 copies 4 bytes from
    // 3 back. 0x07 copies 2 bytes with a four-byte offset, 0x0E copies 4 and 0x02 copies 1 with
    // the two-byte offsets given.
    const std::vector<Row> rows{
        {"an empty file", {}, Bytes()},
        {"one byte", {0}, Case::malformed},
        {"three bytes", {0, 0, 0}, Case::malformed},
        {"chunk type 1 as the last chunk", concat({valid, chunk({0}, 1)}), Case::unsupported},
        {"chunk type 1 alone", chunk({0}, 1), Case::unsupported},
        {"a payload shorter than its length", Bytes(valid.begin(), valid.end() - 1), Case::malformed},
        {"two chunks", concat({valid, valid}), testing_support::bytesOf("hellohello")},
        {"a block of 65,536 bytes", chunk(runBlock(65'536)), Bytes(65'536, 'a')},
        {"a block declaring 65,537 bytes", chunk(runBlock(65'537)), Case::limitExceeded},
        {"offset 1, length 10 after one byte", chunk({11, 0x00, 'z', 9 * 4 + 2, 1, 0}), Bytes(11, 'z')},
        {"a one-byte-offset copy", chunk({7, 0x08, 'a', 'b', 'c', 0x01, 3}),
         testing_support::bytesOf("abcabca")},
        {"a four-byte-offset copy", chunk({4, 0x04, 'a', 'b', 0x07, 2, 0, 0, 0}),
         testing_support::bytesOf("abab")},
        {"fewer bytes than declared", chunk({6, 0x10, 'h', 'e', 'l', 'l', 'o'}), Case::malformed},
        {"a trailing partial copy", chunk({5, 0x10, 'h', 'e', 'l', 'l', 'o', 0x01}), Case::malformed},
        {"a trailing literal without its length byte", chunk({5, 0x10, 'h', 'e', 'l', 'l', 'o', 0xF0}),
         Case::malformed},
        {"a literal past the block", chunk({5, 0x10, 'h', 'e'}), Case::malformed},
        {"a literal past the declared length", chunk({2, 0x08, 'a', 'b', 'c'}), Case::malformed},
        {"a copy with offset 0", chunk({5, 0x00, 'a', 0x02, 0, 0}), Case::malformed},
        {"a copy from before the start", chunk({5, 0x00, 'a', 0x0E, 2, 0}), Case::malformed},
        {"a copy past the declared length", chunk({3, 0x00, 'a', 0x0E, 1, 0}), Case::malformed},
        {"an overlong preamble", chunk({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}),
         Case::malformed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A row holding bytes must decode to them; a row holding a Case must throw that failure.
        if (const auto* bytes = std::get_if<Bytes>(&row.expected)) {
            EXPECT_EQ(IWorkArchive::decompress(row.iwa), *bytes);
        } else {
            EXPECT_EQ(failureOf([&] { IWorkArchive::decompress(row.iwa); }), std::get<Case>(row.expected));
        }
    }
}

TEST(Snappy, StreamLimitIs64MiB) {
    const Bytes full = chunk(runBlock(65'536));
    Bytes iwa;
    // 1,024 full blocks make exactly 67,108,864 bytes, the cap itself.
    for (int i = 0; i < 1024; ++i) put(iwa, full);
    EXPECT_EQ(IWorkArchive::decompress(iwa).size(), 67'108'864u);
    // One more byte crosses the cap.
    put(iwa, chunk(runBlock(1)));
    EXPECT_EQ(failureOf([&] { IWorkArchive::decompress(iwa); }), Case::limitExceeded);
}

// Random bytes in which no 4-byte value occurs twice, except a copy of the first four planted at
// distance when one is given.
Bytes withoutRepeats(std::size_t n, std::size_t distance = 0) {
    // Tries seeds in turn until the bytes qualify, so the result is fixed for a given n and
    // distance.
    for (std::uint32_t seed = 1;; ++seed) {
        Bytes bytes = randomBytes(n, seed);
        if (distance > 0)
            std::copy_n(bytes.begin(), 4, bytes.begin() + static_cast<std::ptrdiff_t>(distance));
        std::unordered_set<std::uint32_t> seen;
        bool unique = true;
        for (std::size_t i = 0; i + 4 <= n && unique; ++i) {
            // Only the planted window may repeat; the windows overlapping it must still be unique.
            if (distance > 0 && i == distance) continue;
            std::uint32_t value = 0;
            std::memcpy(&value, bytes.data() + i, 4);
            unique = seen.insert(value).second;
        }
        if (unique) return bytes;
    }
}

TEST(Snappy, CompressionCutsBlocksOf64KiB) {
    // With no repeat the body is one literal: 4 header bytes, a 3-byte preamble, a literal header
    // of 0xF4 with two length bytes, then the data.
    const Bytes exact = withoutRepeats(65'536);
    const Bytes compressed = IWorkArchive::compress(exact);
    EXPECT_EQ(compressed.size(), 4 + IWorkArchive::encodeVarint(65'536).size() + 3 + 65'536);
    EXPECT_EQ(DocumentZIP::readLittleEndian(1, 3, compressed), compressed.size() - 4) << "one chunk";

    // One byte past 64 KiB opens a second chunk and leaves the first unchanged.
    Bytes longer = exact;
    longer.push_back(0x5A);
    const Bytes two = IWorkArchive::compress(longer);
    // Header 00 03 00 00, preamble 1, literal tag 0x00, then the byte.
    const Bytes second{0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x5A};
    ASSERT_EQ(two.size(), compressed.size() + second.size());
    EXPECT_TRUE(std::equal(compressed.begin(), compressed.end(), two.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), two.end() - 7));
    EXPECT_EQ(IWorkArchive::decompress(two), longer);
    EXPECT_EQ(IWorkArchive::compress(Bytes()), Bytes());
}

// A 64 KiB block cannot hold a repeat 65,535 bytes back, so the rule is shown on longer blocks.
TEST(Snappy, CopiesReachBack65535BytesAtMost) {
    // Position 65,535 repeats the first four bytes, the farthest copy a two-byte offset allows.
    const Bytes near = withoutRepeats(65'540, 65'535);
    const Bytes nearBody = body(near);
    // Preamble 3, a literal header of 3 with 65,535 bytes, a copy of 3, then a final one-byte
    // literal with its tag.
    EXPECT_EQ(nearBody.size(), 3 + 3 + 65'535 + 3 + 1 + 1) << "a copy of 4 bytes from 65,535 back";
    // Tag 14 is a copy of 4 bytes; 0xFF 0xFF is offset 65,535.
    const Bytes copy{4 * 4 - 2, 0xFF, 0xFF};
    EXPECT_TRUE(std::search(nearBody.begin(), nearBody.end(), copy.begin(), copy.end()) != nearBody.end());
    std::string decoded;
    // libsnappy decodes it, since decompressBlock rejects blocks above 64 KiB.
    ASSERT_TRUE(
        snappy::Uncompress(reinterpret_cast<const char*>(nearBody.data()), nearBody.size(), &decoded));
    EXPECT_TRUE(Bytes(decoded.begin(), decoded.end()) == near);

    const Bytes far = withoutRepeats(65'541, 65'536);
    // At 65,536 back the repeat is out of reach. A length-minus-one of 65,540 needs three length
    // bytes, so the literal header takes 4.
    EXPECT_EQ(body(far).size(), 3 + 4 + 65'541) << "one literal, no copy";
}

TEST(Snappy, LiteralLengths) {
    const Bytes source = randomBytes(300, 3);
    const auto literal = [&](std::size_t n) {
        Bytes out;
        IWorkArchive::appendLiteral(source, 10, 10 + n, out);
        return out;
    };
    const auto head = [&](std::size_t n, std::size_t count) {
        const Bytes bytes = literal(n);
        EXPECT_EQ(bytes.size(), count + n);
        return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    };
    // Lengths 60 and 61 fall on either side of the inline limit; 256 and 257 fall on either side
    // of the one-to-two length byte boundary.
    EXPECT_EQ(literal(0), Bytes());
    EXPECT_EQ(head(1, 1), Bytes{0x00});
    EXPECT_EQ(head(60, 1), Bytes{59 * 4});
    EXPECT_EQ(head(61, 2), (Bytes{0xF0, 60}));
    EXPECT_EQ(head(256, 2), (Bytes{0xF0, 255}));
    EXPECT_EQ(head(257, 3), (Bytes{0xF4, 0x00, 0x01}));
    const Bytes tail = literal(257);
    // The payload follows its header unchanged.
    EXPECT_TRUE(std::equal(tail.begin() + 3, tail.end(), source.begin() + 10, source.begin() + 267));
}

// libsnappy reads every block we write, and we read every block it writes.
TEST(Snappy, AgreesWithLibsnappy) {
    std::vector<std::size_t> sizes;
    // Sizes 0 to 70 cover blocks too short to match and both sides of the 60-byte literal limit.
    // The list adds boundaries and random sizes up to 65,537.
    for (std::size_t n = 0; n <= 70; ++n) sizes.push_back(n);
    for (std::size_t n : {127, 128, 255, 256, 257, 1000, 4096, 32'768, 65'535, 65'536, 65'537})
        sizes.push_back(n);
    std::mt19937 random(17);
    for (int i = 0; i < 40; ++i) sizes.push_back(random() % 65'538);
    for (const std::size_t n : sizes) {
        for (const Bytes& input : {randomBytes(n, static_cast<std::uint32_t>(n)), wordBytes(n, 5)}) {
            SCOPED_TRACE(n);
            const Bytes ours = body(input);
            std::string theirs;
            ASSERT_TRUE(snappy::Uncompress(reinterpret_cast<const char*>(ours.data()), ours.size(), &theirs));
            EXPECT_TRUE(Bytes(theirs.begin(), theirs.end()) == input);

            // Blocks above 64 KiB are tested one way only, since our decoder refuses their
            // preamble.
            if (n > IWorkArchive::maximumBlockLength) continue;
            std::string written;
            snappy::Compress(reinterpret_cast<const char*>(input.data()), input.size(), &written);
            EXPECT_TRUE(IWorkArchive::decompressBlock(Bytes(written.begin(), written.end())) == input);
            // Also the full chunked round trip through compress and decompress.
            EXPECT_TRUE(IWorkArchive::decompress(IWorkArchive::compress(input)) == input);
        }
    }
}

TEST(Varint, Table) {
    // All 64 bits take ten bytes, the last holding only bit 63.
    const std::vector<std::pair<std::uint64_t, Bytes>> rows{
        {0, {0}},
        {1, {1}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {~0ull, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& [value, bytes] : rows) {
        EXPECT_EQ(IWorkArchive::encodeVarint(value), bytes);
        std::size_t cursor = 0;
        EXPECT_EQ(IWorkArchive::readVarint(bytes, cursor), value);
        EXPECT_EQ(cursor, bytes.size());
    }
    // Empty input, a dangling continuation byte, a tenth byte above 1, and eleven continuation
    // bytes.
    for (const Bytes& bad :
         {Bytes{}, Bytes{0x80}, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
          Bytes(11, 0x80)}) {
        std::size_t cursor = 0;
        EXPECT_EQ(failureOf([&] { IWorkArchive::readVarint(bad, cursor); }), Case::malformed);
    }
}

TEST(Snappy, TestsForCancellationPerChunkAndBlock) {
    const Bytes input = wordBytes(1000, 2);
    // Compressed before the stop is requested, so this call runs normally.
    const Bytes iwa = IWorkArchive::compress(input);
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    // Empty inputs return before any per-chunk or per-block test, so they succeed even when
    // stopped.
    EXPECT_EQ(IWorkArchive::compress(Bytes()), Bytes());
    EXPECT_EQ(IWorkArchive::decompress(Bytes()), Bytes());
    EXPECT_THROW(IWorkArchive::compress(input), platform::Cancelled);
    EXPECT_THROW(IWorkArchive::decompress(iwa), platform::Cancelled);
}

}  // namespace
}  // namespace zorvane
