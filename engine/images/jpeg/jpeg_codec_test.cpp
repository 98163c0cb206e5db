/*
 * Tests JPEGCodec through its encode entry point. It checks which road is chosen from the
 * estimated quality against the level's target, which metadata each level keeps, and that a
 * re-encoded file takes the lossless road next time. It also checks the declines for trailing data
 * and refused Exif, that MPF-listed images and gain-map signalling are carried, that chroma
 * sampling is kept, that only hard tries the trellis, and that optimizeJPEGLosslessly refuses what
 * it cannot read. Sources are built in a temporary directory with photoJPEG, replacingHeader and
 * mpfFile. Results are checked with cjpeg, djpeg and exiftool, which must be installed.
 */
#include "engine/images/jpeg/jpeg_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <sstream>
#include <string>

#include "engine/images/core/image_io_encoder.h"
#include "engine/images/jpeg/jpeg_following_images.h"
#include "engine/images/jpeg/jpeg_metadata.h"
#include "engine/images/jpeg/jpeg_quality.h"
#include "engine/images/jpeg/jpeg_test_files.h"
#include "platform/image/image_properties.h"

namespace zorvane {
namespace {

using namespace testing_support;
using namespace jpeg_testing;
namespace fs = std::filesystem;

// bytes is empty when the codec left no file at the destination, as on a decline.
struct Encoded {
    CodecOutput output;
    Bytes bytes;
};

// The output is removed before the run, so a file left by an earlier case can never be read back
// as this one's. The codec runs with the level's own MetadataPolicy.
Encoded encode(const fs::path& folder, const Bytes& source, CompressionLevel level,
               const std::string& name = "in") {
    const auto in = folder / (name + ".jpg");
    const auto out = folder / (name + "-out.jpg");
    fs::remove(out);
    writeFile(in, source);
    const JPEGCodec codec;
    const CodecOutput output = codec.encode(in, out, level, MetadataPolicy::forLevel(level));
    return {output, fs::exists(out) ? readFile(out) : Bytes{}};
}

// Both roads report no quality, so pixelsUntouched is what tells the lossless road from the lossy
// one.
bool lossless(const CodecOutput& output) {
    return output.written() && output.written()->pixelsUntouched && !output.written()->quality;
}

TEST(JPEGCodec, TheEstimatePicksTheRoad) {
    TempDir dir;
    const Bytes q75 = photoJPEG(dir.path(), 75);
    const Bytes q77 = photoJPEG(dir.path(), 77);
    const Bytes q100 = photoJPEG(dir.path(), 100);
    struct Case {
        const Bytes* source;
        CompressionLevel level;
        bool losslessRoad;
    };
    // With an estimate of 75, light (target 85) and optimal (75) pass the test estimate ≤ target +
    // 1 and stay lossless. Hard (60) fails it, since 75 > 61. At optimal, 77 > 76 sends the file
    // to the lossy road, and 100 is re-encoded at every level.
    const std::vector<Case> cases{
        {&q75, CompressionLevel::light, true},   {&q75, CompressionLevel::optimal, true},
        {&q75, CompressionLevel::hard, false},   {&q77, CompressionLevel::optimal, false},
        {&q100, CompressionLevel::light, false}, {&q100, CompressionLevel::optimal, false},
        {&q100, CompressionLevel::hard, false},
    };
    for (const auto& c : cases) {
        const auto estimate = estimateJPEGQuality(*c.source);
        const Encoded run = encode(dir.path(), *c.source, c.level);
        // Dereferencing the estimate here assumes each of these sources has one.
        ASSERT_TRUE(run.output.written()) << *estimate << " " << c.level.rawValue();
        EXPECT_EQ(lossless(run.output), c.losslessRoad) << *estimate << " " << c.level.rawValue();
        EXPECT_FALSE(run.output.written()->quality);
        if (c.losslessRoad) {
            // The pass never makes the file larger than what went in.
            EXPECT_LE(run.bytes.size(), c.source->size());
            // The lossless road leaves the quantisation, and so the estimate, unchanged; the lossy
            // road lands exactly on the level's target.
            EXPECT_EQ(estimateJPEGQuality(run.bytes), estimate);
        } else {
            EXPECT_EQ(estimateJPEGQuality(run.bytes), JPEGCodec::targetQuality(c.level));
        }
    }
}

TEST(JPEGCodec, WithoutAnEstimateTheLossyRoadIsTaken) {
    TempDir dir;
    const Bytes q75 = photoJPEG(dir.path(), 75);
    // A table after the scan: no estimate, and nothing the decoder can read.
    const std::array<std::uint8_t, 2> startOfScan{0xFF, 0xDA};
    const auto scan = std::search(q75.begin(), q75.end(), startOfScan.begin(), startOfScan.end());
    ASSERT_NE(scan, q75.end());
    Bytes noTable{0xFF, 0xD8};
    // SOI followed by everything from the first SOS on, so every header segment before the scan is
    // gone.
    noTable.insert(noTable.end(), scan, q75.end());
    EXPECT_FALSE(estimateJPEGQuality(noTable));
    try {
        encode(dir.path(), noTable, CompressionLevel::light);
        ADD_FAILURE() << "no failure";
    } catch (const ImageIOEncoder::Failure& failure) {
        // With no estimate the codec takes the lossy road, where the encoder cannot read the
        // source and throws; the failure reaches encode's caller rather than becoming a decline.
        EXPECT_EQ(failure.value, ImageIOEncoder::Failure::sourceUnreadable);
    }
}

TEST(JPEGCodec, MetadataAtOptimalAndPixelsKept) {
    TempDir dir;
    const Bytes photo = photoJPEG(dir.path(), 75);
    Bytes jfif{'J', 'F', 'I', 'F', 0, 1, 1, 1, 0, 72, 0, 72, 1, 1, 9, 9, 9};
    // One of each kind of header segment: JFIF, Exif with GPS, XMP, Photoshop, an ICC profile and
    // a comment. At quality 75 and optimal this takes the lossless road.
    const Bytes source = replacingHeader(
        photo, {segment(0xE0, jfif), segment(0xE1, exifWithGPS()),
                segment(0xE1, withPrefix(std::string("http://ns.adobe.com/xap/1.0/\0", 29), bytesOf("<x/>"))),
                segment(0xED, withPrefix("Photoshop 3.0", Bytes(20, 1))),
                segment(0xE2, withPrefix(std::string("ICC_PROFILE\0\1\1", 14), Bytes(200, 7))),
                segment(0xFE, bytesOf("a comment"))});
    const Encoded run = encode(dir.path(), source, CompressionLevel::optimal);
    ASSERT_TRUE(lossless(run.output));
    std::vector<int> markers;
    for (const auto& [marker, payload] : headerSegments(run.bytes)) {
        // Collects the APPn markers and the comment marker, in file order.
        if (marker >= 0xE0 || marker == 0xFE) markers.push_back(marker);
        if (marker == 0xE0) {
            // The JFIF segment, counted with its two length bytes, is 16 bytes.
            EXPECT_EQ(payload.size() + 2, 16u);
        }
        if (marker == 0xE1) {
            EXPECT_EQ(ifd0Tags(payload), std::vector<int>{0x010F});
        }
        if (marker == 0xE2) {
            EXPECT_EQ(payload, withPrefix(std::string("ICC_PROFILE\0\1\1", 14), Bytes(200, 7)));
        }
    }
    // At optimal only JFIF, the trimmed Exif and the ICC profile remain, in that order; XMP,
    // Photoshop and the comment are dropped.
    EXPECT_EQ(markers, (std::vector<int>{0xE0, 0xE1, 0xE2}));
    writeFile(dir / "result.jpg", run.bytes);
    writeFile(dir / "source.jpg", source);
    const Bytes decoded = djpegPixels(dir / "source.jpg");
    ASSERT_FALSE(decoded.empty());
    // Trimming metadata must not change a single decoded pixel.
    EXPECT_EQ(djpegPixels(dir / "result.jpg"), decoded);
}

TEST(JPEGCodec, AReEncodedFileTakesTheLosslessRoadNextTime) {
    TempDir dir;
    const Bytes photo = photoJPEG(dir.path(), 95);
    for (const CompressionLevel level : CompressionLevel::allCases) {
        const Encoded first = encode(dir.path(), photo, level, "first");
        ASSERT_TRUE(first.output.written());
        EXPECT_FALSE(first.output.written()->pixelsUntouched);
        // Quality 95 is above every target + 1, so each level re-encodes, landing on its target.
        EXPECT_EQ(estimateJPEGQuality(first.bytes), JPEGCodec::targetQuality(level));
        const Encoded second = encode(dir.path(), first.bytes, level, "second");
        // The second run's estimate equals the target, which passes ≤ target + 1, so the lossless
        // road is taken and the pixels match the first output.
        EXPECT_TRUE(lossless(second.output));
        writeFile(dir / "a.jpg", first.bytes);
        writeFile(dir / "b.jpg", second.bytes);
        EXPECT_EQ(djpegPixels(dir / "a.jpg"), djpegPixels(dir / "b.jpg"));
    }
}

TEST(JPEGCodec, DataAfterTheFirstImageThatNoIndexListsIsDeclinedWithNothingWritten) {
    TempDir dir;
    const Bytes photo = photoJPEG(dir.path(), 90);
    // An MPF index in APP2 that lists nothing, before a gain map appended after the first image.
    Bytes mpf = bytesOf(std::string("MPF\0MM\0\x2a\0\0\0\x08", 12));
    mpf.resize(64, 0);
    // A second JPEG appended behind an index that lists nothing, and separately a video-like tail;
    // both must be declined.
    const Bytes gainMap =
        concatenated({replacingHeader(photo, {segment(0xE2, mpf)}), photoJPEG(dir.path(), 50)});
    const Bytes trailing = concatenated({photo, bytesOf("ftypmp42 appended video")});
    for (const Bytes* source : {&gainMap, &trailing}) {
        for (const CompressionLevel level : CompressionLevel::allCases) {
            const Encoded run = encode(dir.path(), *source, level);
            EXPECT_EQ(run.output,
                      CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::jpeg)));
            // in-out.jpg is where encode() with its default name writes; no level may leave a file
            // there.
            EXPECT_FALSE(fs::exists(dir / "in-out.jpg"));
        }
    }
}

