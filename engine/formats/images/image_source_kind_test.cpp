/*
 * Tests the three sniffers on files written into a temporary directory. Table cases cover the AVIF
 * brand search and the animated-PNG decision, and real images made by the convert and cjxl tools
 * cover the image library check. Links, a FIFO, a folder and /dev/null cover the regular-file
 * rule. PNG inputs are built with PNGChunk::assemble. Large PNG cases are also compared with a
 * whole PNGChunk::parse, so the windowed walk and the parser must give the same answer. A missing
 * path must throw std::system_error rather than answer false.
 */
#include "engine/formats/images/image_source_kind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using testing_support::Bytes;
using testing_support::runCommand;
using testing_support::shellQuoted;
using testing_support::TempDir;
using testing_support::writeFile;

// Writes declaredSize as given, independent of the 16 + 4 × compatible bytes that follow, so cases
// can claim a box shorter or longer than the real one.
Bytes ftyp(std::uint32_t declaredSize, std::string_view major, std::vector<std::string_view> compatible) {
    const auto size = bigEndianUInt32Bytes(declaredSize);
    Bytes box(size.begin(), size.end());
    auto add = [&](std::string_view s) { box.insert(box.end(), s.begin(), s.end()); };
    add("ftyp");
    add(major);
    add("avif");  // the minor version field is not a brand
    for (auto brand : compatible) add(brand);
    return box;
}

