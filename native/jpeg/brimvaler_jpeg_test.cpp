#include "native/jpeg/brimvaler_jpeg.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "native/jpeg/jpeg_test_images.h"
#include "tests/support/fuzz_inputs.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A photo-like pattern: gradients with noise, so every block carries coefficients.
Bytes pattern(int width, int height, int components) {
    Bytes samples(static_cast<std::size_t>(width) * height * components);
    std::uint32_t noise = 12345;
    std::size_t at = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                noise = noise * 1103515245u + 12345u;
                int value = (x * (c + 1) + y * (3 - c % 3)) / 4 + static_cast<int>((noise >> 16) % 24);
                samples[at++] = static_cast<std::uint8_t>(value & 0xFF);
            }
    return samples;
}

int componentsOf(test_jpeg_model model) {
    switch (model) {
        case test_jpeg_grey:
            return 1;
        case test_jpeg_cmyk:
            return 4;
        default:
            return 3;
    }
}

struct ImageSettings {
    int width = 64;
    int height = 48;
    test_jpeg_model model = test_jpeg_ycbcr;
    bool progressive = false;
    bool arithmetic = false;
    std::vector<std::pair<int, Bytes>> markers{};
};

Bytes makeJPEG(const ImageSettings& settings) {
    std::vector<test_jpeg_marker> markers;
    for (const auto& [marker, data] : settings.markers)
        markers.push_back({marker, data.data(), static_cast<unsigned int>(data.size())});
    test_jpeg_settings raw{settings.width,
                           settings.height,
                           settings.model,
                           settings.progressive ? 1 : 0,
                           settings.arithmetic ? 1 : 0,
                           85,
                           markers.data(),
                           static_cast<int>(markers.size())};
    Bytes samples = pattern(settings.width, settings.height, componentsOf(settings.model));
    unsigned char* output = nullptr;
    std::size_t length = 0;
    if (test_jpeg_encode(&raw, samples.data(), &output, &length) != 1) return {};
    Owned<unsigned char> owned(output);
    return Bytes(output, output + length);
}

std::vector<short> coefficientsOf(const Bytes& jpeg) {
    short* values = nullptr;
    std::size_t count = 0;
    if (test_jpeg_coefficients(jpeg.data(), jpeg.size(), &values, &count) != 1) return {};
    Owned<short> owned(values);
    return std::vector<short>(values, values + count);
}

struct Decoded {
    int width = 0;
    int height = 0;
    Bytes pixels;
};

Decoded referenceDecode(const Bytes& jpeg, int scale, int components) {
    unsigned char* pixels = nullptr;
    Decoded decoded;
    if (test_jpeg_decode(jpeg.data(), jpeg.size(), scale, components, &pixels, &decoded.width,
                         &decoded.height) != 1)
        return {};
    Owned<unsigned char> owned(pixels);
    decoded.pixels.assign(pixels,
                          pixels + static_cast<std::size_t>(decoded.width) * decoded.height * components);
    return decoded;
}

struct Segment {
    int marker = 0;
    std::size_t offset = 0;  // of the 0xFF that starts it
    Bytes payload;
};

// The segments from SOI up to and including the first SOS.
std::vector<Segment> segmentsOf(const Bytes& jpeg) {
    std::vector<Segment> segments;
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        int marker = jpeg[at + 1];
        std::size_t length = (static_cast<std::size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) break;
        segments.push_back({marker, at, Bytes(jpeg.begin() + at + 4, jpeg.begin() + at + 2 + length)});
        if (marker == 0xDA) break;
        at += 2 + length;
    }
    return segments;
}

std::vector<Segment> metadataSegmentsOf(const Bytes& jpeg) {
    std::vector<Segment> kept;
    for (auto& segment : segmentsOf(jpeg))
        if ((segment.marker >= 0xE0 && segment.marker <= 0xEF) || segment.marker == 0xFE)
            kept.push_back(segment);
    return kept;
}

int frameMarkerOf(const Bytes& jpeg) {
    for (const auto& segment : segmentsOf(jpeg))
        if (segment.marker >= 0xC0 && segment.marker <= 0xCF && segment.marker != 0xC4 &&
            segment.marker != 0xC8 && segment.marker != 0xCC)
            return segment.marker;
    return 0;
}

Bytes textBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes exifPayload() {
    Bytes exif = textBytes(std::string("Exif\0\0", 6));
    Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    return exif;
}

Bytes iccPayload() {
    Bytes icc = textBytes(std::string("ICC_PROFILE\0", 12));
    icc.push_back(1);
    icc.push_back(1);
    for (int i = 0; i < 600; ++i) icc.push_back(static_cast<std::uint8_t>(i * 7));
    return icc;
}