// A camera's photo with a gain map behind an MPF index: at every level and on both roads the first
// image is re-encoded and the gain map follows it byte for byte, where the rewritten index says;
// exiftool reads the index and finds the gain map there.
TEST(JPEGCodec, CarriesTheImagesAnMPFIndexLists) {
    TempDir dir;
    const Bytes gainMap = photoJPEG(dir.path(), 40, "-grayscale");
    struct Case {
        int quality;
        bool littleEndian;
        std::size_t gap;
    };
    // Quality 95 takes the lossy road at every level. Quality 70 stays lossless at light and
    // optimal (70 ≤ 86, 70 ≤ 76) but goes lossy at hard (70 > 61). The second case also writes the
    // index little-endian with gap 8.
    for (const Case c : {Case{95, false, 0}, Case{70, true, 8}}) {
        const Bytes source = mpfFile(photoJPEG(dir.path(), c.quality), {gainMap}, c.littleEndian, c.gap);
        for (const CompressionLevel level : CompressionLevel::allCases) {
            SCOPED_TRACE(std::to_string(c.quality) + " " + std::string(level.rawValue()));
            const Encoded run = encode(dir.path(), source, level);
            ASSERT_TRUE(run.output.written());
            // Re-encoding or trimming the first image must shrink the whole file even with the
            // gain map carried unchanged.
            EXPECT_LT(run.bytes.size(), source.size());
            EXPECT_TRUE(jpegFollowingImagesMatch(source, run.bytes));
            const auto out = dir / "in-out.jpg";
            EXPECT_FALSE(djpegPixels(out).empty());
            const auto listed = commandOutput("exiftool -s -MPF:all " + shellQuoted(out));
            ASSERT_TRUE(listed);
            // Two images, the primary and the gain map, with the gain map's length written
            // exactly.
            EXPECT_NE(listed->find("NumberOfImages                  : 2"), std::string::npos) << *listed;
            EXPECT_NE(listed->find("MPImageLength                   : " + std::to_string(gainMap.size())),
                      std::string::npos)
                << *listed;
            const auto extracted = commandOutput("exiftool -b -MPImage2 " + shellQuoted(out));
            ASSERT_TRUE(extracted);
            // MPImage2, the gain map, extracts from where the rewritten index points, byte for
            // byte.
            EXPECT_EQ(bytesOf(*extracted), gainMap);
        }
    }
}

