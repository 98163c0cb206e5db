#include "native/pdf/pdf_image_reencoding.h"

#include <gtest/gtest.h>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>

#include <cmath>
#include <span>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "native/pdf/pdf_optimizer_test_support.h"

namespace brimvaler_pdf {
namespace {

namespace fs = std::filesystem;
using namespace test_pdfs;

class ImageReencoding : public OptimizerTest {
protected:
    // Writes the document, optimises it at the level and lists the output's images.
    std::vector<ListedImage> run(PDFBuilder& b, int level) {
        writeAsIs(b.qpdf(), input);
        const auto optimized = optimizeFile(input, output, level);
        EXPECT_EQ(optimized.result, 1) << optimized.message;
        return listImages(output);
    }
};

QPDFObjectHandle photo(PDFBuilder& b, int width, int height, std::uint32_t seed = 1,
                       std::string_view extra = {}) {
    return addImage(b, width, height, "/DeviceRGB", photoSamples(width, height, 3, seed), {}, extra);
}

TEST_F(ImageReencoding, ShrinksToTheDisplayedSizeAtTheLevelsResolution) {
    PDFBuilder b;
    addXObject(b.addPage(drawXObject("/Im", 300, 200)), "/Im", photo(b, 3000, 2000));
    const auto images = run(b, 2);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].encoding, "jpeg");
    EXPECT_EQ(images[0].width, 400);  // ceil(300 x 96 / 72)
    EXPECT_EQ(images[0].height, 267);
    EXPECT_EQ(images[0].color, "rgb");
}

TEST_F(ImageReencoding, KeepsASideThatWouldShrinkByLessThanATenthButStillReencodes) {
    PDFBuilder b;
    addXObject(b.addPage(drawXObject("/Im", 700, 700), "[0 0 800 800]"), "/Im", photo(b, 1000, 1000));
    const auto images = run(b, 1);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].encoding, "jpeg");
    EXPECT_EQ(images[0].width, 1000);
    EXPECT_EQ(images[0].height, 1000);
}

TEST_F(ImageReencoding, CapsTheLongestSideOfAnImageNeverDrawn) {
    PDFBuilder b;
    QPDFObjectHandle page = b.addPage(PDFBuilder::textContent("no image drawn"));
    addXObject(page, "/Im", addImage(b, 4000, 1000, "/DeviceGray", photoSamples(4000, 1000, 1)));
    writeAsIs(b.qpdf(), input);
    ASSERT_EQ(optimizeFile(input, output, 3).result, 1);
    // pdfimages lists only drawn images: read the dictionary back instead.
    QPDF result;
    result.processFile(output.c_str());
    QPDFObjectHandle written = result.getAllPages().at(0);
    QPDFObjectHandle image = written.getKey("/Resources").getKey("/XObject").getKey("/Im").getDict();
    EXPECT_EQ(image.getKey("/Width").getIntValue(), 1000);
    EXPECT_EQ(image.getKey("/Height").getIntValue(), 250);
    EXPECT_EQ(image.getKey("/Filter").getName(), "/DCTDecode");
}

TEST_F(ImageReencoding, LeavesImagesItCannotRepresentAlone) {
    struct Case {
        const char* name;
        int width;
        std::string colorSpace;
        std::string samples;
        int bits;
        std::string extra;
    };
    const int w = 600;
    const int h = 400;
    const std::vector<Case> cases = {
        {"16-bit", w, "/DeviceRGB", photoSamples(w * 2, h, 3), 16, ""},
        {"CMYK", w, "/DeviceCMYK", photoSamples(w, h, 4), 8, ""},
        {"indexed", w, "[/Indexed /DeviceRGB 255 <" + std::string(768 * 2, '8') + ">]", photoSamples(w, h, 1),
         8, ""},
        {"colour-key masked", w, "/DeviceRGB", photoSamples(w, h, 3), 8, "/Mask [0 10 0 10 0 10]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PDFBuilder b;
        QPDFObjectHandle image = addImage(b, c.width, h, c.colorSpace, c.samples, {}, c.extra, c.bits);
        addXObject(b.addPage(drawXObject("/Im", 60, 40)), "/Im", image);
        const auto images = run(b, 2);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].encoding, "image");
        EXPECT_EQ(images[0].width, c.width);
        EXPECT_EQ(images[0].height, h);
    }
}