ImageSettings withMetadata(test_jpeg_model model, bool arithmetic = false) {
    ImageSettings settings;
    settings.width = 203;  // partial blocks and MCUs on both edges
    settings.height = 97;
    settings.model = model;
    settings.arithmetic = arithmetic;
    settings.markers = {{0xE1, exifPayload()}, {0xE2, iccPayload()}, {0xFE, textBytes("made for a test")}};
    return settings;
}

struct Recompressed {
    int result = 0;
    Bytes bytes;
};

Recompressed recompress(const Bytes& input) {
    unsigned char* output = nullptr;
    std::size_t length = 0;
    Recompressed recompressed;
    recompressed.result = brimvaler_jpeg_recompress(input.data(), input.size(), &output, &length);
    if (recompressed.result == 1) {
        Owned<unsigned char> owned(output);
        recompressed.bytes.assign(output, output + length);
    }
    return recompressed;
}

struct RecompressCase {
    const char* name;
    test_jpeg_model model;
    bool arithmetic;
    int ownMarker;  // the APP0 (JFIF) or APP14 (Adobe) segment the library writes for this model
};

void PrintTo(const RecompressCase& c, std::ostream* os) {
    *os << c.name;
}

class RecompressModels : public testing::TestWithParam<RecompressCase> {};

TEST_P(RecompressModels, KeepsEveryCoefficientAndSegmentInOrderAsProgressiveHuffman) {
    const RecompressCase& c = GetParam();
    Bytes input = makeJPEG(withMetadata(c.model, c.arithmetic));
    ASSERT_FALSE(input.empty());
    ASSERT_EQ(frameMarkerOf(input), c.arithmetic ? 0xC9 : 0xC0);

    Recompressed output = recompress(input);
    ASSERT_EQ(output.result, 1);
    EXPECT_EQ(frameMarkerOf(output.bytes), 0xC2);  // progressive, Huffman-coded
    std::vector<short> before = coefficientsOf(input);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(coefficientsOf(output.bytes), before);

    std::vector<Segment> in = metadataSegmentsOf(input);
    std::vector<Segment> out = metadataSegmentsOf(output.bytes);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(out[i].marker, in[i].marker) << i;
        EXPECT_EQ(out[i].payload, in[i].payload) << i;
    }
    int own = 0;
    for (const auto& segment : out) own += segment.marker == c.ownMarker;
    EXPECT_EQ(own, 1);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].marker, c.ownMarker);
    EXPECT_EQ(out[1].marker, 0xE1);
    EXPECT_EQ(out[2].marker, 0xE2);
    EXPECT_EQ(out[3].marker, 0xFE);
}

INSTANTIATE_TEST_SUITE_P(Models, RecompressModels,
                         testing::Values(RecompressCase{"YCbCr", test_jpeg_ycbcr, false, 0xE0},
                                         RecompressCase{"Grey", test_jpeg_grey, false, 0xE0},
                                         RecompressCase{"ArithmeticYCbCr", test_jpeg_ycbcr, true, 0xE0},
                                         RecompressCase{"RGB", test_jpeg_rgb, false, 0xEE},
                                         RecompressCase{"CMYK", test_jpeg_cmyk, false, 0xEE}),
                         [](const testing::TestParamInfo<RecompressCase>& info) { return info.param.name; });

TEST(JPEGRecompress, RefusesForeignAndHeaderTruncatedInputWithOutputsUntouched) {
    Bytes jpeg = makeJPEG(withMetadata(test_jpeg_ycbcr));
    std::vector<Segment> segments = segmentsOf(jpeg);
    ASSERT_EQ(segments.back().marker, 0xDA);
    std::vector<Bytes> inputs = {textBytes("plainly not a JPEG file at all"),
                                 Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, Bytes{0xFF, 0xD8},
                                 Bytes{0xFF, 0xD8, 0xFF, 0xD9},
                                 // Decodes to a coefficient the entropy coder cannot write: refused
                                 // before the encoder's scan search (kept from the fuzz target, where
                                 // failing inside that search left its buffers behind).
                                 testing_support::readFile(testing_support::fuzzInput(
                                     "jpeg_codec", "coefficient-beyond-the-coder.jpg"))};
    // Cut inside every segment before the scan, and right before the scan's own header.
    for (const auto& segment : segments) {
        std::size_t inside = segment.offset + 4 + segment.payload.size() / 2;
        inputs.emplace_back(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(inside));
        inputs.emplace_back(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(segment.offset));
    }
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        unsigned char sentinel = 0;
        unsigned char* output = &sentinel;
        std::size_t length = 77;
        EXPECT_EQ(brimvaler_jpeg_recompress(inputs[i].data(), inputs[i].size(), &output, &length), 0) << i;
        EXPECT_EQ(output, &sentinel) << i;
        EXPECT_EQ(length, 77u) << i;
    }
}