// ---- Photos whose gain map makes them HDR, made by hand as phones write them: an Ultra HDR photo
// (the primary's XMP with hdrgm:Version and a container directory giving the gain map's length,
// the gain map with its own hdrgm XMP) and an ISO 21496-1 photo (a version segment in the primary,
// the gain map's metadata in its own), each behind an MPF index.

// The tags exiftool reads from a file's XMP and MPF index, in order, as (name, value).
std::vector<std::pair<std::string, std::string>> exiftoolTags(const fs::path& file) {
    std::vector<std::pair<std::string, std::string>> tags;
    // -a keeps duplicate tags, so a directory's repeated items all appear; -s prints short names
    // padded with spaces.
    const auto listed = commandOutput("exiftool -a -s -XMP:all -MPF:all " + shellQuoted(file));
    if (!listed) return tags;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
        // Lines without the " : " separator are skipped.
        const auto colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        // The name is the text up to its first space, because -s pads names to a column.
        const auto name = line.substr(0, line.find(' '));
        tags.emplace_back(name, line.substr(colon + 3));
    }
    return tags;
}

// All values of the named tag, in the order exiftool listed them; empty when absent.
std::vector<std::string> valuesOf(const std::vector<std::pair<std::string, std::string>>& tags,
                                  const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [tag, value] : tags)
        if (tag == name) values.push_back(value);
    return values;
}

