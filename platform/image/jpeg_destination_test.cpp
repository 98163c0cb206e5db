#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include "platform/image/image_destination.h"
#include "platform/image/image_source.h"
#include "platform/image/jpeg_quality_calibration.h"
#include "platform/image/window_ssim.h"
#include "platform/image/ycbcr_rows.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;
using namespace platform::image;

// What libjpeg itself reads from a file's header.
struct Header {
    J_COLOR_SPACE space = JCS_UNKNOWN;
    int components = 0;
    int lumaH = 0, lumaV = 0;
    bool adobe = false;
    bool jfif = false;
    int densityUnit = 0;
    int xDensity = 0;
    bool progressive = false;
    bool optimizedHuffman = true;
};

struct ErrorExit {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void failed(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<ErrorExit*>(cinfo->err)->jump, 1);
}

bool readHeader(const Bytes& bytes, Header& header) {
    jpeg_decompress_struct cinfo{};
    ErrorExit errors{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = failed;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    header.space = cinfo.jpeg_color_space;
    header.components = cinfo.num_components;
    header.lumaH = cinfo.comp_info[0].h_samp_factor;
    header.lumaV = cinfo.comp_info[0].v_samp_factor;
    header.adobe = cinfo.saw_Adobe_marker;
    header.jfif = cinfo.saw_JFIF_marker;
    header.densityUnit = cinfo.density_unit;
    header.xDensity = cinfo.X_density;
    header.progressive = cinfo.progressive_mode;
    jpeg_destroy_decompress(&cinfo);
    return true;
}

Image pattern(ColorModel model, int components, int bits = 8) {
    Image image;
    image.width = 40;
    image.height = 24;
    image.bitsPerComponent = bits;
    image.componentsPerPixel = components;
    image.colorSpace = ColorSpace::untagged(model);
    image.bytesPerRow = static_cast<std::size_t>(image.width) * components * (bits / 8);
    image.data.resize(image.bytesPerRow * static_cast<std::size_t>(image.height));
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] = static_cast<std::uint8_t>(i * 7 / 5);
    return image;
}

Bytes write(const Image& image, const DestinationOptions& options, const std::filesystem::path& path) {
    auto destination = ImageDestination::create(path, types::jpeg, 1);
    if (!destination || !destination->addImage(image, options) || !destination->finalize()) return {};
    return readFile(path);
}

TEST(JPEGDestination, QualityComesBackFromTheCalibration) {
    struct Case {
        double quality;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{0.0, 23},
                                           {0.05, 23},
                                           {0.10, 24},
                                           {0.5833333333, 85},
                                           {0.4666666667, 75},
                                           {0.375, 60},
                                           {0.92, 96},
                                           {0.95, 96},
                                           {0.9875, 99},
                                           {1.0, 100},
                                           {1.5, 100}}) {
        EXPECT_EQ(libjpegQuality(c.quality), c.expected) << c.quality;
    }
}

TEST(JPEGDestination, ColourModelsAndHeaders) {
    TempDir dir;
    struct Case {
        const char* name;
        Image image;
        J_COLOR_SPACE space;
        int components;
        bool adobe;
    };
    Image rgba = pattern(ColorModel::rgb, 4);
    rgba.alphaInfo = AlphaInfo::last;
    const std::vector<Case> cases{
        {"grey", pattern(ColorModel::monochrome, 1), JCS_GRAYSCALE, 1, false},
        {"rgb", pattern(ColorModel::rgb, 3), JCS_YCbCr, 3, false},
        {"opaque rgba", rgba, JCS_YCbCr, 3, false},
        {"cmyk", pattern(ColorModel::cmyk, 4), JCS_CMYK, 4, true},
    };
    for (const auto& c : cases) {
        DestinationOptions options;
        options.lossyQuality = 0.9;
        options.dpiWidth = options.dpiHeight = 300.0;
        const Bytes bytes = write(c.image, options, dir / (std::string(c.name) + ".jpg"));
        ASSERT_FALSE(bytes.empty()) << c.name;
        Header header;
        ASSERT_TRUE(readHeader(bytes, header)) << c.name;
        EXPECT_EQ(header.space, c.space) << c.name;
        EXPECT_EQ(header.components, c.components) << c.name;
        EXPECT_EQ(header.adobe, c.adobe) << c.name;
        EXPECT_FALSE(header.progressive) << c.name;
        if (c.space == JCS_YCbCr) {
            EXPECT_EQ(std::pair(header.lumaH, header.lumaV), std::pair(2, 2));
        }
        if (!c.adobe) {
            EXPECT_TRUE(header.jfif);
            EXPECT_EQ(header.densityUnit, 1);
            EXPECT_EQ(header.xDensity, 300);
        }
    }
}