// A header claims the picture; the data must be able to hold it before coefficients are allocated
// for all of it. The thinnest genuine files (flat pictures, where each block costs a bit or two)
// still pass.
TEST(JPEGRecompress, RefusesPicturesTheDataCannotHold) {
    for (const bool progressive : {false, true}) {
        ImageSettings flat{
            .width = 1024, .height = 1024, .model = test_jpeg_ycbcr, .progressive = progressive};
        Bytes samples(static_cast<std::size_t>(flat.width) * flat.height * 3, 128);
        test_jpeg_settings raw{flat.width, flat.height, flat.model, progressive ? 1 : 0, 0, 85, nullptr, 0};
        unsigned char* encoded = nullptr;
        std::size_t encodedLength = 0;
        ASSERT_EQ(test_jpeg_encode(&raw, samples.data(), &encoded, &encodedLength), 1);
        Owned<unsigned char> ownedInput(encoded);
        unsigned char* output = nullptr;
        std::size_t length = 0;
        EXPECT_EQ(brimvaler_jpeg_recompress(encoded, encodedLength, &output, &length), 1) << progressive;
        Owned<unsigned char> owned(output);
    }

    // 550 bytes that claim 20,558 × 2,185 pixels (from the fuzz target, where the library took
    // about 2 GB for them), and a real picture cut a little way into its scan.
    Bytes photo = makeJPEG(ImageSettings{.width = 2000, .height = 2000});
    const std::size_t scan = segmentsOf(photo).back().offset;
    const std::vector<Bytes> inputs = {
        testing_support::readFile(testing_support::fuzzInput("jpeg_codec", "huge-picture-in-550-bytes.jpg")),
        Bytes(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(scan + 400))};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        unsigned char* output = nullptr;
        std::size_t length = 0;
        EXPECT_EQ(brimvaler_jpeg_recompress(inputs[i].data(), inputs[i].size(), &output, &length), 0) << i;
        EXPECT_EQ(output, nullptr) << i;
    }
}

TEST(JPEGRecompress, RefusesMissingArguments) {
    Bytes jpeg = makeJPEG(ImageSettings{});
    unsigned char* output = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(brimvaler_jpeg_recompress(nullptr, jpeg.size(), &output, &length), 0);
    EXPECT_EQ(brimvaler_jpeg_recompress(jpeg.data(), 0, &output, &length), 0);
    EXPECT_EQ(brimvaler_jpeg_recompress(jpeg.data(), jpeg.size(), nullptr, &length), 0);
    EXPECT_EQ(brimvaler_jpeg_recompress(jpeg.data(), jpeg.size(), &output, nullptr), 0);
    EXPECT_EQ(output, nullptr);
}

struct ScaledRequest {
    int width = 0;
    int height = 0;
    int components = 3;
    int minimumWidth = 1;
    int minimumHeight = 1;
    std::size_t maximumBytes = std::size_t{1} << 30;
};

struct ScaledResult {
    int result = 0;
    bool pixelsCleared = false;
    int width = 0;
    int height = 0;
    Bytes pixels;
};

ScaledResult decodeScaled(const Bytes& jpeg, const ScaledRequest& request) {
    unsigned char sentinel = 0;
    unsigned char* pixels = &sentinel;
    ScaledResult scaled;
    scaled.result = brimvaler_jpeg_decode_scaled(
        jpeg.data(), jpeg.size(), request.width, request.height, request.components, request.minimumWidth,
        request.minimumHeight, request.maximumBytes, &pixels, &scaled.width, &scaled.height);
    if (scaled.result == 1) {
        Owned<unsigned char> owned(pixels);
        scaled.pixels.assign(
            pixels, pixels + static_cast<std::size_t>(scaled.width) * scaled.height * request.components);
    } else {
        scaled.pixelsCleared = pixels == nullptr;
    }
    return scaled;
}

// Two 4,000 x 3,000 YCbCr photos, baseline and progressive, made once for the suite.
class JPEGDecodeScaledPhoto : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ImageSettings settings;
        settings.width = 4000;
        settings.height = 3000;
        baseline_ = new Bytes(makeJPEG(settings));
        settings.progressive = true;
        progressive_ = new Bytes(makeJPEG(settings));
    }
    static void TearDownTestSuite() {
        delete baseline_;
        delete progressive_;
        baseline_ = progressive_ = nullptr;
    }
    static Bytes* baseline_;
    static Bytes* progressive_;
};

