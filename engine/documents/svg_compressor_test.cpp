// The SVG compressor: its size limit, the files it declines or refuses, and output that no level or
// effort changes.

#include "engine/documents/svg_compressor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_test_documents.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::bytesOf;
using testing_support::readFile;
using testing_support::writeFile;

// A well-formed document of exactly size bytes that cleans to "<svg></svg>".
std::string paddedDocument(std::size_t size) {
    std::string text = "<svg>";
    text.resize(size - 6, '\n');
    return text + "</svg>";
}

class SVGCompression : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    SVGCompressor compressor;

    CodecOutput compress(const std::string& text, const fs::path& destination,
                         CompressionLevel level = CompressionLevel::optimal,
                         CompressionEffort effort = CompressionEffort::standard) {
        writeFile(dir / "source.svg", text);
        return compressor.compress(dir / "source.svg", destination, level, effort);
    }
};

TEST_F(SVGCompression, SupportsSVGOnly) {
    EXPECT_TRUE(compressor.supports(MediaFormat::svg()));
    EXPECT_FALSE(compressor.supports(MediaFormat::pdf()));
    EXPECT_FALSE(compressor.supports(MediaFormat::image(ImageFormat::png)));
}

TEST_F(SVGCompression, FilesOver32MiBAreDeclinedAndOneOfExactly32MiBIsCleaned) {
    const fs::path over = dir / "over.svg";
    EXPECT_EQ(compress(paddedDocument(SVGCompressor::maximumBytes + 1), over),
              CodecOutput::declined(CodecDeclineReason::unsupportedDocument()));
    EXPECT_FALSE(fs::exists(over));

    const fs::path exact = dir / "exact.svg";
    EXPECT_EQ(compress(paddedDocument(SVGCompressor::maximumBytes), exact),
              CodecOutput::wrote(std::nullopt, true));
    EXPECT_EQ(readFile(exact), bytesOf("<svg></svg>"));
}

TEST_F(SVGCompression, ForeignEncodingsAreDeclinedAndBrokenNestingIsThrown) {
    const std::string utf16("\xFF\xFE<\0s\0v\0g\0/\0>\0", 14);
    const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><svg>caf\xE9</svg>";
    const std::string latin1AsASCII = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><svg/>";
    for (const auto& text : {utf16, latin1, latin1AsASCII}) {
        const fs::path destination = dir / "declined.svg";
        EXPECT_EQ(compress(text, destination),
                  CodecOutput::declined(CodecDeclineReason::unsupportedDocument()));
        EXPECT_FALSE(fs::exists(destination));
    }
    try {
        compress("<svg><g></svg>", dir / "broken.svg");
        FAIL() << "no failure";
    } catch (const SVGCleaner::Failure& failure) {
        EXPECT_EQ(failure.value, SVGCleaner::Failure::malformed);
    }
    EXPECT_FALSE(fs::exists(dir / "broken.svg"));
    EXPECT_THROW(compressor.compress(dir / "absent.svg", dir / "out.svg", CompressionLevel::optimal,
                                     CompressionEffort::standard),
                 std::system_error);
}

TEST_F(SVGCompression, TheOutputIsTheSameAtEveryLevelAndEffortAndACleanFileIsRewritten) {
    const std::string source = svg_testing::kNodeEditorDrawing;
    const auto expected = SVGCleaner::clean(bytesOf(source));
    for (const auto level : {CompressionLevel::light, CompressionLevel::optimal, CompressionLevel::hard}) {
        for (const auto effort : {CompressionEffort::standard, CompressionEffort::maximum}) {
            // An existing destination is overwritten.
            writeFile(dir / "out.svg", std::string(100'000, 'x'));
            EXPECT_EQ(compress(source, dir / "out.svg", level, effort),
                      CodecOutput::wrote(std::nullopt, true));
            EXPECT_EQ(readFile(dir / "out.svg"), expected);
        }
    }
    const std::string clean(expected.begin(), expected.end());
    EXPECT_EQ(compress(clean, dir / "again.svg"), CodecOutput::wrote(std::nullopt, true));
    EXPECT_EQ(readFile(dir / "again.svg"), expected);
}

TEST_F(SVGCompression, TheDestinationIsNeverWrittenThroughALink) {
    writeFile(dir / "target.txt", "keep");
    fs::create_symlink(dir / "target.txt", dir / "link.svg");
    EXPECT_THROW(compress("<svg/>", dir / "link.svg"), std::system_error);
    EXPECT_EQ(readFile(dir / "target.txt"), bytesOf("keep"));
}

}  // namespace
}  // namespace zorvane
