/*
 * Tests the ISO box toolkit against hand-built byte strings and files. A ReadMovie fixture writes
 * each byte string to a fresh file in a temporary directory and reports which Failure case
 * readMovie throws. The other tests feed payloads straight to parseAtoms, findAtom, findAtomPath,
 * readMediaHeader and readBigEndianInteger. Boxes come from box, which uses Atom::encoded, and
 * from largeBox for the 64-bit size form. Sparse files, made by resizing past the written bytes,
 * let size limits and multi-gigabyte media boxes be tested without writing their contents.
 */
#include "engine/formats/video-containers/iso_base_media.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_test_tools.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using ISOBaseMedia::Atom;
using ISOBaseMedia::Failure;
using testing_support::concatenated;
using testing_support::TempDir;
using testing_tools::isoFailureOf;

using testing_tools::box;

// The same box with its size in the 64-bit field.
Bytes largeBox(const std::string& type, const Bytes& payload = {}) {
    // A size field of 1 marks the 64-bit form. The real size, including the 16-byte header,
    // follows the type.
    Bytes bytes{0, 0, 0, 1};
    bytes.insert(bytes.end(), type.begin(), type.end());
    const std::uint64_t size = payload.size() + 16;
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(size >> shift));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// Exceptions of other types pass through to the caller. The false result covers a call that throws
// nothing.
bool isWebMMalformed(const std::function<void()>& body) {
    try {
        body();
    } catch (const WebMFailure& failure) {
        return failure.kind() == WebMFailure::Case::malformed;
    }
    return false;
}

class ReadMovie : public ::testing::Test {
protected:
    fs::path file(const Bytes& bytes) {
        // The counter gives each call its own path, so cases within one test never overwrite each
        // other's files.
        const fs::path path = dir / ("file-" + std::to_string(++count) + ".mp4");
        testing_support::writeFile(path, bytes);
        return path;
    }
    Failure::Case failureFor(const Bytes& bytes) {
        const auto path = file(bytes);
        return isoFailureOf([&] { ISOBaseMedia::readMovie(path); });
    }

    TempDir dir;
    int count = 0;
};

TEST_F(ReadMovie, FindsTheOneMovieAmongTheTopLevelBoxes) {
    const Bytes moov = box("moov", concatenated({box("mvhd", Bytes(100, 1)), box("trak", Bytes(20, 2))}));
    const Bytes bytes =
        concatenated({box("ftyp", Bytes(16, 'i')), box("mdat", Bytes(1000, 0xAA)), moov, box("free")});
    const auto movie = ISOBaseMedia::readMovie(file(bytes));
    // The ftyp box takes 8 + 16 = 24 bytes and the mdat 8 + 1000 = 1008, so the movie starts at
    // 1032.
    EXPECT_EQ(movie.offset, 24u + 1008u);
    EXPECT_EQ(movie.length, moov.size());
    EXPECT_EQ(movie.fileLength, bytes.size());
    EXPECT_EQ(movie.atom.type, "moov");
    // The bytes match because box writes the same 32-bit form that encoded writes.
    EXPECT_EQ(movie.atom.encoded(), moov);
}

TEST_F(ReadMovie, EdgeCases) {
    const Bytes small = box("moov", Bytes(8, 0));
    struct Case {
        const char* name;
        Bytes bytes;
        Failure::Case expected;
    };
    // Traced through readMovie: the empty file never enters the loop, and 1 or 7 bytes read fewer
    // than 8. The second small movie meets the movie already found. A 64-bit size of 8 is under
    // 16, and the cut 64-bit form reads only 10 bytes. Size 7 is under 8, size 9 finds only 8
    // bytes left, and 5 stray bytes read fewer than 8.
    const std::vector<Case> cases{
        {"empty file", {}, Failure::Case::missingMovie},
        {"1 byte", Bytes(1, 0), Failure::Case::malformed},
        {"7 bytes", Bytes(7, 0), Failure::Case::malformed},
        {"no movie", box("ftyp", Bytes(8, 'i')), Failure::Case::missingMovie},
        {"two small movies", concatenated({small, box("mdat"), small}), Failure::Case::metadataTooLarge},
        {"64-bit size of 8",
         concatenated({box("ftyp"), Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0, 0, 0, 8}}),
         Failure::Case::malformed},
        {"64-bit size without its field", concatenated({small, Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0}}),
         Failure::Case::malformed},
        {"size below the header", concatenated({small, Bytes{0, 0, 0, 7, 'f', 'r', 'e', 'e'}}),
         Failure::Case::malformed},
        {"size past the end", concatenated({small, Bytes{0, 0, 0, 9, 'f', 'r', 'e', 'e'}}),
         Failure::Case::malformed},
        {"stray bytes after the last box", concatenated({small, Bytes(5, 0)}), Failure::Case::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureFor(c.bytes), c.expected);
    }
}