Bytes* JPEGDecodeScaledPhoto::baseline_ = nullptr;
Bytes* JPEGDecodeScaledPhoto::progressive_ = nullptr;

TEST_F(JPEGDecodeScaledPhoto, PicksTheSmallestCoveringScaleWithinTheByteCap) {
    struct Case {
        const char* name;
        bool progressive;
        int minimumWidth;
        int minimumHeight;
        std::size_t maximumBytes;
        int width;  // 0: the call fails
        int height;
        int scale;
    };
    const Case cases[] = {
        {"2/8 covers 900 x 600", false, 900, 600, std::size_t{1} << 30, 1000, 750, 2},
        {"1/8 covers its own size", false, 500, 375, std::size_t{1} << 30, 500, 375, 1},
        {"full size needs 36,000,000", false, 4000, 3000, 36'000'000, 4000, 3000, 8},
        {"full size over the cap", false, 4000, 3000, 35'999'999, 0, 0, 0},
        {"2/8 fits the same cap", false, 900, 600, 35'999'999, 1000, 750, 2},
        {"2/8 at exactly its bytes", false, 900, 600, 2'250'000, 1000, 750, 2},
        {"2/8 one byte short", false, 900, 600, 2'249'999, 0, 0, 0},
        {"no scale covers it", false, 4001, 3000, std::size_t{1} << 30, 0, 0, 0},
        {"progressive under 72,000,000", true, 900, 600, 71'999'999, 0, 0, 0},
        {"progressive at 72,000,000", true, 900, 600, 72'000'000, 1000, 750, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& jpeg = c.progressive ? *progressive_ : *baseline_;
        ScaledResult scaled =
            decodeScaled(jpeg, {4000, 3000, 3, c.minimumWidth, c.minimumHeight, c.maximumBytes});
        if (c.width == 0) {
            EXPECT_EQ(scaled.result, 0);
            EXPECT_TRUE(scaled.pixelsCleared);
            continue;
        }
        ASSERT_EQ(scaled.result, 1);
        EXPECT_EQ(scaled.width, c.width);
        EXPECT_EQ(scaled.height, c.height);
        Decoded reference = referenceDecode(jpeg, c.scale, 3);
        EXPECT_TRUE(scaled.pixels == reference.pixels);
    }
}

// A 12 MP picture's whole-picture buffers (tens of megabytes each, in the decoder and the encoder)
// come from the library's large blocks, not from the small ones malloc serves.
TEST_F(JPEGDecodeScaledPhoto, RecompressesAPhotoOfManyMegabytesKeepingEveryCoefficient) {
    ASSERT_FALSE(progressive_->empty());
    Recompressed output = recompress(*progressive_);
    ASSERT_EQ(output.result, 1);
    EXPECT_EQ(frameMarkerOf(output.bytes), 0xC2);
    EXPECT_TRUE(coefficientsOf(output.bytes) == coefficientsOf(*progressive_));
}

TEST(JPEGDecodeScaled, DecodesOnlyWhatTheCallerDescribed) {
    auto image = [](test_jpeg_model model) {
        ImageSettings settings;
        settings.width = 400;
        settings.height = 300;
        settings.model = model;
        return makeJPEG(settings);
    };
    Bytes ycbcr = image(test_jpeg_ycbcr);
    Bytes grey = image(test_jpeg_grey);
    Bytes rgb = image(test_jpeg_rgb);
    Bytes cmyk = image(test_jpeg_cmyk);
    struct Case {
        const char* name;
        const Bytes* jpeg;
        ScaledRequest request;
        bool succeeds;
    };
    const Case cases[] = {
        {"YCbCr as RGB", &ycbcr, {400, 300, 3}, true},
        {"grey as grey", &grey, {400, 300, 1}, true},
        {"RGB-coded as RGB", &rgb, {400, 300, 3}, true},
        {"grey as three components", &grey, {400, 300, 3}, false},
        {"YCbCr as one component", &ycbcr, {400, 300, 1}, false},
        {"CMYK as three components", &cmyk, {400, 300, 3}, false},
        {"CMYK as four components", &cmyk, {400, 300, 4}, false},
        {"another width", &ycbcr, {401, 300, 3}, false},
        {"another height", &ycbcr, {400, 299, 3}, false},
        {"no minimum width", &ycbcr, {400, 300, 3, 0, 1}, false},
        {"no minimum height", &ycbcr, {400, 300, 3, 1, 0}, false},
        {"no byte cap", &ycbcr, {400, 300, 3, 1, 1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScaledResult scaled = decodeScaled(*c.jpeg, c.request);
        if (!c.succeeds) {
            EXPECT_EQ(scaled.result, 0);
            EXPECT_TRUE(scaled.pixelsCleared);
            continue;
        }
        ASSERT_EQ(scaled.result, 1);
        EXPECT_EQ(scaled.width, 50);  // 1/8 covers a 1 x 1 minimum
        EXPECT_EQ(scaled.height, 38);
        EXPECT_TRUE(scaled.pixels == referenceDecode(*c.jpeg, 1, c.request.components).pixels);
    }
}

TEST(JPEGDecodeScaled, FailsWhereLibjpegWouldInventPixels) {
    ImageSettings settings;
    settings.width = 400;
    settings.height = 300;
    Bytes baseline = makeJPEG(settings);
    settings.progressive = true;
    Bytes progressive = makeJPEG(settings);
    ScaledRequest whole{400, 300, 3, 400, 300};
    ASSERT_EQ(decodeScaled(progressive, whole).result, 1);

    // Cut half-way through the last scan of the progressive file, and through the baseline's only scan.
    std::size_t lastScan = 0;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) lastScan = i;
    ASSERT_GT(lastScan, 0u);
    Bytes cutProgressive(progressive.begin(), progressive.begin() + static_cast<std::ptrdiff_t>(
                                                                        (lastScan + progressive.size()) / 2));
    Bytes cutBaseline(baseline.begin(),
                      baseline.begin() + static_cast<std::ptrdiff_t>(baseline.size() * 2 / 3));
    // A scan whose entropy-coded data runs into a stray marker.
    Bytes corrupt = baseline;
    corrupt[corrupt.size() / 2] = 0xFF;
    corrupt[corrupt.size() / 2 + 1] = 0xD0 + 5;

    for (const Bytes* damaged : {&cutProgressive, &cutBaseline, &corrupt}) {
        ScaledResult scaled = decodeScaled(*damaged, whole);
        EXPECT_EQ(scaled.result, 0);
        EXPECT_TRUE(scaled.pixelsCleared);
    }

    // 191 bytes whose header claims 28,769 x 29,281 grey pixels and whose scan ends at once: the
    // first invented row fails the call (kept from the fuzz target, which once spent seconds
    // filling every row before refusing them).
    const Bytes claim = testing_support::readFile(
        testing_support::fuzzInput("jpeg_scaled_decode", "huge-header-no-data.jpg"));
    ScaledResult scaled = decodeScaled(claim, {28769, 29281, 1, 9590, 9761, std::size_t{256} << 20});
    EXPECT_EQ(scaled.result, 0);
    EXPECT_TRUE(scaled.pixelsCleared);
}

TEST(JPEGDecodeScaled, RefusesForeignBytesAndMissingArguments) {
    Bytes jpeg = makeJPEG(ImageSettings{});
    Bytes text = textBytes("plainly not a JPEG file at all");
    EXPECT_EQ(decodeScaled(text, {64, 48, 3}).result, 0);
    EXPECT_EQ(decodeScaled(Bytes(jpeg.begin(), jpeg.begin() + 40), {64, 48, 3}).result, 0);
    EXPECT_EQ(decodeScaled(jpeg, {64, 48, 2}).result, 0);

    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    EXPECT_EQ(brimvaler_jpeg_decode_scaled(nullptr, jpeg.size(), 64, 48, 3, 1, 1, 1 << 20, &pixels, &width,
                                           &height),
              0);
    EXPECT_EQ(
        brimvaler_jpeg_decode_scaled(jpeg.data(), 0, 64, 48, 3, 1, 1, 1 << 20, &pixels, &width, &height), 0);
    EXPECT_EQ(brimvaler_jpeg_decode_scaled(jpeg.data(), jpeg.size(), 64, 48, 3, 1, 1, 1 << 20, nullptr,
                                           &width, &height),
              0);
    EXPECT_EQ(brimvaler_jpeg_decode_scaled(jpeg.data(), jpeg.size(), 64, 48, 3, 1, 1, 1 << 20, &pixels,
                                           nullptr, &height),
              0);
    EXPECT_EQ(brimvaler_jpeg_decode_scaled(jpeg.data(), jpeg.size(), 64, 48, 3, 1, 1, 1 << 20, &pixels,
                                           &width, nullptr),
              0);
    EXPECT_EQ(pixels, nullptr);
    brimvaler_jpeg_free(nullptr);
}

}  // namespace