// At every level and on both roads the primary is re-encoded, the gain map follows byte for byte,
// and what points a viewer to it comes along: exiftool reads hdrgm:Version, a directory whose
// lengths are the real lengths of the images the MPF index lists, the ISO version segment, and the
// gain map where the index says. Other XMP goes as the level's policy says.
TEST(JPEGCodec, APhotoWhoseGainMapIsCarriedStaysHDR) {
    TempDir dir;
    const Bytes plainMap = photoJPEG(dir.path(), 40, "-grayscale");
    const std::string isoMetadata =
        isoGainMapURN + std::string("\0\0\0\0\x01\x02\x03\x04gain map metadata", 29);
    const Bytes ultraMap = replacingHeader(
        plainMap, {xmpSegment("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                              "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                              "rdf:about='' xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/' "
                              "hdrgm:Version='1.0' hdrgm:GainMapMax='2.5' hdrgm:HDRCapacityMax='2.5'/>"
                              "</rdf:RDF></x:xmpmeta>"),
                   segment(0xE2, bytesOf(isoMetadata))});
    const Bytes isoMap = replacingHeader(plainMap, {segment(0xE2, bytesOf(isoMetadata))});
    // The gain map's length goes into both directories, so ultraMap must be complete before these
    // strings are built.
    const std::string length = std::to_string(ultraMap.size());
    // As Android writes it, with other XMP beside.
    const std::string ultraHDR =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
        "<rdf:Description rdf:about='' xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/' "
        "xmlns:Container='http://ns.google.com/photos/1.0/container/' "
        "xmlns:Item='http://ns.google.com/photos/1.0/container/item/' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/' hdrgm:Version='1.0'>"
        "<dc:creator><rdf:Seq><rdf:li>A. Photographer</rdf:li></rdf:Seq></dc:creator><Container:Directory>"
        "<rdf:Seq><rdf:li rdf:parseType='Resource'><Container:Item Item:Semantic='Primary' "
        "Item:Mime='image/jpeg'/></rdf:li><rdf:li rdf:parseType='Resource'><Container:Item "
        "Item:Semantic='GainMap' Item:Mime='image/jpeg' Item:Length='" +
        length + "'/></rdf:li></rdf:Seq></Container:Directory></rdf:Description></rdf:RDF></x:xmpmeta>";
    // Other prefixes, properties as elements, and the primary's length too (wrong in the source).
    const std::string elements =
        "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:g='http://ns.adobe.com/hdr-gain-map/1.0/' "
        "xmlns:C='http://ns.google.com/photos/1.0/container/' "
        "xmlns:I='http://ns.google.com/photos/1.0/container/item/' "
        "xmlns:dc='http://purl.org/dc/elements/1.1/'>"
        "<g:Version>1.0</g:Version><dc:rights>Mine</dc:rights><C:Directory><rdf:Seq>"
        "<rdf:li rdf:parseType='Resource'><C:Item rdf:parseType='Resource'><I:Semantic>Primary</I:Semantic>"
        "<I:Mime>image/jpeg</I:Mime><I:Length>7</I:Length></C:Item></rdf:li><rdf:li rdf:parseType='Resource'>"
        "<C:Item rdf:parseType='Resource'><I:Semantic>GainMap</I:Semantic><I:Mime>image/jpeg</I:Mime>"
        "<I:Length>" +
        length +
        "</I:Length></C:Item></rdf:li></rdf:Seq></C:Directory></rdf:Description></rdf:RDF>"
        "</x:xmpmeta><?xpacket end='w'?>";
    // The ISO version segment is the URN followed by four zero bytes; it goes into the primary.
    const Bytes isoVersion = bytesOf(isoGainMapURN + std::string(4, '\0'));
    // xmp means the primary carries hdrgm XMP; primaryLength means its directory lists a length
    // for the primary too; iso means it carries the version segment; otherTag is the tag of the
    // non-gain-map XMP, kept only at light.
    struct Style {
        const char* name;
        std::vector<Bytes> primarySegments;
        const Bytes* gainMap;
        bool xmp;
        bool primaryLength;
        bool iso;
        const char* otherTag;
    };
    const std::vector<Style> styles{
        {"Ultra HDR", {xmpSegment(ultraHDR)}, &ultraMap, true, false, false, "Creator"},
        {"Ultra HDR as elements, and ISO 21496-1",
         {xmpSegment(elements), segment(0xE2, isoVersion)},
         &ultraMap,
         true,
         true,
         true,
         "Rights"},
        {"ISO 21496-1", {segment(0xE2, isoVersion)}, &isoMap, false, false, true, nullptr},
    };
    for (const auto& style : styles) {
        // 95 takes the lossy road at every level, 75 the lossless one at light and optimal.
        for (const int quality : {95, 75}) {
            const Bytes source = mpfFile(
                replacingHeader(photoJPEG(dir.path(), quality), style.primarySegments), {*style.gainMap});
            for (const CompressionLevel level : CompressionLevel::allCases) {
                // 75 at hard takes the lossy road (75 > 61), which quality 95 already covers, so
                // 75 is run only where it stays lossless.
                if (quality == 75 && level == CompressionLevel::hard) continue;
                SCOPED_TRACE(std::string(style.name) + " at quality " + std::to_string(quality) + ", " +
                             std::string(level.rawValue()));
                const Encoded run = encode(dir.path(), source, level);
                ASSERT_TRUE(run.output.written());
                EXPECT_EQ(lossless(run.output), quality == 75 && level != CompressionLevel::hard);
                const auto out = dir / "in-out.jpg";
                EXPECT_FALSE(djpegPixels(out).empty());
                const auto tags = exiftoolTags(out);
                const auto imageLengths = valuesOf(tags, "MPImageLength");
                ASSERT_EQ(imageLengths.size(), 2u);
                EXPECT_EQ(imageLengths[1], std::to_string(style.gainMap->size()));
                // The gain map is the last bytes of the file, so the primary's length plus the
                // map's must equal the whole.
                EXPECT_EQ(std::stoul(imageLengths[0]) + style.gainMap->size(), run.bytes.size());
                if (style.xmp) {
                    EXPECT_EQ(valuesOf(tags, "Version"), std::vector<std::string>{"1.0"});
                    const auto directoryLengths = valuesOf(tags, "DirectoryItemLength");
                    EXPECT_EQ(directoryLengths,
                              style.primaryLength ? imageLengths : std::vector<std::string>{imageLengths[1]});
                    EXPECT_EQ(valuesOf(tags, "DirectoryItemSemantic"),
                              (std::vector<std::string>{"Primary", "GainMap"}));
                    EXPECT_EQ(valuesOf(tags, style.otherTag).size(),
                              level == CompressionLevel::light ? 1u : 0u);
                } else {
                    EXPECT_TRUE(valuesOf(tags, "Version").empty());
                }
                // The version segment, once, as it was.
                const auto segments = commandOutput("exiftool -v3 " + shellQuoted(out));
                ASSERT_TRUE(segments);
                // exiftool lists an APP2 of exactly the version segment's size only in the ISO
                // styles.
                EXPECT_EQ(segments->find("JPEG APP2 (" + std::to_string(isoVersion.size()) + " bytes)") !=
                              std::string::npos,
                          style.iso);
                int versions = 0;
                for (const auto& [marker, payload] : headerSegments(run.bytes))
                    versions += marker == 0xE2 && payload == isoVersion;
                EXPECT_EQ(versions, style.iso ? 1 : 0);
                const auto extracted = commandOutput("exiftool -b -MPImage2 " + shellQuoted(out));
                ASSERT_TRUE(extracted);
                EXPECT_EQ(bytesOf(*extracted), *style.gainMap);
            }
        }
    }
}