TEST_F(ReadMovie, TakesAMovieOfExactlyTheLimitAndRefusesOneByteMore) {
    // A movie header declaring length bytes, its payload the sparse zeros that follow.
    const auto movieOf = [&](std::uint64_t length) {
        // Writes an 8-byte ftyp and a moov header declaring length. Resizing to 8 + length pads
        // with zeros, so the movie ends exactly at the file's end.
        const auto path =
            file(concatenated({box("ftyp"), Bytes{static_cast<std::uint8_t>(length >> 24),
                                                  static_cast<std::uint8_t>(length >> 16),
                                                  static_cast<std::uint8_t>(length >> 8),
                                                  static_cast<std::uint8_t>(length), 'm', 'o', 'o', 'v'}}));
        fs::resize_file(path, 8 + length);
        return path;
    };
    const auto movie = ISOBaseMedia::readMovie(movieOf(ISOBaseMedia::maximumMovieLength));
    EXPECT_EQ(movie.length, ISOBaseMedia::maximumMovieLength);
    EXPECT_EQ(movie.atom.payload.size(), ISOBaseMedia::maximumMovieLength - 8);
    // One byte over the limit is refused by the limit check before any payload is allocated.
    const auto over = movieOf(ISOBaseMedia::maximumMovieLength + 1);
    EXPECT_EQ(isoFailureOf([&] { ISOBaseMedia::readMovie(over); }), Failure::Case::metadataTooLarge);
}

TEST_F(ReadMovie, ASizeOfZeroRunsToTheEndOfTheFile) {
    Bytes open = box("moov", Bytes(12, 3));
    // Zeroing the size field's low byte turns the size of 20 into 0, the run-to-end form.
    open[3] = 0;
    const auto movie = ISOBaseMedia::readMovie(file(concatenated({box("ftyp"), open})));
    // The 28-byte file minus the 8-byte ftyp leaves 20.
    EXPECT_EQ(movie.length, 20u);
    EXPECT_EQ(movie.atom.payload, Bytes(12, 3));

    Bytes openMdat = box("mdat", Bytes(30, 0));
    openMdat[3] = 0;
    // An open mdat after the movie is walked past, and the movie stays at offset 0.
    EXPECT_EQ(ISOBaseMedia::readMovie(file(concatenated({box("moov"), openMdat}))).offset, 0u);
}

TEST_F(ReadMovie, SkipsMediaDataItNeverReads) {
    // A sparse 3 GB media box with a 64-bit size, then the movie.
    const fs::path path = file(concatenated(
        {box("ftyp"), Bytes{0, 0, 0, 1, 'm', 'd', 'a', 't', 0, 0, 0, 0, 0xB2, 0xD0, 0x5E, 0x00}}));
    const std::uint64_t mdatEnd = 8 + 3'000'000'000ull;
    // Resizing makes the media box sparse, so its gigabytes are declared without being written.
    fs::resize_file(path, mdatEnd);
    const Bytes moov = largeBox("moov", Bytes(40, 7));
    {
        // Appending places the 64-bit moov right after the sparse region.
        std::FILE* f = std::fopen(path.c_str(), "ab");
        ASSERT_TRUE(f);
        std::fwrite(moov.data(), 1, moov.size(), f);
        std::fclose(f);
    }
    const auto movie = ISOBaseMedia::readMovie(path);
    EXPECT_EQ(movie.offset, mdatEnd);
    // 40 payload bytes plus a 16-byte header make 56.
    EXPECT_EQ(movie.length, 56u);
    // Written back in the 8-byte form: 8 bytes shorter.
    EXPECT_EQ(movie.atom.encoded().size(), 48u);
}

TEST_F(ReadMovie, StopsForACancelledTaskAndRefusesWhatIsNoRegularFile) {
    const auto path = file(box("moov"));
    {
        std::stop_source task;
        // The stop is requested before the call, so the cancellation check at the first box
        // throws.
        task.request_stop();
        platform::StopTokenScope scope(task.get_token());
        EXPECT_THROW(ISOBaseMedia::readMovie(path), platform::Cancelled);
    }
    // A missing path and a directory both fail when the file is opened.
    EXPECT_ANY_THROW(ISOBaseMedia::readMovie(dir / "missing.mp4"));
    EXPECT_ANY_THROW(ISOBaseMedia::readMovie(dir.path()));
}