TEST(JPEGDestination, CMYKAndSixteenBitSamplesComeBackThroughTheSource) {
    TempDir dir;
    DestinationOptions options;
    options.lossyQuality = 1.0;
    // Flat CMYK: Adobe's files store inverted samples, which the source turns back.
    Image cmyk = pattern(ColorModel::cmyk, 4);
    for (std::size_t i = 0; i < cmyk.data.size(); ++i)
        cmyk.data[i] = static_cast<std::uint8_t>(40 * (i % 4) + 10);
    Bytes bytes = write(cmyk, options, dir / "cmyk.jpg");
    auto source = ImageSource::createWithData(bytes, {});
    ASSERT_TRUE(source);
    auto frame = source->decodeFrame(0);
    ASSERT_TRUE(frame && frame->complete);
    for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(frame->image.data[static_cast<std::size_t>(c)], 40 * c + 10, 2) << c;

    // 16-bit grey 0x1234 rounds to 18, as the PNG reader rounds.
    Image grey = pattern(ColorModel::monochrome, 1, 16);
    auto* samples = reinterpret_cast<std::uint16_t*>(grey.data.data());
    for (std::size_t i = 0; i < grey.data.size() / 2; ++i) samples[i] = 0x1234;
    bytes = write(grey, options, dir / "grey.jpg");
    source = ImageSource::createWithData(bytes, {});
    ASSERT_TRUE(source);
    frame = source->decodeFrame(0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->image.data[0], 18);
}

