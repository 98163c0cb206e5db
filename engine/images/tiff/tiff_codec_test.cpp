/*
 * Exercises TIFFCodec against real files built by ImageMagick, libtiff tools, exiftool, optionally
 * vips, and small python3 scripts that write TIFF bytes directly. The helpers build fixtures in a
 * TempDir and return an empty path when a tool fails, and each test asserts on that before going
 * on. The tests cover standard and maximum rewrites, the survival of Exif and GPS directories, and
 * declining variants that cannot be stored losslessly without leaving anything behind. They also
 * cover broken sources, tampered results, and the one-sided rules of propertiesMatch.
 */
#include "engine/images/tiff/tiff_codec.h"

#include <gtest/gtest.h>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/core/image_size_reader.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/image/image_source.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using platform::image::FrameProperties;
using platform::image::TIFFField;

// An 8 × 8 grey TIFF written field by field by python3: extra IFD0 entries and an Exif directory
// given as (tag, type, count, value bytes) lists.
const char* const handWrittenTIFF = R"PY(
import struct, sys, json
extra, exif = json.loads(sys.argv[2]), json.loads(sys.argv[3])
pixels = bytes(range(64))
def entry(tag, typ, count, value):
    return [tag, typ, count, bytes(value)]
ifd0 = [entry(256, 3, 1, struct.pack('<H', 8)), entry(257, 3, 1, struct.pack('<H', 8)),
        entry(258, 3, 1, struct.pack('<H', 8)), entry(259, 3, 1, struct.pack('<H', 1)),
        entry(262, 3, 1, struct.pack('<H', 1)), entry(273, 4, 1, b'\0' * 4),
        entry(277, 3, 1, struct.pack('<H', 1)), entry(278, 3, 1, struct.pack('<H', 8)),
        entry(279, 4, 1, struct.pack('<I', 64))] + [entry(*e) for e in extra]
if exif:
    ifd0.append(entry(34665, 4, 1, b'\0' * 4))
ifd0.sort(key=lambda e: e[0])
out = bytearray(b'II*\0' + struct.pack('<I', 8))
def directory(entries):
    at = len(out)
    table = bytearray(struct.pack('<H', len(entries)))
    values = bytearray()
    base = at + 2 + 12 * len(entries) + 4
    fixups = {}
    for tag, typ, count, value in entries:
        table += struct.pack('<HHI', tag, typ, count)
        if len(value) <= 4:
            fixups[tag] = len(table)
            table += value.ljust(4, b'\0')
        else:
            table += struct.pack('<I', base + len(values))
            values += value + (b'\0' if len(value) % 2 else b'')
    table += b'\0' * 4
    out.extend(table + values)
    return at, fixups
exifAt = None
if exif:
    exifAt, _ = directory(sorted([entry(*e) for e in exif], key=lambda e: e[0]))
at, fixups = directory(ifd0)
struct.pack_into('<I', out, 4, at)
struct.pack_into('<I', out, at + fixups[273], len(out))
if exif:
    struct.pack_into('<I', out, at + fixups[34665], exifAt)
out += pixels
open(sys.argv[1], 'wb').write(out)
)PY";

// An 8 × 8 uncompressed YCbCr TIFF without any YCbCr tags (so subsampled 2 × 2 by default).
const char* const ycbcrTIFF = R"PY(
import struct, sys
data = bytearray()
for by in range(0, 8, 2):
    for bx in range(0, 8, 2):
        data += bytes([40 + bx * 20, 45 + bx * 20, 50 + by * 20, 55 + by * 20, 100 + bx * 5, 150 - by * 5])
entries = [(256, 3, 1, 8), (257, 3, 1, 8), (258, 3, 3, 8), (259, 3, 1, 1), (262, 3, 1, 6),
           (273, 4, 1, 128), (277, 3, 1, 3), (278, 3, 1, 8), (279, 4, 1, len(data))]