TEST(IsAVIFImage, Table) {
    Bytes eleven = ftyp(20, "avif", {});
    // Cut one byte short of the 12 the sniffer needs.
    eleven.resize(11);
    Bytes straddling = ftyp(18, "heic", {"avif"});  // declared box ends inside the compatible brand
    // 13 compatible brands put the 14th entry beyond the 64 bytes that are read.
    std::vector<std::string_view> many(12, "mif1");
    many.push_back("miaf");
    many.push_back("avif");

    struct Case {
        const char* name;
        Bytes bytes;
        bool expected;
    };
    // A declared size of 24 stops the search before the avis at offset 24, while 28 reaches it.
    // Sizes 11 and 4000 fall outside the usable range, so the whole prefix is searched and the
    // avif at offset 20 is found.
    const std::vector<Case> cases{
        {"major avif", ftyp(16, "avif", {}), true},
        {"major avis", ftyp(16, "avis", {}), true},
        {"avis third compatible brand", ftyp(28, "mif1", {"miaf", "MA1B", "avis"}), true},
        {"brand beyond the declared box", ftyp(24, "mif1", {"miaf", "MA1B", "avis"}), false},
        {"declared size too small is ignored", ftyp(11, "mif1", {"miaf", "avif"}), true},
        {"declared size beyond the bytes read", ftyp(4000, "mif1", {"miaf", "avif"}), true},
        {"declared box ends mid-brand", straddling, false},
        {"only the minor version says avif", ftyp(16, "heic", {}), false},
        {"heic with heic brands", ftyp(24, "heic", {"mif1", "heic"}), false},
        {"beyond 64 bytes", ftyp(72, "mif1", many), false},
        {"11 bytes", eleven, false},
        {"not ftyp", Bytes{0, 0, 0, 16, 'm', 'o', 'o', 'v', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, false},
        {"empty", {}, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One path is overwritten for each case.
        writeFile(dir / "image", c.bytes);
        EXPECT_EQ(isAVIFImage(dir / "image"), c.expected);
    }
}

PNGChunk filledChunk(std::string type, std::size_t length = 0) {
    // Each data byte is the length modulo 256, so the 70000-byte text is filled with one repeated
    // value.
    return PNGChunk{std::move(type), Bytes(length, static_cast<std::uint8_t>(length))};
}

// What parsing the whole file answers once the first 64 KiB hold neither acTL nor IDAT.
bool parsedAnswer(const Bytes& bytes) {
    try {
        for (const auto& c : PNGChunk::parse(bytes)) {
            // Any acTL in the parsed list counts, and a PNGError counts as no animation, like the
            // sniffer's false for a refused stream.
            if (c.type == "acTL") return true;
        }
    } catch (const PNGError&) {
    }
    return false;
}

TEST(IsAnimatedPNGFile, Table) {
    const auto ihdr = filledChunk("IHDR", 13);
    const auto actl = filledChunk("acTL", 8);
    const auto idat = filledChunk("IDAT", 30);
    const auto iend = filledChunk("IEND");
    const auto text = filledChunk("tEXt", 70000);  // pushes what follows past the first 64 KiB
    // Dropping the last byte leaves the final IDAT one byte short of its declared length.
    Bytes truncatedTail = PNGChunk::assemble(std::vector{ihdr, text, actl, idat, filledChunk("IDAT", 100)});
    truncatedTail.resize(truncatedTail.size() - 1);
    Bytes notPNG = PNGChunk::assemble(std::vector{ihdr, actl, idat});
    // A changed first signature byte is enough to fail the signature test.
    notPNG[0] = 0;
    // IHDR, then 20,000 one-byte chunks of 13 bytes each, about 260,000 bytes, so the walk crosses
    // many window ends. Each assembled piece has its 8-byte signature cut before it is appended.
    Bytes denseSmallChunks = PNGChunk::assemble(std::vector{ihdr});
    for (int i = 0; i < 20000; ++i) {
        const auto c = PNGChunk::assemble(std::vector{filledChunk("zzZz", 1)});
        denseSmallChunks.insert(denseSmallChunks.end(), c.begin() + 8, c.end());
    }
    // acTL, IDAT and IEND come last, far past the first 64 KiB.
    for (const auto& c : {actl, idat, iend}) {
        const auto bytes = PNGChunk::assemble(std::vector{c});
        denseSmallChunks.insert(denseSmallChunks.end(), bytes.begin() + 8, bytes.end());
    }

    struct Case {
        const char* name;
        Bytes bytes;
        bool expected;
    };
    // Inside the prefix the first of acTL or IDAT decides, even in a broken stream. Past it the
    // whole-stream rules apply: IDAT before acTL is true, an acTL after IEND is not, and a missing
    // IEND is allowed.
    const std::vector<Case> cases{
        {"acTL before IDAT", PNGChunk::assemble(std::vector{ihdr, actl, idat, iend}), true},
        {"IDAT before acTL", PNGChunk::assemble(std::vector{ihdr, idat, actl, iend}), false},
        {"still", PNGChunk::assemble(std::vector{ihdr, idat, iend}), false},
        // The header walk needs neither IHDR first nor an intact stream.
        {"acTL first", PNGChunk::assemble(std::vector{actl, ihdr, idat}), true},
        {"text then acTL, past 64 KiB", PNGChunk::assemble(std::vector{ihdr, text, actl, idat, iend}), true},
        {"text then IDAT then acTL, past 64 KiB",
         PNGChunk::assemble(std::vector{ihdr, text, idat, actl, iend}), true},
        {"past 64 KiB, still", PNGChunk::assemble(std::vector{ihdr, text, idat, iend}), false},
        {"past 64 KiB, acTL after IEND", PNGChunk::assemble(std::vector{ihdr, text, idat, iend, actl}),
         false},
        {"past 64 KiB, no IDAT", PNGChunk::assemble(std::vector{ihdr, text, actl, iend}), false},
        {"past 64 KiB, first chunk not IHDR", PNGChunk::assemble(std::vector{text, ihdr, actl, idat, iend}),
         false},
        {"past 64 KiB, truncated chunk after the acTL", truncatedTail, false},
        {"past 64 KiB, no IEND", PNGChunk::assemble(std::vector{ihdr, text, actl, idat}), true},
        {"small chunks past 64 KiB", denseSmallChunks, true},
        {"short walk, no IDAT", PNGChunk::assemble(std::vector{ihdr, iend}), false},
        {"signature only", PNGChunk::assemble(std::vector<PNGChunk>{}), false},
        {"not a PNG", notPNG, false},
        {"empty", {}, false},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "image.png", c.bytes);
        EXPECT_EQ(isAnimatedPNGFile(dir / "image.png"), c.expected);
        // Cases over 64 KiB that begin with the PNG signature byte must also match the whole
        // parse.
        if (c.bytes.size() > 65536 && c.bytes[0] == 0x89) {
            EXPECT_EQ(isAnimatedPNGFile(dir / "image.png"), parsedAnswer(c.bytes))
                << "differs from a whole parse";
        }
    }
}

// The convert and cjxl tools must be on the path. Every image derives from one generated 40x30
// picture.
TEST(ImageIOSourceKind, TheImageLibraryConfirmsWhatASignatureSuggests) {
    TempDir dir;
    const auto photo = shellQuoted(dir / "photo.png");
    ASSERT_TRUE(runCommand("convert -size 40x30 plasma:fractal -seed 5 -type TrueColor " + photo));
    ASSERT_TRUE(runCommand("convert " + photo + " " + shellQuoted(dir / "photo.bmp")));
    ASSERT_TRUE(runCommand("convert " + photo + " " + shellQuoted(dir / "photo.ico")));
    ASSERT_TRUE(runCommand("convert " + photo + " " + shellQuoted(dir / "photo.psd")));
    ASSERT_TRUE(runCommand("convert " + photo + " " + shellQuoted(dir / "photo.tif")));
    ASSERT_TRUE(runCommand("cjxl -q 100 " + photo + " " + shellQuoted(dir / "photo.jxl")));
    ASSERT_TRUE(testing_support::makeLinearDNG(dir / "photo.dng", 40, 30));
    // The name never counts: a Photoshop document called .jpg is psd.
    std::filesystem::copy_file(dir / "photo.psd", dir / "document.jpg");
    // It has the bitmap signature, so the library is asked, and the library does not report a
    // bitmap.
    writeFile(dir / "letter.bmp", std::string_view("BM is how this letter starts, and it is no bitmap"));
    // A raw signature with no image after it is not enough to be raw.
    writeFile(dir / "fuji", std::string_view("FUJIFILMCCD-RAW"));
    writeFile(dir / "empty", "");

    // photo.tif shares its opening bytes with the raw signatures, but its library type is not
    // camera raw, so the answer is none. photo.png starts with none of the listed signatures.
    const std::vector<std::pair<const char*, std::optional<ImageSourceKind>>> cases{
        {"photo.bmp", ImageSourceKind::bmp},
        {"photo.ico", ImageSourceKind::ico},
        {"photo.psd", ImageSourceKind::psd},
        {"document.jpg", ImageSourceKind::psd},
        {"photo.jxl", ImageSourceKind::jpegXL},
        {"photo.dng", ImageSourceKind::raw},
        {"photo.tif", std::nullopt},
        {"photo.png", std::nullopt},
        {"letter.bmp", std::nullopt},
        {"fuji", std::nullopt},
        {"empty", std::nullopt},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(imageIOSourceKind(dir / name), kind);
    }
    // A missing path is an open failure, not a non-regular file, so it throws.
    EXPECT_THROW(imageIOSourceKind(dir / "missing"), std::system_error);
}

TEST(ImageSourceSniffers, OpenOnlyRegularFiles) {
    TempDir dir;
    writeFile(dir / "a.png",
              PNGChunk::assemble(std::vector{filledChunk("IHDR", 13), filledChunk("acTL", 8), filledChunk("IDAT", 1)}));
    writeFile(dir / "a.avif", ftyp(16, "avif", {}));
    std::filesystem::create_symlink(dir / "a.png", dir / "link.png");
    std::filesystem::create_symlink(dir / "a.avif", dir / "link.avif");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder");

    EXPECT_TRUE(isAnimatedPNGFile(dir / "a.png"));
    EXPECT_TRUE(isAVIFImage(dir / "a.avif"));
    // Links are refused even though their targets pass when named directly, and /dev/null is
    // refused as a device.
    for (const auto& path : {dir / "link.png", dir / "link.avif", dir / "pipe", dir / "folder",
                             std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(isAnimatedPNGFile(path));
        EXPECT_FALSE(isAVIFImage(path));
        EXPECT_EQ(imageIOSourceKind(path), std::nullopt);
    }
    EXPECT_THROW(isAnimatedPNGFile(dir / "missing"), std::system_error);
    EXPECT_THROW(isAVIFImage(dir / "missing"), std::system_error);
}

}  // namespace
}  // namespace zorvane