// The sampling factors of each component in the frame header.
std::vector<int> samplingOf(const Bytes& jpeg) {
    for (const auto& [marker, payload] : headerSegments(jpeg)) {
        if ((marker < 0xC0 || marker > 0xC2) || payload.size() < 6) continue;
        std::vector<int> factors;
        for (std::size_t c = 0; c < payload[5] && 6 + 3 * c + 1 < payload.size(); ++c)
            factors.push_back(payload[6 + 3 * c + 1]);
        return factors;
    }
    return {};
}

TEST(JPEGCodec, TheLossyRoadKeepsTheSourcesChromaSampling) {
    TempDir dir;
    struct Case {
        std::string options;
        std::vector<int> sampling;  // 0xHV per component
    };
    // cjpeg's default gives 2×2 luma sampling; quality 100 forces the lossy road at every level.
    for (const Case& c : std::vector<Case>{{"-sample 1x1", {0x11, 0x11, 0x11}},
                                           {"-sample 2x1", {0x21, 0x11, 0x11}},
                                           {"", {0x22, 0x11, 0x11}}}) {
        const Bytes source = photoJPEG(dir.path(), 100, c.options);
        ASSERT_EQ(samplingOf(source), c.sampling) << c.options;
        for (const CompressionLevel level : CompressionLevel::allCases) {
            const Encoded run = encode(dir.path(), source, level);
            ASSERT_TRUE(run.output.written()) << c.options;
            EXPECT_FALSE(lossless(run.output));
            EXPECT_EQ(samplingOf(run.bytes), c.sampling) << c.options << " " << level.rawValue();
        }
    }
}

