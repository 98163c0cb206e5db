#include "native/pdf/pdf_image_deduplication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/pdf/pdf_optimizer_test_support.h"

namespace brimvaler_pdf {
namespace {

namespace fs = std::filesystem;
using namespace test_pdfs;

constexpr int side = 40;  // 4,800 decoded bytes an RGB image

class ImageDeduplication : public OptimizerTest {
protected:
    PDFBuilder b;

    // One page per image, each drawing its image.
    void pages(const std::vector<QPDFObjectHandle>& images) {
        for (const auto& image : images) addXObject(b.addPage(drawXObject("/Im", 100, 100)), "/Im", image);
    }

    Optimized run(int level, brimvaler_pdf_budget budget = {}) {
        writeAsIs(b.qpdf(), input);
        Optimized optimized = optimizeFile(input, output, level, budget);
        EXPECT_EQ(optimized.result, 1) << optimized.message;
        return optimized;
    }

    // How many distinct image objects the pages of the output draw.
    std::size_t distinctImages() {
        std::set<int> objects;
        for (const ListedImage& image : listImages(output))
            if (image.type == "image") objects.insert(image.object);
        return objects.size();
    }
};

QPDFObjectHandle rgb(PDFBuilder& b, std::uint32_t seed, std::string_view extra = {}) {
    return addImage(b, side, side, "/DeviceRGB", photoSamples(side, side, 3, seed), {}, extra);
}

TEST_F(ImageDeduplication, MergesEqualImagesAtEveryLevel) {
    for (int level : {0, 2}) {
        SCOPED_TRACE(level);
        b = PDFBuilder();
        pages({rgb(b, 1), rgb(b, 1), rgb(b, 2)});
        run(level);
        EXPECT_EQ(distinctImages(), 2u);
    }
}

TEST_F(ImageDeduplication, KeepsImagesThatDrawDifferently) {
    struct Case {
        const char* name;
        std::string first;
        std::string second;
    };
    const std::vector<Case> cases = {
        {"decode", "", "/Decode [1 0 1 0 1 0]"},
        {"intent", "/Intent /Perceptual", "/Intent /Saturation"},
        {"interpolate", "", "/Interpolate true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        b = PDFBuilder();
        pages({rgb(b, 1, c.first), rgb(b, 1, c.second)});
        run(0);
        EXPECT_EQ(distinctImages(), 2u);
    }
}

TEST_F(ImageDeduplication, KeepsImagesWithAnotherSoftMaskObjectOfEqualData) {
    std::vector<QPDFObjectHandle> images{rgb(b, 1), rgb(b, 1)};
    for (auto& image : images)
        image.getDict().replaceKey("/SMask",
                                   addImage(b, side, side, "/DeviceGray", std::string(side * side, 'x')));
    pages(images);
    run(0);
    EXPECT_EQ(distinctImages(), 2u);
}

TEST_F(ImageDeduplication, ComparesUndecodableDataByItsBytesFilterAndParameters) {
    const std::string fax(300, '\x5a');  // never decoded: qpdf has no CCITT decoder
    auto ccitt = [&](std::string_view parameters) {
        return addImage(b, 64, 64, "/DeviceGray", fax, "/CCITTFaxDecode",
                        "/DecodeParms << /K -1 /Columns 64 " + std::string(parameters) + " >>", 1);
    };
    pages({ccitt(""), ccitt(""), ccitt("/BlackIs1 true")});
    run(0);
    const auto listed = listImages(output);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].object, listed[1].object);
    EXPECT_NE(listed[0].object, listed[2].object);
}

TEST_F(ImageDeduplication, NeverCachesMoreThanItsCeiling) {
    pages({rgb(b, 1), rgb(b, 1)});
    brimvaler_pdf_budget small{};
    small.dedupe_cache_bytes = side * side * 3 - 1;
    const Optimized optimized = run(0, small);
    EXPECT_EQ(distinctImages(), 2u);
    EXPECT_EQ(optimized.budget.peak_cache_bytes, 0u);
    EXPECT_EQ(optimized.budget.cache_resets, 0u);
}

TEST_F(ImageDeduplication, EmptiesTheWholeCacheWhenTheNextImageDoesNotFit) {
    pages({rgb(b, 1), rgb(b, 2), rgb(b, 3), rgb(b, 1)});
    brimvaler_pdf_budget tight{};
    tight.dedupe_cache_bytes = side * side * 3 * 5 / 2;
    const Optimized optimized = run(0, tight);
    EXPECT_EQ(optimized.budget.cache_resets, 1u);
    EXPECT_EQ(optimized.budget.peak_cache_bytes, side * side * 3 * 2u);
    // The fourth equals the first, whose entry went with the reset.
    EXPECT_EQ(distinctImages(), 4u);
}

TEST(ImageSignature, NamesTheTenKeysAndForRawBytesTheFilterToo) {
    QPDFObjectHandle dictionary = QPDFObjectHandle::parse(
        "<< /Width 2 /Height 3 /BitsPerComponent 8 /ColorSpace /DeviceGray "
        "/Filter /CCITTFaxDecode /DecodeParms << /K -1 >> /Name /Ignored >>");
    EXPECT_EQ(imageSignature(dictionary, false),
              "/Width=2;/Height=3;/BitsPerComponent=8;/ColorSpace=/DeviceGray;/Decode=null;/ImageMask=null;"
              "/Mask=null;/SMask=null;/Intent=null;/Interpolate=null;");
    EXPECT_EQ(imageSignature(dictionary, true).substr(imageSignature(dictionary, false).size()),
              "/Filter=/CCITTFaxDecode;/DecodeParms=<< /K -1 >>;");
}

TEST(ImageHash, StartsFromItsOwnValue) {
    EXPECT_EQ(imageHash({}), 0x14650fb0739d0383ULL);
    const std::uint8_t one[] = {0x61};
    EXPECT_EQ(imageHash(one), (0x14650fb0739d0383ULL ^ 0x61) * 0x100000001b3ULL);
}

}  // namespace
}  // namespace brimvaler_pdf
