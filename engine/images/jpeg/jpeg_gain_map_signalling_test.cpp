/*
 * Tests the reading of gain-map signalling from a JPEG's first image, the codec's refusal of a
 * photo whose signalling does not read, and the check that a rewritten file still carries the
 * signalling. The helpers build XMP packets from rdf:Description text and put them, with an
 * optional ISO version segment, in place of a test photo's header segments. The files they give
 * pass through readJPEGGainMapSignalling, attachJPEGGainMap and jpegGainMapSignallingMatches. A
 * gain map sits behind the first image through mpfFile and readJPEGFollowingImages.
 */
#include "engine/images/jpeg/jpeg_gain_map_signalling.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/images/jpeg/jpeg_codec.h"
#include "engine/images/jpeg/jpeg_test_files.h"

namespace zorvane {
namespace {

using namespace testing_support;
using namespace jpeg_testing;
namespace fs = std::filesystem;

// The payload of an ISO version APP2 segment: the URN followed by four zero bytes.
const std::string isoVersion = isoGainMapURN + std::string(4, '\0');

// Wraps the description in x:xmpmeta and rdf:RDF, which declare only the x and rdf prefixes. Any
// other namespace must be declared on the description itself.
std::string packetAround(const std::string& description) {
    return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>" +
           description + "</rdf:RDF></x:xmpmeta>";
}

// Declared on each description under test, so the packet names both the gain-map and the container
// namespaces with the prefixes the readers expect.
const std::string namespaces =
    " xmlns:hdrgm='http://ns.adobe.com/hdr-gain-map/1.0/'"
    " xmlns:Container='http://ns.google.com/photos/1.0/container/'"
    " xmlns:Item='http://ns.google.com/photos/1.0/container/item/'";

std::string directory(const std::string& items) {
    return "<Container:Directory><rdf:Seq>" + items + "</rdf:Seq></Container:Directory>";
}

std::string item(const std::string& attributes) {
    return "<rdf:li rdf:parseType='Resource'><Container:Item " + attributes + "/></rdf:li>";
}

// Gives jpeg with an XMP segment of text as its header, followed by an APP2 (0xE2) segment
// carrying isoVersion when iso is set.
Bytes withPacket(const Bytes& jpeg, const std::string& text, bool iso = false) {
    std::vector<Bytes> segments{xmpSegment(text)};
    if (iso) segments.push_back(segment(0xE2, bytesOf(isoVersion)));
    return replacingHeader(jpeg, segments);
}

// What is read of a first image's packet: the gain-map properties and the directory, whatever the
// prefixes and the form; nothing from a packet that names neither namespace, however broken; and a
// packet that names them but cannot be written again does not read.
TEST(JPEGGainMapSignalling, ReadsWhatPointsToAGainMapAndRefusesWhatItCannotWriteAgain) {
    TempDir dir;
    const Bytes photo = photoJPEG(dir.path(), 90);
    struct Case {
        const char* name;
        std::string text;
        // None: does not read.
        std::optional<std::vector<JPEGGainMapSignalling::Field>> gainMap;
        // None when no directory is expected. Otherwise each item's length in directory order,
        // none for an item without Item:Length.
        std::optional<std::vector<std::optional<std::string>>> lengths;
    };
    using Fields = std::vector<JPEGGainMapSignalling::Field>;
    using Lengths = std::vector<std::optional<std::string>>;
    // Every case is read from the same photo with an ISO segment added. The last six either read,
    // with only gain-map properties, or do not read at all. A packet that does not read takes the
    // ISO segments down with it.
    const std::vector<Case> cases{
        {"other XMP only",
         packetAround("<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' "
                      "dc:format='image/jpeg'/>"),
         Fields{}, std::nullopt},
        {"broken XML that names neither", "<x:xmpmeta><broken", Fields{}, std::nullopt},
        {"Ultra HDR",
         packetAround("<rdf:Description rdf:about=''" + namespaces + " hdrgm:Version='1.0'>" +
                      directory(item("Item:Semantic='Primary' Item:Mime='image/jpeg'") +
                                item("Item:Semantic='GainMap' Item:Mime='image/jpeg' Item:Length='1277'")) +
                      "</rdf:Description>"),
         Fields{{"Version", "1.0"}}, Lengths{std::nullopt, "1277"}},
        {"other prefixes, as elements",
         packetAround(
             "<rdf:Description rdf:about='' xmlns:g='http://ns.adobe.com/hdr-gain-map/1.0/' "
             "xmlns:C='http://ns.google.com/photos/1.0/container/' "
             "xmlns:I='http://ns.google.com/photos/1.0/container/item/'><g:Version>1.0</g:Version>"
             "<C:Directory><rdf:Seq><rdf:li rdf:parseType='Resource'><C:Item rdf:parseType='Resource'>"
             "<I:Semantic>Primary</I:Semantic><I:Length>12</I:Length></C:Item></rdf:li></rdf:Seq>"
             "</C:Directory></rdf:Description>"),
         Fields{{"Version", "1.0"}}, Lengths{"12"}},
        {"a gain-map property alone",
         packetAround("<rdf:Description" + namespaces + " hdrgm:Version='1.0'/>"), Fields{{"Version", "1.0"}},
         std::nullopt},
        {"broken XML that names the gain map",
         packetAround("<rdf:Description" + namespaces + " hdrgm:Version='1.0'>"), std::nullopt, std::nullopt},
        {"a document type",
         "<!DOCTYPE x [<!ENTITY e 'v'>]>" +
             packetAround("<rdf:Description" + namespaces + " hdrgm:Version='&e;'/>"),
         std::nullopt, std::nullopt},
        {"a gain-map property of more than a value",
         packet(
             "<rdf:Description" + namespaces +
             "><hdrgm:GainMapMax><rdf:Seq><rdf:li>1</rdf:li></rdf:Seq></hdrgm:GainMapMax></rdf:Description>"),
         std::nullopt, std::nullopt},
        {"a length that is no number",
         packetAround("<rdf:Description" + namespaces + ">" + directory(item("Item:Length='12a'")) +
                      "</rdf:Description>"),
         std::nullopt, std::nullopt},
        {"two directories",
         packetAround("<rdf:Description" + namespaces + ">" + directory(item("Item:Length='1'")) +
                      "</rdf:Description><rdf:Description" + namespaces + ">" +
                      directory(item("Item:Length='2'")) + "</rdf:Description>"),
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The ISO segment is always added, so every case that reads must also return its payload,
        // checked below.
        const auto read = readJPEGGainMapSignalling(withPacket(photo, c.text, true));
        ASSERT_EQ(read.has_value(), c.gainMap.has_value());
        if (!read) continue;
        EXPECT_EQ(read->isoSegments, std::vector<Bytes>{bytesOf(isoVersion)});
        EXPECT_EQ(read->gainMap, *c.gainMap);
        // The packet is kept only when it gave gain-map properties or a directory. For "other XMP
        // only" and broken XML naming neither namespace, no xmp is read even though a packet is
        // there.
        EXPECT_EQ(read->xmp.has_value(), !c.gainMap->empty() || c.lengths.has_value());
        ASSERT_EQ(read->directory.has_value(), c.lengths.has_value());
        if (!c.lengths) continue;
        Lengths lengths;
        // Collects only the lengths, so fields such as Semantic and Mime are not compared here.
        for (const auto& entry : *read->directory) lengths.push_back(entry.length);
        EXPECT_EQ(lengths, *c.lengths);
    }
    // A photo with no signalling reads as an empty value, not as none. Bytes that are not a JPEG
    // read as none.
    EXPECT_TRUE(readJPEGGainMapSignalling(photo)->empty());
    EXPECT_FALSE(readJPEGGainMapSignalling(bytesOf("not a JPEG")));
}

// The compression of a photo whose signalling does not read leaves it as it is.
TEST(JPEGGainMapSignalling, APhotoWhoseSignallingDoesNotReadIsDeclined) {
    TempDir dir;
    // The packet ends at an attribute with no value and is never closed. It is broken XML that
    // names the gain-map namespace, so the signalling does not read.
    const Bytes source = mpfFile(withPacket(photoJPEG(dir.path(), 95),
                                            packetAround("<rdf:Description" + namespaces + " hdrgm:Version")),
                                 {photoJPEG(dir.path(), 40, "-grayscale")});
    writeFile(dir / "in.jpg", source);
    // Each compression level must decline with the unsupported-variant reason and leave no output
    // file behind.
    for (const CompressionLevel level : CompressionLevel::allCases) {
        EXPECT_EQ(JPEGCodec().encode(dir / "in.jpg", dir / "out.jpg", level, MetadataPolicy::forLevel(level)),
                  CodecOutput::declined(CodecDeclineReason::unsupportedVariant(ImageFormat::jpeg)));
        EXPECT_FALSE(fs::exists(dir / "out.jpg"));
    }
}

// The check of a result finds what went missing or does not agree with the new file.
TEST(JPEGGainMapSignalling, TheCheckFindsWhatALaterRewriteLost) {
    TempDir dir;
    const Bytes map = photoJPEG(dir.path(), 40, "-grayscale");
    // The GainMap item's length is the map's size, so the source's directory agrees with the file
    // it is in. The Primary item gives no length.
    const std::string text = packetAround(
        "<rdf:Description rdf:about=''" + namespaces + " hdrgm:Version='1.0'>" +
        directory(item("Item:Semantic='Primary'") +
                  item("Item:Semantic='GainMap' Item:Length='" + std::to_string(map.size()) + "'")) +
        "</rdf:Description>");
    const Bytes source = mpfFile(withPacket(photoJPEG(dir.path(), 90), text, true), {map});
    const auto following = readJPEGFollowingImages(source);
    const auto signalling = readJPEGGainMapSignalling(source);
    ASSERT_TRUE(following && signalling);
    // A re-encoded first image carrying no signalling of its own. attachJPEGGainMap must supply
    // all of it.
    const Bytes plain = photoJPEG(dir.path(), 60);
    for (const bool keepOtherXMP : {true, false}) {
        const Bytes whole = attachJPEGGainMap(plain, source, *following, *signalling, keepOtherXMP);
        EXPECT_TRUE(jpegGainMapSignallingMatches(source, whole));
        EXPECT_TRUE(jpegFollowingImagesMatch(source, whole));
        // Written again over a first image that already carries it, nothing doubles.
        const Bytes again =
            attachJPEGGainMap(std::span(whole).first(readJPEGFollowingImages(whole)->firstImageEnd), source,
                              *following, *signalling, keepOtherXMP);
        EXPECT_EQ(again, whole);
    }
    // Attaching the following images alone drops the signalling, so the check fails.
    EXPECT_FALSE(jpegGainMapSignallingMatches(source, attachJPEGFollowingImages(plain, source, *following)));
    // The plain image has no ISO segments of its own, so clearing them leaves the result without
    // any, and the check must notice.
    JPEGGainMapSignalling withoutISO = *signalling;
    withoutISO.isoSegments.clear();
    EXPECT_FALSE(jpegGainMapSignallingMatches(
        source, attachJPEGGainMap(plain, source, *following, withoutISO, false)));
    // With the packet reset only the ISO segments are written, so the gain-map properties and the
    // directory are missing from the result.
    JPEGGainMapSignalling xmpOnly = *signalling;
    xmpOnly.xmp.reset();
    EXPECT_FALSE(
        jpegGainMapSignallingMatches(source, attachJPEGGainMap(plain, source, *following, xmpOnly, false)));
}

}  // namespace
}  // namespace zorvane