// A smooth light field with faint sensor-like grain, as a camera's JPEG at quality 92.
Bytes grainyPhotoJPEG(const fs::path& folder) {
    // A corner of a 12 MP frame: the light changes little from one block to the next.
    constexpr int width = 640, height = 480;
    // A binary PPM header: width, height and maximum sample value.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // A fixed seed, so the picture, and therefore the size comparison, is the same on every run.
    std::uint32_t state = 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double u = x / 4000.0, v = y / 3000.0;
            const double light = 0.5 + 0.35 * std::sin(6 * u + 2 * v) * std::cos(4 * v);
            for (const double tint : {0.9 + 0.1 * u, 0.8, 0.6 + 0.3 * v}) {
                // The linear congruential step; bits 16 and up, taken modulo 9 and shifted by 4,
                // give grain from −4 to +4 per sample.
                state = state * 1664525u + 1013904223u;
                const double value = 255 * light * tint + static_cast<int>((state >> 16) % 9) - 4;
                ppm.push_back(static_cast<char>(std::clamp(value, 0.0, 255.0)));
            }
        }
    }
    writeFile(folder / "grain.ppm", Bytes(ppm.begin(), ppm.end()));
    // An empty result signals that cjpeg failed; the test asserts against it.
    if (!runCommand("cjpeg -quality 92 -sample 1x1 -outfile " + shellQuoted(folder / "grain.jpg") + " " +
                    shellQuoted(folder / "grain.ppm"))) {
        return {};
    }
    return readFile(folder / "grain.jpg");
}