TEST_F(ReadMovie, FindsTheMovieOfRealFilesBeforeAndAfterTheMediaData) {
    for (const bool faststart : {false, true}) {
        SCOPED_TRACE(faststart ? "movie first" : "movie last");
        const fs::path path = dir / (faststart ? "first.mp4" : "last.mp4");
        // Encodes a clip with the listed arguments. The faststart flag places the movie before the
        // media data.
        ASSERT_TRUE(testing_support::makeClip(
            path, std::string("-c:v libx264 -pix_fmt yuv420p") + (faststart ? " -movflags +faststart" : "")));
        const auto movie = ISOBaseMedia::readMovie(path);
        const Bytes bytes = testing_support::readFile(path);
        ASSERT_LE(movie.offset + movie.length, bytes.size());
        // The encoded movie matches the file's bytes only while the encoder writes the movie with
        // a 32-bit size.
        EXPECT_EQ(movie.atom.encoded(),
                  Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(movie.offset),
                        bytes.begin() + static_cast<std::ptrdiff_t>(movie.offset + movie.length)));
        EXPECT_EQ(movie.fileLength, bytes.size());
        if (faststart) {
            EXPECT_LT(movie.offset, bytes.size() / 2);
        } else {
            // Without faststart the movie is the file's last box.
            EXPECT_EQ(movie.offset + movie.length, bytes.size());
        }
        // findAtom needs exactly one trak, so this path also requires the clip to hold a single
        // track.
        const auto trak = ISOBaseMedia::findAtomPath(movie.atom, {"trak", "mdia", "mdhd"});
        EXPECT_EQ(ISOBaseMedia::readMediaHeader(trak.payload).timescale, 10240u);
    }
}

TEST(ParseAtoms, SplitsAPayloadExactly) {
    // An empty payload yields no boxes rather than a failure.
    EXPECT_TRUE(ISOBaseMedia::parseAtoms({}).empty());
    const auto atoms =
        ISOBaseMedia::parseAtoms(concatenated({box("free", Bytes{1, 2}), largeBox("skip", Bytes{3})}));
    ASSERT_EQ(atoms.size(), 2u);
    EXPECT_EQ(atoms[0], (Atom{"free", {1, 2}}));
    EXPECT_EQ(atoms[1], (Atom{"skip", {3}}));
    // Re-encoded: the 64-bit form becomes 8 bytes shorter.
    EXPECT_EQ(atoms[1].encoded(), box("skip", Bytes{3}));

    Bytes open = box("mdat", Bytes(5, 9));
    open[3] = 0;
    // The open box takes the rest of the payload: its 5 bytes come back, and encoding writes a
    // real size.
    const auto last = ISOBaseMedia::parseAtoms(concatenated({box("free"), open}));
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].payload, Bytes(5, 9));
    EXPECT_EQ(last[1].encoded(), box("mdat", Bytes(5, 9)));
}

TEST(ParseAtoms, RefusesWhatDoesNotFit) {
    // Byte 8 is the most significant byte of the 64-bit size, so 0x80 there trips the top-bit
    // check.
    Bytes hugeLarge = largeBox("free");
    hugeLarge[8] = 0x80;
    Bytes eightLarge = largeBox("free");
    // A 64-bit size of 8 does not cover its own 16-byte header.
    eightLarge[15] = 8;
    Bytes shortLarge = largeBox("free");
    // 15 bytes are one short of the 64-bit header.
    shortLarge.resize(15);
    // Each case meets one check in parseAtoms: fewer than 8 bytes left, a size under the header,
    // or a size past what remains.
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"1 byte", Bytes(1, 0)},
        {"7 bytes", Bytes(7, 0)},
        {"a box and 1 stray byte", concatenated({box("free"), Bytes(1, 0)})},
        {"a box and 7 stray bytes", concatenated({box("free"), Bytes(7, 0)})},
        {"64-bit size with its top bit", hugeLarge},
        {"64-bit size of 8", eightLarge},
        {"64-bit size cut short", shortLarge},
        {"size 4", Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}},
        {"size past the end", Bytes{0, 0, 0, 9, 'f', 'r', 'e', 'e'}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isoFailureOf([&] { ISOBaseMedia::parseAtoms(bytes); }), Failure::Case::malformed);
    }
}

