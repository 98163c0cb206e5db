/*
 * Checks three things. First, that auxiliaryKindOfXMP names a map's kind from an XMP packet.
 * Second, that jpegAuxiliaryXMP writes a packet naming a kind, merging into or replacing the
 * image's own XMP. Third, that attachJPEGAuxiliaryImages puts further images behind an MPF index
 * that readJPEGAuxiliaryImages and exiftool both read back byte for byte. The helpers wrap a bare
 * rdf:Description in its envelope and move between strings and Bytes. The last test writes into a
 * temporary directory and runs external tools, so it needs exiftool and a JPEG decoder on the
 * path.
 */
#include "engine/images/jpeg/jpeg_auxiliary_images.h"

#include <gtest/gtest.h>

#include "engine/images/core/auxiliary_image_data.h"
#include "engine/images/jpeg/jpeg_following_images.h"
#include "engine/images/jpeg/jpeg_test_files.h"

namespace zorvane {
namespace {

using namespace testing_support;
using namespace jpeg_testing;

// Wraps the description in x:xmpmeta and rdf:RDF with their namespaces declared, so each case
// spells only its rdf:Description.
std::string packet(const std::string& description) {
    return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/"
           "22-rdf-syntax-ns#'>" +
           description + "</rdf:RDF></x:xmpmeta>";
}

// Empty optional when the packet names no kind the reader knows.
std::optional<std::string> kindOf(const std::string& xmp) {
    return auxiliaryKindOfXMP(bytesOf(xmp));
}

// Copies each byte into a string so find() can search a written packet and failure messages can
// print it.
std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The ways phones and tools name a map's kind, and what names none.
TEST(JPEGAuxiliaryImages, NamesTheKindTheXMPGives) {
    // name labels a failing case through SCOPED_TRACE; kind is the expected answer, nullopt when
    // the packet must name nothing.
    struct Case {
        const char* name;
        std::string xmp;
        std::optional<std::string> kind;
    };
    // The prefix bound to a namespace varies (pd, apdi, m, s), and the type comes as an element or
    // an attribute, as a URN, a bare word, or padded with spaces. The namespace alone names the
    // gain map and the portrait matte, but not a segmentation matte, whose namespace covers
    // several kinds. A namespace URI appearing only as text, a truncated packet and an empty one
    // each give nullopt.
    const std::vector<Case> cases{
        {"pixel data type as an element, any prefix",
         packet("<rdf:Description rdf:about='' xmlns:pd='http://ns.apple.com/pixeldatainfo/1.0/'>"
                "<pd:AuxiliaryImageType>urn:com:apple:photo:2020:aux:hdrgainmap</pd:AuxiliaryImageType>"
                "</rdf:Description>"),
         "hdrGainMap"},
        {"pixel data type as an attribute",
         packet("<rdf:Description rdf:about='' xmlns:apdi=\"http://ns.apple.com/pixeldatainfo/1.0/\" "
                "apdi:AuxiliaryImageType=\"disparity\"/>"),
         "disparity"},
        {"a segmentation matte's URN",
         packet("<rdf:Description rdf:about='' xmlns:apdi='http://ns.apple.com/pixeldatainfo/1.0/' "
                "apdi:AuxiliaryImageType=' urn:com:apple:photo:2020:aux:semanticskymatte '/>"),
         "semanticSegmentationSkyMatte"},
        {"the portrait matte's word",
         packet("<rdf:Description rdf:about='' xmlns:apdi='http://ns.apple.com/pixeldatainfo/1.0/' "
                "apdi:AuxiliaryImageType='portraiteffectsmatte'/>"),
         "portraitEffectsMatte"},
        {"the gain map's namespace alone",
         packet("<rdf:Description rdf:about='' xmlns:HDRGainMap='http://ns.apple.com/HDRGainMap/1.0/' "
                "HDRGainMap:HDRGainMapVersion='65536'/>"),
         "hdrGainMap"},
        {"the portrait matte's namespace alone",
         packet("<rdf:Description rdf:about='' xmlns:m='http://ns.apple.com/portraitEffectsMatte/1.0/'>"
                "<m:PortraitEffectsMatteVersion>65536</m:PortraitEffectsMatteVersion></rdf:Description>"),
         "portraitEffectsMatte"},
        {"a segmentation matte's namespace alone does not say which",
         packet("<rdf:Description rdf:about='' "
                "xmlns:s='http://ns.apple.com/semanticSegmentationMatte/1.0/' "
                "s:SemanticSegmentationMatteVersion='65536'/>"),
         std::nullopt},
        {"an unknown type",
         packet("<rdf:Description rdf:about='' xmlns:apdi='http://ns.apple.com/pixeldatainfo/1.0/' "
                "apdi:AuxiliaryImageType='urn:example:aux:unknown'/>"),
         std::nullopt},
        {"the namespace named but not declared",
         packet("<rdf:Description rdf:about=''>http://ns.apple.com/HDRGainMap/1.0/</rdf:Description>"),
         std::nullopt},
        {"a packet cut short",
         "<x:xmpmeta xmlns:apdi='http://ns.apple.com/pixeldatainfo/1.0/'><apdi:AuxiliaryImageType>",
         std::nullopt},
        {"no packet", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kindOf(c.xmp), c.kind);
    }
}

// What is written names every handled kind so that it reads back, and keeps the image's own XMP.
TEST(JPEGAuxiliaryImages, WritesXMPThatNamesTheKindAndKeepsTheImagesOwn) {
    // Round trip: for each handled kind, a packet written with no XMP of the image's own must read
    // back as that same kind.
    for (const std::string& kind : handledAuxiliaryDataTypes()) {
        SCOPED_TRACE(kind);
        const Bytes written = jpegAuxiliaryXMP(kind, std::nullopt);
        EXPECT_EQ(auxiliaryKindOfXMP(written), kind) << textOf(written);
    }
    const std::string named = packet(
        "<rdf:Description rdf:about='' xmlns:HDRGainMap='http://ns.apple.com/HDRGainMap/1.0/' "
        "HDRGainMap:HDRGainMapHeadroom='2.5'/>");
    // A packet already naming hdrGainMap through its namespace comes back unchanged, byte for
    // byte.
    EXPECT_EQ(jpegAuxiliaryXMP("hdrGainMap", bytesOf(named)), bytesOf(named));

    const std::string other =
        packet("<rdf:Description rdf:about='' xmlns:t='http://example.com/t/' t:Mark='kept'/>");
    // A packet with only an unrelated property keeps that property, and the added type makes it
    // read as depth.
    const std::string merged = textOf(jpegAuxiliaryXMP("depth", bytesOf(other)));
    EXPECT_NE(merged.find("t:Mark='kept'"), std::string::npos) << merged;
    EXPECT_EQ(kindOf(merged), "depth");

    // A segmentation matte's own version stays the only one.
    const std::string matte = packet(
        "<rdf:Description rdf:about='' xmlns:s='http://ns.apple.com/semanticSegmentationMatte/1.0/' "
        "s:SemanticSegmentationMatteVersion='65536'/>");
    const std::string withType = textOf(jpegAuxiliaryXMP("semanticSegmentationHairMatte", bytesOf(matte)));
    EXPECT_EQ(kindOf(withType), "semanticSegmentationHairMatte");
    // The version stays as the source's attribute; no element form is added beside it, yet the
    // type now reads as the hair matte.
    EXPECT_EQ(withType.find("SemanticSegmentationMatteVersion>"), std::string::npos) << withType;

    // A packet naming another kind, with no RDF to add to, or spelling the type property under a
    // prefix it never declares (which would be read before ours) gives way to the kind's own.
    for (const std::string& own :
         {textOf(jpegAuxiliaryXMP("hdrGainMap", std::nullopt)), std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"),
          packet("<rdf:Description rdf:about=''><apdi:AuxiliaryImageType>disparity</apdi:AuxiliaryImageType>"
                 "</rdf:Description>")}) {
        // Each of these three inputs yields exactly the packet written when there is no XMP of the
        // image's own.
        EXPECT_EQ(jpegAuxiliaryXMP("depth", bytesOf(own)), jpegAuxiliaryXMP("depth", std::nullopt));
    }
}

// The further images go behind an MPF index that our reader and exiftool both read, byte for byte.
TEST(JPEGAuxiliaryImages, AttachesTheImagesBehindAnMPFIndex) {
    TempDir dir;
    const Bytes first = photoJPEG(dir.path(), 80);
    // A grayscale map at quality 40 whose header is swapped for one APP1 XMP segment naming
    // hdrGainMap; the 29-byte prefix includes its trailing NUL.
    const Bytes gain =
        replacingHeader(photoJPEG(dir.path(), 40, "-grayscale"),
                        {segment(0xE1, withPrefix(std::string("http://ns.adobe.com/xap/1.0/\0", 29),
                                                  jpegAuxiliaryXMP("hdrGainMap", std::nullopt)))});
    // No XMP at all, so its kind must read back as nullopt.
    const Bytes unnamed = photoJPEG(dir.path(), 30);
    const Bytes whole = attachJPEGAuxiliaryImages(first, {gain, unnamed});
    const auto read = readJPEGAuxiliaryImages(whole);
    ASSERT_TRUE(read);
    // Two entries, in the order given, each with bytes equal to what was attached; the first image
    // is not counted.
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].kind, "hdrGainMap");
    EXPECT_EQ(Bytes((*read)[0].bytes.begin(), (*read)[0].bytes.end()), gain);
    EXPECT_EQ((*read)[1].kind, std::nullopt);
    EXPECT_EQ(Bytes((*read)[1].bytes.begin(), (*read)[1].bytes.end()), unnamed);

    writeFile(dir / "whole.jpg", whole);
    const auto listed = commandOutput("exiftool -a -s -MPF:all " + shellQuoted(dir / "whole.jpg"));
    ASSERT_TRUE(listed);
    // Three counts the primary plus both attached images. The padding reproduces exiftool's -s
    // column alignment.
    EXPECT_NE(listed->find("NumberOfImages                  : 3"), std::string::npos) << *listed;
    EXPECT_NE(listed->find("MPImageType                     : Baseline MP Primary Image"), std::string::npos)
        << *listed;
    EXPECT_NE(listed->find("MPImageLength                   : " + std::to_string(gain.size())),
              std::string::npos)
        << *listed;
    // MPImage3 is the third image in the index, the unnamed one, and it must extract unchanged.
    const auto extracted = commandOutput("exiftool -b -MPImage3 " + shellQuoted(dir / "whole.jpg"));
    ASSERT_TRUE(extracted);
    EXPECT_EQ(bytesOf(*extracted), unnamed);
    // The combined file must still decode as the primary JPEG.
    EXPECT_FALSE(djpegPixels(dir / "whole.jpg").empty());
}

}  // namespace
}  // namespace zorvane