// Light and optimal write the plain encoding after the lossless pass; hard also tries the trellis,
// which wins on this grainy picture.
TEST(JPEGCodec, OnlyHardTriesTheTrellis) {
    TempDir dir;
    const Bytes source = grainyPhotoJPEG(dir.path());
    ASSERT_FALSE(source.empty());
    writeFile(dir / "source.jpg", source);
    for (const CompressionLevel level : CompressionLevel::allCases) {
        const MetadataPolicy metadata = MetadataPolicy::forLevel(level);
        // Encodes without the trellis trial, as light and optimal do, so it can be compared with
        // the codec's output.
        ImageIOEncoder::encode(dir / "source.jpg", dir / "plain.jpg", platform::image::types::jpeg,
                               ImageIOEncoder::imageIOQuality(JPEGCodec::targetQuality(level)), false,
                               metadata.keepOrientation, metadata.keepCaptureInfo, metadata.keepLocation,
                               metadata.keepAncillary, 0);
        Bytes plain = readFile(dir / "plain.jpg");
        // The lossless pass is kept only when smaller, as the lossy road keeps it.
        if (auto optimized = optimizeJPEGLosslessly(plain); optimized && optimized->size() < plain.size())
            plain = std::move(*optimized);
        const Encoded run = encode(dir.path(), source, level);
        ASSERT_TRUE(run.output.written()) << level.rawValue();
        if (level == CompressionLevel::hard) {
            // Only hard may differ, and the trellis must beat the plain encoding on this grain.
            EXPECT_LT(run.bytes.size(), plain.size());
        } else {
            EXPECT_EQ(run.bytes, plain) << level.rawValue();
        }
    }
}