TEST_F(ImageReencoding, ResamplesASoftMaskWithItsImageAndOnlyThen) {
    struct Case {
        const char* name;
        int maskWidth;
        bool shared;
        bool reencoded;
    };
    for (const Case& c : {Case{"own mask", 1200, false, true}, Case{"shared mask", 1200, true, false},
                          Case{"mask of another size", 600, false, false}}) {
        SCOPED_TRACE(c.name);
        PDFBuilder b;
        QPDFObjectHandle mask =
            addImage(b, c.maskWidth, 1200, "/DeviceGray", photoSamples(c.maskWidth, 1200, 1, 7));
        QPDFObjectHandle image = photo(b, 1200, 1200);
        image.getDict().replaceKey("/SMask", mask);
        QPDFObjectHandle page =
            b.addPage(drawXObject("/Im", 150, 150) + drawXObject("/Other", 150, 150, 300, 300));
        addXObject(page, "/Im", image);
        QPDFObjectHandle other = photo(b, 600, 600, 3);
        if (c.shared) other.getDict().replaceKey("/SMask", mask);
        addXObject(page, "/Other", other);

        const auto images = run(b, 2);
        ASSERT_GE(images.size(), 2u);
        EXPECT_EQ(images[0].type, "image");
        EXPECT_EQ(images[0].encoding, c.reencoded ? "jpeg" : "image");
        EXPECT_EQ(images[0].width, c.reencoded ? 200 : 1200);
        EXPECT_EQ(images[1].type, "smask");
        EXPECT_EQ(images[1].encoding, "image");
        EXPECT_EQ(images[1].width, c.reencoded ? 200 : c.maskWidth);
        EXPECT_EQ(images[1].height, c.reencoded ? 200 : 1200);
    }
}

// The lossless pass of one picture overlaps reading the next; a picture that is also the soft mask
// of the one before is read only after that one took its new mask.
TEST_F(ImageReencoding, ReadsASoftMaskAlsoDrawnAsAPictureAfterItsImageChangedIt) {
    PDFBuilder b;
    QPDFObjectHandle mask = addImage(b, 1200, 1200, "/DeviceGray", photoSamples(1200, 1200, 1, 7));
    QPDFObjectHandle image = photo(b, 1200, 1200);
    image.getDict().replaceKey("/SMask", mask);
    QPDFObjectHandle page = b.addPage(drawXObject("/A", 150, 150) + drawXObject("/B", 300, 300, 300, 300));
    addXObject(page, "/A", image);
    addXObject(page, "/B", mask);

    const auto images = run(b, 2);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0].encoding, "jpeg");
    EXPECT_EQ(images[0].width, 200);
    // The mask, now 200 x 200, would grow for its own drawing, so it keeps that size.
    EXPECT_EQ(images[1].type, "smask");
    EXPECT_EQ(images[1].width, 200);
    EXPECT_EQ(images[2].type, "image");
    EXPECT_EQ(images[2].width, 200);
    EXPECT_EQ(images[2].height, 200);
}

// A 64 x 64 image whose rows all repeat one row of noise: tiny under Flate, large as JPEG. Its raw
// data is hexadecimal Flate padded with whitespace to exactly `rawBytes`.
std::string paddedHexFlate(const std::string& samples, std::size_t rawBytes) {
    Pl_Buffer buffer("test");
    Pl_Flate flate("test", &buffer, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(samples.data()), samples.size());
    flate.finish();
    auto deflated = buffer.getBufferSharedPointer();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < deflated->getSize(); ++i) {
        hex += digits[deflated->getBuffer()[i] >> 4];
        hex += digits[deflated->getBuffer()[i] & 15];
    }
    EXPECT_LT(hex.size() + 1, rawBytes);
    hex.append(rawBytes - hex.size() - 1, ' ');
    return hex + ">";
}

// The first table of the first DQT segment, and whether a progressive frame follows.
struct JPEGLayout {
    std::vector<int> luminance;
    bool progressive = false;
};

JPEGLayout layoutOf(const std::string& jpeg) {
    JPEGLayout layout;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
        const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
        const std::size_t length = (static_cast<unsigned char>(jpeg[at + 2]) << 8) | static_cast<unsigned char>(jpeg[at + 3]);
        if (marker == 0xDB && layout.luminance.empty())
            for (std::size_t i = 0; i < 64; ++i) layout.luminance.push_back(static_cast<unsigned char>(jpeg[at + 5 + i]));
        if (marker == 0xC2) layout.progressive = true;
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    return layout;
}