out = bytearray(b'II*\0' + struct.pack('<I', 14) + struct.pack('<HHH', 8, 8, 8))
out += struct.pack('<H', len(entries))
for tag, typ, count, value in entries:
    packed = struct.pack('<I', value) if typ == 4 else struct.pack('<HH', value, 0)
    out += struct.pack('<HHI', tag, typ, count) + packed
out += b'\0' * 4
out += data
open(sys.argv[1], 'wb').write(out)
)PY";

// Runs the handWrittenTIFF script with extra and exif as JSON texts, where each item is [tag,
// type, count, value bytes]. A non-empty Exif list also adds an Exif pointer entry to IFD0. The
// script stores a value of up to four bytes inline and any longer one after the table, padded to
// an even length.
fs::path writeByHand(const fs::path& folder, const std::string& name, const std::string& extra,
                     const std::string& exif) {
    const auto script = folder / "tiff.py";
    writeFile(script, std::string_view(handWrittenTIFF));
    const auto path = folder / name;
    // The JSON lists are passed inside single quotes so the shell hands each one over as a single
    // argument, which means they must not contain a single quote themselves.
    const bool written = runCommand("python3 " + shellQuoted(script) + " " + shellQuoted(path) + " '" +
                                    extra + "' '" + exif + "'");
    // An empty path means python3 or the script failed, and callers assert on it.
    return written ? path : fs::path{};
}

// Two pages of different sizes, LZW, with Exif and GPS entries.
fs::path multiPageLZW(const fs::path& folder) {
    const auto a = folder / "a.tif";
    const auto b = folder / "b.tif";
    const auto pages = folder / "pages.tif";
    // Any failing step, a missing tool included, returns an empty path. tiffcp -c lzw joins both
    // pictures as two LZW pages, and exiftool then adds a Make, tag 36867 and a GPS latitude,
    // which gives the file the Exif and GPS directories the later test checks.
    if (!runCommand("convert -size 300x200 gradient:red-blue -swirl 90 " + shellQuoted(a)) ||
        !runCommand("convert -seed 3 -size 160x90 plasma:fractal -depth 8 " + shellQuoted(b)) ||
        !runCommand("tiffcp -c lzw " + shellQuoted(a) + " " + shellQuoted(b) + " " + shellQuoted(pages)) ||
        !runCommand("exiftool -q -overwrite_original -Make=Maker -DateTimeOriginal='2020:01:02 03:04:05' "
                    "-GPSLatitude=48.1 -GPSLatitudeRef=N " +
                    shellQuoted(pages))) {
        return {};
    }
    return pages;
}