TEST(JPEGCodec, TheLossyRoadCarriesIPTCAndExtendedXMPWhereTheLevelKeepsThem) {
    TempDir dir;
    const Bytes photo = photoJPEG(dir.path(), 100);
    // 32 characters, the length of an extended-XMP GUID.
    const std::string guid(32, 'A');
    const Bytes xmp = withPrefix(
        std::string("http://ns.adobe.com/xap/1.0/\0", 29),
        bytesOf("<x:xmpmeta><xmpNote:HasExtendedXMP>" + guid + "</xmpNote:HasExtendedXMP></x:xmpmeta>"));
    // A 90 KB extension in two segments: the GUID, the full length and each part's offset.
    const std::uint32_t full = 90'000;
    std::vector<Bytes> extension;
    // Offsets 0 and 60 000 give parts of 60 000 and 30 000 bytes, filled with 'a' and then 'b' so
    // the two parts differ.
    for (std::uint32_t offset = 0; offset < full; offset += 60'000) {
        const std::uint32_t part = std::min<std::uint32_t>(60'000, full - offset);
        Bytes payload = withPrefix(std::string("http://ns.adobe.com/xmp/extension/\0", 35), bytesOf(guid));
        const Bytes lengths = concatenated({bigEndian32(full), bigEndian32(offset)});
        payload.insert(payload.end(), lengths.begin(), lengths.end());
        payload.resize(payload.size() + part, static_cast<std::uint8_t>('a' + offset / 60'000));
        extension.push_back(payload);
    }
    // A 26-byte Photoshop and 8BIM prefix followed by an IPTC record; left as the bytes given.
    const Bytes iptc = withPrefix(std::string("Photoshop 3.0\08BIM\x04\x04\0\0\0\0\0\x08", 26),
                                  Bytes{0x1C, 2, 0x78, 0, 3, 'c', 'a', 't'});
    const Bytes source = replacingHeader(photo, {segment(0xE1, xmp), segment(0xE1, extension[0]),
                                                 segment(0xE1, extension[1]), segment(0xED, iptc)});
    // Payloads of every APP1 and APP13 segment, in file order.
    const auto kept = [&](const Bytes& file) {
        std::vector<Bytes> segments;
        for (const auto& [marker, payload] : headerSegments(file)) {
            if (marker == 0xE1 || marker == 0xED) segments.push_back(payload);
        }
        return segments;
    };

    const Encoded light = encode(dir.path(), source, CompressionLevel::light);
    ASSERT_TRUE(light.output.written());
    EXPECT_FALSE(lossless(light.output));
    // Quality 100 takes the lossy road, and light carries all four segments byte for byte, in
    // order.
    EXPECT_EQ(kept(light.bytes), (std::vector<Bytes>{xmp, extension[0], extension[1], iptc}));

    const Encoded optimal = encode(dir.path(), source, CompressionLevel::optimal);
    ASSERT_TRUE(optimal.output.written());
    // Optimal drops them all; the source has no Exif, so no APP1 remains at all.
    EXPECT_TRUE(kept(optimal.bytes).empty());
}

// An Exif block the sanitiser refuses (here an Exif directory pointer past the block's end) is
// declined on both roads at every level, nothing written.
TEST(JPEGCodec, AnExifBlockTheSanitiserRefusesIsDeclinedAtEveryLevel) {
    TempDir dir;
    const Bytes damaged = withPrefix(
        std::string("Exif\0\0", 6),
        Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x69, 0x87, 4, 0, 1, 0, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0});
    // 75 reaches the lossless road at light and optimal and 100 the lossy one, so both roads are
    // checked.
    for (const int quality : {75, 100}) {
        const Bytes source = replacingHeader(photoJPEG(dir.path(), quality), {segment(0xE1, damaged)});
        for (const CompressionLevel level : CompressionLevel::allCases) {
            const Encoded run = encode(dir.path(), source, level);
            EXPECT_EQ(run.output,
                      CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::jpeg)))
                << quality << " " << level.rawValue();
            // No file was left at the destination.
            EXPECT_TRUE(run.bytes.empty());
        }
    }
}

TEST(JPEGCodec, LosslessPass) {
    TempDir dir;
    const Bytes photo = photoJPEG(dir.path(), 85);
    const auto optimized = optimizeJPEGLosslessly(photo);
    ASSERT_TRUE(optimized);
    EXPECT_LT(optimized->size(), photo.size());
    // Three bytes the shim refuses and empty input both give none; the empty input is turned away
    // before the shim is called.
    EXPECT_FALSE(optimizeJPEGLosslessly(Bytes{1, 2, 3}));
    EXPECT_FALSE(optimizeJPEGLosslessly(Bytes{}));
}

}  // namespace
}  // namespace zorvane
