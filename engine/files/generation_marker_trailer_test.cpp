// Writing, reading and verifying the embedded generation markers on small files of each format.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/files/file_version.h"
#include "engine/files/generation_marker.h"
#include "engine/files/generation_marker_record.h"
#include "engine/formats/images/gif_error.h"
#include "engine/formats/images/png_chunk.h"
#include "engine/formats/images/png_error.h"
#include "engine/formats/video-containers/webm_failure.h"
#include "platform/fs/extended_attributes.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::bytesOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;
using Kind = GenerationMarker::Kind;

Bytes pngFixture() {
    const std::vector<PNGChunk> chunks{
        {"IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}},
        {"IDAT", {0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01}},
        {"IEND", {}},
    };
    return PNGChunk::assemble(chunks);
}

Bytes gifFixture() {
    Bytes bytes = bytesOf("GIF89a");
    bytes.insert(bytes.end(), {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});  // screen
    bytes.insert(bytes.end(),
                 {0x2C, 0, 0, 0, 0, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00});  // image
    bytes.push_back(0x3B);
    return bytes;
}

Bytes pdfFixture() {
    return bytesOf("%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n");
}

Bytes isoFixture() {
    Bytes bytes{0, 0, 0, 0x14, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0, 'i', 's', 'o', 'm'};
    bytes.insert(bytes.end(), {0, 0, 0, 0x10, 'm', 'd', 'a', 't', 1, 2, 3, 4, 5, 6, 7, 8});
    return bytes;
}

Bytes webmFixture() {
    Bytes bytes{0x1A, 0x45, 0xDF, 0xA3, 0x87, 0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'};
    bytes.insert(bytes.end(), {0x18, 0x53, 0x80, 0x67, 0x84, 1, 2, 3, 4});  // a tiny segment
    return bytes;
}

struct Fixture {
    Kind kind;
    Bytes (*make)();
    const char* name;
};

const Fixture kFixtures[] = {
    {Kind::png, pngFixture, "a.png"},    {Kind::gif, gifFixture, "a.gif"},
    {Kind::pdf, pdfFixture, "a.pdf"},    {Kind::video, isoFixture, "a.mp4"},
    {Kind::audio, isoFixture, "a.m4a"},  {Kind::heic, isoFixture, "a.heic"},
    {Kind::webm, webmFixture, "a.webm"},
};

std::string recordOf(Kind kind, CompressionLevel level, const Bytes& content) {
    TempDir dir;
    writeFile(dir / "content", content);
    return "Brimvaler2|" + std::string(kind.rawValue()) + "|" + std::string(level.rawValue()) + "|" +
           contentDigest(dir / "content");
}

// The file as the marker must leave it: the trailer appended, or inserted before IEND or the GIF
// trailer byte.
Bytes stamped(Kind kind, const Bytes& content, const std::string& record) {
    const Bytes text = bytesOf(record);
    Bytes out;
    const auto n = record.size();
    switch (kind) {
        case Kind::pdf:
            out = content;
            out.insert(out.end(), {0x0A, '%'});
            out.insert(out.end(), text.begin(), text.end());
            out.push_back(0x0A);
            break;
        case Kind::webm:
            out = content;
            out.insert(out.end(), {0xEC, static_cast<std::uint8_t>(0x40 | (n >> 8)),
                                   static_cast<std::uint8_t>(n & 0xFF)});
            out.insert(out.end(), text.begin(), text.end());
            break;
        case Kind::png: {
            out.assign(content.begin(), content.end() - 12);
            const PNGChunk chunk{"bvMk", text};
            const auto bytes = PNGChunk::assemble(std::span(&chunk, 1));
            out.insert(out.end(), bytes.begin() + 8, bytes.end());
            out.insert(out.end(), content.end() - 12, content.end());
            break;
        }
        case Kind::gif:
            out.assign(content.begin(), content.end() - 1);
            out.insert(out.end(), {0x21, 0xFE, static_cast<std::uint8_t>(n)});
            out.insert(out.end(), text.begin(), text.end());
            out.insert(out.end(), {0x00, 0x3B});
            break;
        default: {
            out = content;
            const auto size = static_cast<std::uint32_t>(n + 8);
            out.insert(
                out.end(),
                {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                 static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size), 'f', 'r', 'e', 'e'});
            out.insert(out.end(), text.begin(), text.end());
        }
    }
    return out;
}

int occurrences(const Bytes& bytes, std::string_view text) {
    int count = 0;
    for (auto it = bytes.begin();
         (it = std::search(it, bytes.end(), text.begin(), text.end())) != bytes.end(); ++it) {
        ++count;
    }
    return count;
}

TEST(GenerationMarkerTrailerTest, WriteReadAndVerifyRoundTripOnEachFormat) {
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const auto url = dir / f.name;
        const Bytes content = f.make();
        writeFile(url, content);

        GenerationMarker{f.kind, CompressionLevel::optimal}.write(url);

        const auto record = recordOf(f.kind, CompressionLevel::optimal, content);
        EXPECT_EQ(readFile(url), stamped(f.kind, content, record));
        EXPECT_EQ(platform::fs::readExtendedAttribute("user." + std::string(f.kind.rawValue()), url),
                  bytesOf(record));

        const auto read = detail::readGenerationMarker(f.kind, url);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->level, CompressionLevel::optimal);
        EXPECT_EQ(read->digest, contentDigest(url, read->range));

        EXPECT_EQ(GenerationMarker::verify(f.kind, url),
                  (GenerationMarker{f.kind, CompressionLevel::optimal}));
    }
}