// Returns the folder's file names sorted, so a test can assert that only the destination remains
// and no candidate or temporary file is left.
std::vector<std::string> folderContents(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

CodecOutput encode(const fs::path& source, const fs::path& destination, CompressionEffort effort,
                   CompressionLevel level = CompressionLevel::optimal) {
    // Goes through the public encode with the level's metadata policy. The TIFF codec ignores both
    // level and policy, so only the effort changes its work.
    return TIFFCodec().encode(source, destination, level, MetadataPolicy::forLevel(level), effort);
}

TEST(TIFFCodec, RewritesEveryPageAndKeepsTheSmallest) {
    TempDir dir;
    const auto source = multiPageLZW(dir.path());
    ASSERT_FALSE(source.empty());
    const auto out = dir / "out";
    fs::create_directory(out);

    // Standard effort: one LZW rewrite straight into the destination, the same at every level.
    std::optional<Bytes> standard;
    // Every level must give byte-identical output, each compared with the bytes of the level
    // before. The file is removed first so each run writes afresh and the listing holds only it.
    for (const auto level : CompressionLevel::allCases) {
        fs::remove(out / "photo.tif");
        EXPECT_EQ(encode(source, out / "photo.tif", CompressionEffort::standard, level),
                  CodecOutput::wrote(std::nullopt, true));
        EXPECT_EQ(folderContents(out), std::vector<std::string>{"photo.tif"});
        const Bytes bytes = readFile(out / "photo.tif");
        if (standard) {
            EXPECT_EQ(bytes, *standard);
        }
        standard = bytes;
    }
    // tiffcmp exits non-zero when pages differ, so this confirms the rewrite kept both pages'
    // pixels.
    EXPECT_TRUE(runCommand("tiffcmp " + shellQuoted(source) + " " + shellQuoted(out / "photo.tif")));

    // Maximum effort: LZW and Deflate side by side, the smaller moved into place, the other gone.
    auto image = platform::image::ImageSource::createWithFile(source, {});
    // The Deflate rewrite is made directly, outside out, only to learn its size. Maximum effort
    // must keep whichever of it and the LZW file is smaller.
    TIFFCodec::encodeTIFF(*image, dir / "deflate.tif", 8);
    const auto smallest =
        std::min(standard->size(), static_cast<std::size_t>(fs::file_size(dir / "deflate.tif")));
    // The names include 5.tif, a name the decline test checks is never left behind, and a
    // 250-character name (246 n's plus .tif). Each must still end as that one file with the
    // smaller size.
    for (const std::string& name :
         {std::string("photo.tif"), std::string("5.tif"), std::string(250 - 4, 'n') + ".tif"}) {
        fs::remove_all(out);
        fs::create_directory(out);
        EXPECT_EQ(encode(source, out / name, CompressionEffort::maximum),
                  CodecOutput::wrote(std::nullopt, true))
            << name;
        EXPECT_EQ(folderContents(out), std::vector<std::string>{name});
        EXPECT_EQ(fs::file_size(out / name), smallest);
    }
}

// The Exif and GPS sub-directories and the Make entry (tag 271) of the first page must come out
// equal after a standard LZW rewrite.
TEST(TIFFCodec, ExifAndGPSSurvive) {
    TempDir dir;
    const auto source = multiPageLZW(dir.path());
    ASSERT_EQ(encode(source, dir / "out.tif", CompressionEffort::standard),
              CodecOutput::wrote(std::nullopt, true));
    auto before = platform::image::ImageSource::createWithFile(source, {});
    auto after = platform::image::ImageSource::createWithFile(dir / "out.tif", {});
    const auto a = before->properties(0)->tiff;
    const auto b = after->properties(0)->tiff;
    // Asserted before comparing, so a source lacking Exif or GPS cannot make the equality checks
    // pass with two empty values.
    ASSERT_TRUE(a && b && a->exif && a->gps);
    EXPECT_EQ(b->exif, a->exif);
    EXPECT_EQ(b->gps, a->gps);
    EXPECT_EQ(b->tags.at(271), a->tags.at(271));
}

// Each source here holds something the codec must not rewrite. Every effort has to decline it as
// an unsupported TIFF variant, leaving neither the destination nor a candidate file.
TEST(TIFFCodec, VariantsItCannotRewriteAreDeclinedWithNothingWritten) {
    TempDir dir;
    const auto base = dir / "base.tif";
    ASSERT_TRUE(runCommand("convert -size 40x30 gradient:red-blue " + shellQuoted(base)));
    const auto printer = dir / "printer.tif";
    fs::copy_file(base, printer);
    // tiffset adds tag 337 to a copy of the otherwise acceptable base file.
    ASSERT_TRUE(runCommand("tiffset -s 337 printer " + shellQuoted(printer)));
    const auto big = dir / "big.tif";
    // tiffcp -8 writes the same picture as a BigTIFF.
    ASSERT_TRUE(runCommand("tiffcp -8 " + shellQuoted(base) + " " + shellQuoted(big)));
    // Adds a private tag to IFD0 carrying three bytes of undefined type.
    const auto privateTag = writeByHand(dir.path(), "private.tif", "[[65000, 7, 3, [1, 2, 3]]]", "[]");
    // Builds an Exif directory holding tag 37500 with opaque bytes next to tag 36867. A file with
    // only tag 41990 in its Exif, built below, is accepted, so the decline comes from that entry.
    const auto makerNote =
        writeByHand(dir.path(), "maker.tif", "[]",
                    "[[36867, 2, 20, [50, 48, 50, 48, 58, 48, 49, 58, 48, 50, 32, 48, 51, 58, 48, "
                    "52, 58, 48, 53, 0]], [37500, 7, 12, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]]]");
    const auto plainExif = writeByHand(dir.path(), "exif.tif", "[]", "[[41990, 3, 1, [1, 0]]]");
    ASSERT_FALSE(privateTag.empty() || makerNote.empty() || plainExif.empty());
    // JPEG-compressed YCbCr pages decode (so the file is readable), but no lossless rewrite can
    // store them as they are.
    std::vector<fs::path> sources{
        printer, big, privateTag, makerNote, dir / "jpeg.tif", dir / "jpeg-grey.tif"};
    const auto eightBit = dir / "eight.tif";
    ASSERT_TRUE(runCommand("convert " + shellQuoted(base) + " -depth 8 " + shellQuoted(eightBit)));
    // -r 16 sets the strip height of the JPEG-compressed copy to 16 rows.
    ASSERT_TRUE(runCommand("tiffcp -c jpeg -r 16 " + shellQuoted(eightBit) + " " + shellQuoted(sources[4])));
    ASSERT_TRUE(runCommand("convert " + shellQuoted(eightBit) + " -colorspace gray -compress jpeg " +
                           shellQuoted(sources[5])));
    // vips is optional, so its JPEG-compressed TIFF is tested only where the tool is installed.
    if (runCommand("command -v vips >/dev/null")) {
        sources.push_back(dir / "vips.tif");
        ASSERT_TRUE(runCommand("vips tiffsave " + shellQuoted(eightBit) + " " + shellQuoted(sources.back()) +
                               " --compression jpeg"));
    }
    // Indices from 4 on are the JPEG files. Each must still read as 40 × 30, so its decline
    // concerns the variant and not an unreadable input.
    for (std::size_t i = 4; i < sources.size(); ++i)
        EXPECT_EQ(ImageIOInspector().inspect(sources[i]), (PixelSize{40, 30})) << sources[i].filename();
    // The YCbCr file must still read as 8 × 8 and then be declined like the others.
    writeFile(dir / "ycbcr.py", std::string_view(ycbcrTIFF));
    sources.push_back(dir / "ycbcr.tif");
    ASSERT_TRUE(runCommand("python3 " + shellQuoted(dir / "ycbcr.py") + " " + shellQuoted(sources.back())));
    EXPECT_EQ(ImageIOInspector().inspect(sources.back()), (PixelSize{8, 8}));

    for (const auto& source : sources) {
        for (const auto effort : CompressionEffort::allCases) {
            const auto out = dir / "out.tif";
            EXPECT_EQ(encode(source, out, effort),
                      CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::tiff)))
                << source.filename();
            EXPECT_FALSE(fs::exists(out));
            // Candidate files named after their compression codes must not linger in the
            // destination's folder.
            EXPECT_FALSE(fs::exists(dir / "5.tif") || fs::exists(dir / "8.tif"));
        }
    }
    // The same hand-written file with a plain Exif directory is rewritten.
    EXPECT_EQ(encode(plainExif, dir / "out.tif", CompressionEffort::maximum),
              CodecOutput::wrote(std::nullopt, true));
}