// Pictures are written by the image road's encoder: the standard luminance table scaled for the
// level's quality (16 at its first place, 8 at quality 75, 5 at 85 in zigzag order), and the
// progressive scans of the lossless pass.
TEST_F(ImageReencoding, PicturesGetTheStandardTablesAtTheLevelsQualityAndProgressiveScans) {
    const std::string samples = photoSamples(256, 192, 3, 9);
    const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size());
    for (const auto& [quality, first, trellis] : std::vector<std::tuple<int, int, bool>>{
             {75, 8, false}, {85, 5, false}, {38, 21, true}}) {
        const JPEGLayout layout = layoutOf(encodeJPEG(view, 256, 192, 3, quality, trellis));
        ASSERT_EQ(layout.luminance.size(), 64u) << quality;
        EXPECT_EQ(layout.luminance[0], first) << quality;
        EXPECT_TRUE(layout.progressive) << quality;
    }
    const std::string grey = photoSamples(64, 64, 1, 3);
    const auto greyJPEG = encodeJPEG({reinterpret_cast<const std::uint8_t*>(grey.data()), grey.size()}, 64, 64, 1, 75);
    EXPECT_EQ(layoutOf(greyJPEG).luminance.size(), 64u);
    EXPECT_THROW(encodeJPEG(view, 256, 191, 3, 75), std::runtime_error);
}

TEST_F(ImageReencoding, ReplacesOnlyWhenTheJPEGIsBelow98PercentOfTheOldBytes) {
    std::string row = photoSamples(64, 1, 3, 5);
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<char>((i * 7919) % 251);
    std::string samples;
    for (int y = 0; y < 64; ++y) samples += row;
    const std::size_t jpeg =
        encodeJPEG({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size()}, 64, 64, 3, 75)
            .size();
    struct Case {
        double ratio;
        bool replaced;
    };
    for (const Case c : {Case{0.985, false}, Case{0.975, true}}) {
        SCOPED_TRACE(c.ratio);
        PDFBuilder b;
        const auto rawBytes = static_cast<std::size_t>(std::ceil(static_cast<double>(jpeg) / c.ratio));
        QPDFObjectHandle image = addImage(b, 64, 64, "/DeviceRGB", paddedHexFlate(samples, rawBytes),
                                          "[/ASCIIHexDecode /FlateDecode]");
        addXObject(b.addPage(drawXObject("/Im", 64, 64)), "/Im", image);
        const auto images = run(b, 2);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].encoding, c.replaced ? "jpeg" : "image");
        EXPECT_EQ(images[0].width, 64);
    }
}

TEST_F(ImageReencoding, ReencodesAnImageDrawnOnFiftyPagesOnce) {
    PDFBuilder b;
    QPDFObjectHandle image = photo(b, 1200, 900);
    for (int n = 0; n < 50; ++n) addXObject(b.addPage(drawXObject("/Im", 120 + n, 90)), "/Im", image);
    const auto images = run(b, 2);
    ASSERT_EQ(images.size(), 50u);
    for (const auto& listed : images) {
        EXPECT_EQ(listed.object, images[0].object);
        EXPECT_EQ(listed.encoding, "jpeg");
        EXPECT_EQ(listed.width, 226);  // the largest placement, 169 points, at 96 dpi
        EXPECT_EQ(listed.height, 120);
    }
}

TEST(ColorComponents, CountsOnlyGreyRGBAndTheirICCForms) {
    QPDF pdf;
    pdf.emptyPDF();
    auto icc = [&](int n) {
        QPDFObjectHandle profile = QPDFObjectHandle::newStream(&pdf, std::string("icc"));
        profile.getDict().replaceKey("/N", QPDFObjectHandle::newInteger(n));
        QPDFObjectHandle space = QPDFObjectHandle::parse("[/ICCBased]");
        space.appendItem(profile);
        return space;
    };
    EXPECT_EQ(colorComponents(QPDFObjectHandle::newName("/DeviceGray")), 1);
    EXPECT_EQ(colorComponents(QPDFObjectHandle::newName("/DeviceRGB")), 3);
    EXPECT_EQ(colorComponents(icc(1)), 1);
    EXPECT_EQ(colorComponents(icc(3)), 3);
    EXPECT_EQ(colorComponents(icc(4)), 0);
    EXPECT_EQ(colorComponents(QPDFObjectHandle::newName("/DeviceCMYK")), 0);
    EXPECT_EQ(colorComponents(QPDFObjectHandle::parse("[/CalRGB << >>]")), 0);
    EXPECT_EQ(colorComponents(QPDFObjectHandle::newNull()), 0);
}

}  // namespace
}  // namespace brimvaler_pdf