TEST(GenerationMarkerTrailerTest, AnyChangeOutsideTheTrailerOrAnotherKindFindsNothing) {
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const auto url = dir / f.name;
        writeFile(url, f.make());
        GenerationMarker{f.kind, CompressionLevel::hard}.write(url);
        const Bytes marked = readFile(url);
        const auto range = detail::readGenerationMarker(f.kind, url)->range;

        for (Kind other : Kind::allCases) {
            if (other != f.kind) {
                EXPECT_FALSE(GenerationMarker::verify(other, url)) << Kind(other).rawValue();
            }
        }
        // The first byte, the last byte before the trailer, and (PNG, GIF) the bytes after it.
        std::vector<std::size_t> positions{0, range.lower - 1};
        if (range.upper < marked.size()) positions.push_back(marked.size() - 1);
        for (std::size_t position : positions) {
            Bytes changed = marked;
            changed[position] ^= 0x01;
            writeFile(url, changed);
            EXPECT_FALSE(GenerationMarker::verify(f.kind, url)) << position;
        }
        // Data appended after stamping pushes the trailer out of the last 512 bytes.
        Bytes appended = marked;
        appended.insert(appended.end(), 600, 0);
        writeFile(url, appended);
        EXPECT_FALSE(detail::readGenerationMarker(f.kind, url));
    }
}

TEST(GenerationMarkerTrailerTest, StampingAgainReplacesTheOlderRecord) {
    for (const auto& f : kFixtures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const auto url = dir / f.name;
        const Bytes content = f.make();
        writeFile(url, content);
        GenerationMarker{f.kind, CompressionLevel::light}.write(url);
        const auto first = detail::readGenerationMarker(f.kind, url);
        GenerationMarker{f.kind, CompressionLevel::hard}.write(url);

        const Bytes bytes = readFile(url);
        EXPECT_EQ(occurrences(bytes, "Brimvaler2|"), 1);
        EXPECT_EQ(bytes, stamped(f.kind, content, recordOf(f.kind, CompressionLevel::hard, content)));
        const auto second = detail::readGenerationMarker(f.kind, url);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(second->digest, first->digest);
        EXPECT_EQ(GenerationMarker::verify(f.kind, url), (GenerationMarker{f.kind, CompressionLevel::hard}));
    }
}

TEST(GenerationMarkerTrailerTest, TheOfficeKindsStoreNothing) {
    TempDir dir;
    const auto url = dir / "a.docx";
    writeFile(url, "PK document");
    for (Kind kind : {Kind::office, Kind::officeResources}) {
        GenerationMarker{kind, CompressionLevel::optimal}.write(url);
        EXPECT_EQ(readFile(url), bytesOf("PK document"));
        EXPECT_FALSE(platform::fs::readExtendedAttribute("user." + std::string(Kind(kind).rawValue()), url));
        EXPECT_FALSE(GenerationMarker::verify(kind, url));
    }
}

TEST(GenerationMarkerTrailerTest, FilesWithoutTheirClosingElementCannotBeStamped) {
    TempDir dir;
    writeFile(dir / "empty", "");
    EXPECT_THROW(GenerationMarker({Kind::png, CompressionLevel::optimal}).write(dir / "empty"), PNGError);
    EXPECT_THROW(GenerationMarker({Kind::gif, CompressionLevel::optimal}).write(dir / "empty"), GIFError);
    writeFile(dir / "noiend.png", std::string(40, 'x'));
    EXPECT_THROW(GenerationMarker({Kind::png, CompressionLevel::optimal}).write(dir / "noiend.png"),
                 PNGError);
    EXPECT_THROW(GenerationMarker({Kind::pdf, CompressionLevel::optimal}).write(dir / "missing"),
                 std::system_error);
    EXPECT_FALSE(GenerationMarker::verify(Kind::pdf, dir / "empty"));
    EXPECT_FALSE(GenerationMarker::verify(Kind::pdf, dir / "missing"));
}

TEST(GenerationMarkerTrailerTest, TheWebMSizeMustBeTwoBytesWide) {
    TempDir dir;
    const auto url = dir / "a.webm";
    const Bytes content = webmFixture();
    const auto record = recordOf(Kind::webm, CompressionLevel::optimal, content);
    const Bytes text = bytesOf(record);

    // The shortest form, one byte wide, is not the marker's.
    Bytes oneByte = content;
    oneByte.insert(oneByte.end(), {0xEC, static_cast<std::uint8_t>(0x80 | record.size())});
    oneByte.insert(oneByte.end(), text.begin(), text.end());
    writeFile(url, oneByte);
    EXPECT_FALSE(detail::readGenerationMarker(Kind::webm, url));

    // A size that begins with 0x00 is malformed for the EBML reader.
    Bytes zero = content;
    zero.insert(zero.end(), {0xEC, 0x00, 0x00});
    zero.insert(zero.end(), text.begin(), text.end());
    writeFile(url, zero);
    EXPECT_THROW(detail::readGenerationMarker(Kind::webm, url), WebMFailure);
    EXPECT_FALSE(GenerationMarker::verify(Kind::webm, url));
}

TEST(GenerationMarkerTrailerTest, ARecordWithANonHexDigestIsReadButNeverVerifies) {
    TempDir dir;
    const auto url = dir / "a.pdf";
    const std::string record = "Brimvaler2|com.brimvaler.pdfOptimization|light|" + std::string(64, 'z');
    Bytes bytes = pdfFixture();
    bytes.insert(bytes.end(), {0x0A, '%'});
    bytes.insert(bytes.end(), record.begin(), record.end());
    bytes.push_back(0x0A);
    writeFile(url, bytes);
    const auto read = detail::readGenerationMarker(Kind::pdf, url);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->digest, std::string(64, 'z'));
    EXPECT_FALSE(GenerationMarker::verify(Kind::pdf, url));
}

}  // namespace
}  // namespace zorvane