TEST(TIFFCodec, BrokenSourcesAndResults) {
    TempDir dir;
    // A directory chain that loops: malformed, read as unreadable.
    Bytes loop{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0};
    writeFile(dir / "loop.tif", loop);
    try {
        encode(dir / "loop.tif", dir / "out.tif", CompressionEffort::standard);
        ADD_FAILURE() << "no failure";
    } catch (const ImageIOEncoder::Failure& failure) {
        EXPECT_EQ(failure.value, ImageIOEncoder::Failure::sourceUnreadable);
    }

    const auto source = dir / "photo.tif";
    // -density 72 gives the source a known resolution for a tampered result to differ from.
    ASSERT_TRUE(runCommand("convert -size 64x48 gradient:red-blue -density 72 " + shellQuoted(source)));
    ASSERT_EQ(encode(source, dir / "good.tif", CompressionEffort::standard),
              CodecOutput::wrote(std::nullopt, true));
    EXPECT_NO_THROW(TIFFCodec::verifyResult(source, dir / "good.tif", 1));
    // good.tif holds a single page, so expecting two must throw.
    EXPECT_THROW(TIFFCodec::verifyResult(source, dir / "good.tif", 2), CompressionError);
    // Each change sets one entry in a copy of the good result: tag 270 becomes other, tag 282
    // becomes 300. The properties then no longer equal the source's, and verification must throw
    // resultUnreadable even though no sample changed.
    for (const std::string change : {"-s 270 other", "-s 282 300"}) {
        const auto changed = dir / "changed.tif";
        fs::copy_file(dir / "good.tif", changed, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(runCommand("tiffset " + change + " " + shellQuoted(changed)));
        try {
            TIFFCodec::verifyResult(source, changed, 1);
            ADD_FAILURE() << change;
        } catch (const CompressionError& error) {
            EXPECT_EQ(error.kind(), CompressionError::Case::resultUnreadable) << change;
        }
    }
}

// a has a width of 10 and one entry, tag 270. with(tag, field) returns a copy of a with that entry
// added or replaced.
TEST(TIFFCodec, PropertiesMatch) {
    FrameProperties a;
    a.pixelWidth = 10;
    a.tiff.emplace();
    a.tiff->tags[270] = TIFFField{2, 2, {'a', 0}};
    const auto with = [&](std::uint16_t tag, TIFFField field) {
        FrameProperties b = a;
        b.tiff->tags[tag] = std::move(field);
        return b;
    };
    EXPECT_TRUE(TIFFCodec::propertiesMatch(a, a));
    // b may add tag 274 or 296 only with the default value the header allows. Any other value
    // fails, and so does changing an entry a already has.
    EXPECT_TRUE(TIFFCodec::propertiesMatch(a, with(274, TIFFField{3, 1, {0, 1}})));
    EXPECT_FALSE(TIFFCodec::propertiesMatch(a, with(274, TIFFField{3, 1, {0, 3}})));
    EXPECT_TRUE(TIFFCodec::propertiesMatch(a, with(296, TIFFField{3, 1, {0, 2}})));
    EXPECT_FALSE(TIFFCodec::propertiesMatch(a, with(296, TIFFField{3, 1, {0, 3}})));
    EXPECT_FALSE(TIFFCodec::propertiesMatch(a, with(270, TIFFField{2, 2, {'b', 0}})));
    // The check is one-sided: an entry that a lacks but b has is allowed only for the listed
    // defaults, while b lacking one of a's entries fails.
    EXPECT_FALSE(TIFFCodec::propertiesMatch(with(305, TIFFField{2, 2, {'s', 0}}), a));
    FrameProperties oriented = a;
    oriented.orientation = 1;
    // An orientation of 1 on b alone passes, but 6 does not.
    EXPECT_TRUE(TIFFCodec::propertiesMatch(a, oriented));
    oriented.orientation = 6;
    EXPECT_FALSE(TIFFCodec::propertiesMatch(a, oriented));
    FrameProperties gps = a;
    gps.tiff->gps = platform::image::TIFFDictionary{{2, TIFFField{5, 3, Bytes(24, 1)}}};
    // A GPS directory present on only one side fails in both directions.
    EXPECT_FALSE(TIFFCodec::propertiesMatch(gps, a));
    EXPECT_FALSE(TIFFCodec::propertiesMatch(a, gps));
}

}  // namespace
}  // namespace zorvane