TEST(ParseAtoms, TakesAHundredThousandBoxesAndNoMore) {
    Bytes many;
    for (std::size_t i = 0; i < ISOBaseMedia::maximumAtomCount; ++i) {
        many.insert(many.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    }
    // 100,000 boxes of 8 bytes are accepted. The count check runs before each box, so the next one
    // added is the first refused.
    EXPECT_EQ(ISOBaseMedia::parseAtoms(many).size(), ISOBaseMedia::maximumAtomCount);
    many.insert(many.end(), {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    EXPECT_EQ(isoFailureOf([&] { ISOBaseMedia::parseAtoms(many); }), Failure::Case::malformed);
}

TEST(FindAtom, WantsExactlyOne) {
    const std::vector<Atom> atoms{{"stsd", {1}}, {"stts", {2}}, {"stsd", {3}}};
    // Two stsd boxes, no stco box, and an empty list all fail the same way.
    EXPECT_TRUE(isWebMMalformed([&] { ISOBaseMedia::findAtom(atoms, "stsd"); }));
    EXPECT_TRUE(isWebMMalformed([&] { ISOBaseMedia::findAtom(atoms, "stco"); }));
    EXPECT_TRUE(isWebMMalformed([&] { ISOBaseMedia::findAtom({}, "stsd"); }));
    EXPECT_EQ(ISOBaseMedia::findAtom(atoms, "stts").payload, Bytes{2});

    const Atom moov{"moov", concatenated({box("trak", box("mdia", box("mdhd", Bytes{4})))})};
    // With no types, the walk returns a copy of the atom itself.
    EXPECT_EQ(ISOBaseMedia::findAtomPath(moov, {}), moov);
    EXPECT_EQ(ISOBaseMedia::findAtomPath(moov, {"trak", "mdia", "mdhd"}).payload, Bytes{4});
    // The trak holds only an mdia, so a search for minf inside it fails.
    EXPECT_TRUE(isWebMMalformed([&] { ISOBaseMedia::findAtomPath(moov, {"trak", "minf"}); }));
    EXPECT_EQ(isoFailureOf([&] {
                  // A 2-byte payload cannot hold a header, so splitting fails with the ISO kind
                  // rather than the WebM one.
                  ISOBaseMedia::findAtomPath(Atom{"moov", {1, 2}}, {"trak"});
              }),
              Failure::Case::malformed);

    const std::vector<Atom> tables{{"stco", {}}, {"stsz", {}}, {"co64", {1}}, {"stco", {2}}};
    const auto offsets = ISOBaseMedia::chunkOffsetAtoms(tables);
    // stsz is dropped, and the other three keep their original order.
    EXPECT_EQ(offsets, (std::vector<Atom>{{"stco", {}}, {"co64", {1}}, {"stco", {2}}}));
}

TEST(ReadBigEndianInteger, ReadsOnlyWhatIsThere) {
    const Bytes bytes{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(readBigEndianInteger(bytes, 1, 8), 0x0203040506070809u);
    EXPECT_EQ(readBigEndianInteger(bytes, 0, 1), 1u);
    EXPECT_EQ(readBigEndianInteger(bytes, 5, 4), 0x06070809u);
    // Each pair breaks one rule. Widths 0 and 9 fall outside 1 to 8, and offset -1 is negative. 6
    // + 4 runs past 9 bytes, and offset 9 leaves no byte for width 1. Offset 10 starts past the
    // end, and INT64_MAX is caught without overflowing.
    for (const auto& [offset, width] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 0}, {0, 9}, {-1, 4}, {6, 4}, {9, 1}, {10, 1}, {INT64_MAX, 8}}) {
        EXPECT_TRUE(isWebMMalformed([&] { readBigEndianInteger(bytes, offset, width); }))
            << offset << "," << width;
    }
    // The first byte out is the most significant.
    EXPECT_EQ(encodeBigEndianUInt32(0x6D6F6F76), (std::array<std::uint8_t, 4>{'m', 'o', 'o', 'v'}));
}

TEST(ReadMediaHeader, ReadsVersionsZeroAndOne) {
    Bytes v0(20, 0);
    // In version 0, byte 15 is the last byte of the time scale and byte 19 the last byte of the
    // duration.
    v0[15] = 0x1E, v0[19] = 0x64;  // timescale 30, duration 100
    const auto header0 = ISOBaseMedia::readMediaHeader(v0);
    EXPECT_EQ(header0.timescale, 30u);
    EXPECT_EQ(header0.duration, 100u);

    Bytes v1(32, 0);
    v1[0] = 1;
    // In version 1, the time scale ends at byte 23 and the 8-byte duration fills bytes 24 to 31.
    v1[23] = 0x18;  // timescale 24
    v1[27] = 0x01;  // duration 2^32 + 2
    v1[31] = 0x02;
    const auto header1 = ISOBaseMedia::readMediaHeader(v1);
    EXPECT_EQ(header1.timescale, 24u);
    EXPECT_EQ(header1.duration, 0x100000002u);

    Bytes v2 = v1;
    v2[0] = 2;
    Bytes zeroScale = v0;
    zeroScale[15] = 0;
    Bytes shortV1 = v1;
    shortV1.pop_back();
    // The empty payload and version 2 fail the version check. The zero scale fails after reading,
    // and a 31-byte version-1 payload cannot hold the 8-byte duration.
    for (const auto& payload : {Bytes{}, v2, zeroScale, shortV1}) {
        EXPECT_TRUE(isWebMMalformed([&] { ISOBaseMedia::readMediaHeader(payload); }));
    }
}

}  // namespace
}  // namespace zorvane