// Decodes with the system's libjpeg: the samples, and the ICC profile reassembled from its segments.
template <class Samples>
bool decode(const Bytes& bytes, Samples& samples, Bytes* icc = nullptr, J_COLOR_SPACE space = JCS_RGB) {
    jpeg_decompress_struct cinfo{};
    ErrorExit errors{};
    cinfo.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = failed;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    if (icc) {
        JOCTET* profile = nullptr;
        unsigned int length = 0;
        if (jpeg_read_icc_profile(&cinfo, &profile, &length)) icc->assign(profile, profile + length);
        std::free(profile);
    }
    cinfo.out_color_space = space;
    jpeg_start_decompress(&cinfo);
    const std::size_t row =
        std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components);
    samples.resize(row * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW at = samples.data() + row * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &at, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

// Smooth light and colour fields with sensor-like noise, as photos have.
Image photo(int width, int height) {
    Image image = pattern(ColorModel::rgb, 3);
    image.width = width;
    image.height = height;
    image.bytesPerRow = static_cast<std::size_t>(width) * 3;
    image.data.assign(image.bytesPerRow * static_cast<std::size_t>(height), 0);
    std::uint32_t state = 1;
    std::uint8_t* p = image.data.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, p += 3) {
            const double u = x / double(width), v = y / double(height);
            const double light = 0.5 + 0.35 * std::sin(6 * u + 2 * v) * std::cos(4 * v);
            const double tints[3] = {0.9 + 0.1 * u, 0.8, 0.6 + 0.3 * v};
            for (int c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                const double value = 255 * light * tints[c] + static_cast<int>((state >> 16) % 9) - 4;
                p[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

// SSIM as files store colour: full-range BT.601 luma and chroma, weighted 4:1:1 as 4:2:0 keeps them.
double ssimAgainst(const Image& image, const std::vector<std::uint8_t>& decodedYCbCr) {
    WindowSSIM ssim(static_cast<std::size_t>(image.width), 3, {4, 1, 1});
    std::vector<std::uint8_t> row(image.bytesPerRow);
    for (std::int64_t y = 0; y < image.height; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * image.bytesPerRow;
        std::copy_n(image.data.data() + at, row.size(), row.data());
        toYCbCr(row.data(), static_cast<std::size_t>(image.width));
        ssim.addRows(row.data(), decodedYCbCr.data() + at);
    }
    return ssim.mean();
}

// The plain encoder: the system's libjpeg with its standard tables, Huffman tables optimised.
Bytes plainEncoding(const Image& image, int quality) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    for (int y = 0; y < image.height; ++y) {
        JSAMPROW row =
            const_cast<std::uint8_t*>(image.data.data()) + static_cast<std::size_t>(y) * image.bytesPerRow;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    const Bytes bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// Every quality level: without the trellis trial the file is what the plain libjpeg encoder makes
// with the same standard tables; with it, never less similar to the input than that, nor larger.
TEST(JPEGDestination, NoLessSimilarNorLargerThanThePlainEncoder) {
    TempDir dir;
    // A camera's JPEG, decoded: what the lossy road re-encodes.
    Image image = photo(640, 480);
    ASSERT_TRUE(decode(plainEncoding(image, 92), image.data));
    bool trellisSeen = false;
    for (const double quality : {0.3, 0.5, 0.75, 0.9}) {
        const Bytes plain = plainEncoding(image, libjpegQuality(quality));
        std::vector<std::uint8_t> reference;
        ASSERT_TRUE(decode(plain, reference, nullptr, JCS_YCbCr));
        for (const bool trial : {false, true}) {
            DestinationOptions options;
            options.lossyQuality = quality;
            options.trellisTrial = trial;
            const Bytes bytes = write(image, options, dir / "photo.jpg");
            ASSERT_FALSE(bytes.empty());
            if (!trial) {
                EXPECT_EQ(bytes, plain) << quality;
                continue;
            }
            std::vector<std::uint8_t> written;
            ASSERT_TRUE(decode(bytes, written, nullptr, JCS_YCbCr));
            EXPECT_GE(ssimAgainst(image, written), ssimAgainst(image, reference)) << quality;
            EXPECT_LE(bytes.size(), plain.size()) << quality;
            trellisSeen = trellisSeen || bytes != plain;
        }
    }
    // The trellis won somewhere; otherwise this test shows nothing of it.
    EXPECT_TRUE(trellisSeen);
}

// A profile larger than one segment is split over numbered segments that decoders reassemble.
TEST(JPEGDestination, LargeICCProfileSpansSegments) {
    TempDir dir;
    DestinationOptions options;
    options.icc = Bytes(150000);
    for (std::size_t i = 0; i < options.icc->size(); ++i)
        (*options.icc)[i] = static_cast<std::uint8_t>(i * 13 / 7);
    const Bytes bytes = write(pattern(ColorModel::rgb, 3), options, dir / "icc.jpg");
    std::vector<std::uint8_t> samples;
    Bytes icc;
    ASSERT_TRUE(decode(bytes, samples, &icc));
    EXPECT_EQ(icc, *options.icc);
}

// A block that does not fit one segment is refused, never cut; nothing is written.
TEST(JPEGDestination, OversizedBlocksAreRefused) {
    TempDir dir;
    const Image image = pattern(ColorModel::rgb, 3);
    for (const auto& [name, size] :
         std::vector<std::pair<std::string, std::size_t>>{{"exif", 65528}, {"xmp", 65505}}) {
        DestinationOptions options;
        (name == "exif" ? options.exif : options.xmp) = Bytes(size, 0);
        EXPECT_TRUE(write(image, options, dir / (name + ".jpg")).empty()) << name;
        EXPECT_FALSE(std::filesystem::exists(dir / (name + ".jpg"))) << name;
        // One byte less fits.
        (name == "exif" ? options.exif : options.xmp) = Bytes(size - 1, 0);
        EXPECT_FALSE(write(image, options, dir / (name + "-fits.jpg")).empty()) << name;
    }
}

}  // namespace
