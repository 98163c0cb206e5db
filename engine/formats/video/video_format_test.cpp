#include "engine/formats/video/video_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/video-containers/ebml.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// An ISO "ftyp" box with the given major brand and compatible brands.
Bytes ftyp(std::string_view major, std::vector<std::string_view> compatible = {}) {
    Bytes box{0, 0, 0, static_cast<std::uint8_t>(16 + 4 * compatible.size())};
    auto add = [&](std::string_view s) { box.insert(box.end(), s.begin(), s.end()); };
    add("ftyp");
    add(major);
    box.insert(box.end(), {0, 0, 2, 0});
    for (auto b : compatible) add(b);
    return box;
}

Bytes ebmlHeader(std::string_view docType, std::size_t voidBytes = 0) {
    Bytes payload = EBML::encodeElement(0x4286, Bytes{1});
    const auto dt = EBML::encodeElement(EBML::docTypeID, text(docType));
    payload.insert(payload.end(), dt.begin(), dt.end());
    if (voidBytes) {
        const auto filler = EBML::encodeElement(0xEC, Bytes(voidBytes, 0));
        payload.insert(payload.end(), filler.begin(), filler.end());
    }
    return EBML::encodeElement(EBML::headerID, payload);
}

TEST(VideoFormatBrandTable, HoldsExactlyTheSixteenBrands) {
    const std::vector<std::pair<std::string, VideoFormat>> expected{
        {"isom", VideoFormat::mp4}, {"iso2", VideoFormat::mp4}, {"iso4", VideoFormat::mp4},
        {"iso5", VideoFormat::mp4}, {"iso6", VideoFormat::mp4}, {"mp41", VideoFormat::mp4},
        {"mp42", VideoFormat::mp4}, {"avc1", VideoFormat::mp4}, {"av01", VideoFormat::mp4},
        {"vp09", VideoFormat::mp4}, {"dash", VideoFormat::mp4}, {"mmp4", VideoFormat::mp4},
        {"qt  ", VideoFormat::mov}, {"M4V ", VideoFormat::m4v}, {"M4VH", VideoFormat::m4v},
        {"M4VP", VideoFormat::m4v},
    };
    EXPECT_EQ(VideoFormat::brandTable().size(), expected.size());
    for (const auto& [brand, format] : expected) {
        SCOPED_TRACE(brand);
        EXPECT_EQ(VideoFormat::forBrand(brand), format);
    }
    for (std::string_view absent : {"iso3", "MP42", "M4A ", "qt", "qt   ", "heic", "M4B ", ""}) {
        EXPECT_EQ(VideoFormat::forBrand(absent), std::nullopt) << absent;
    }
}

TEST(VideoFormatRawValue, IsExactAndCaseSensitive) {
    EXPECT_EQ(VideoFormat::fromRawValue("webm"), VideoFormat::webm);
    EXPECT_EQ(VideoFormat::fromRawValue("WebM"), std::nullopt);
    EXPECT_EQ(VideoFormat::fromRawValue("MP4"), std::nullopt);
    EXPECT_EQ(VideoFormat::fromRawValue(""), std::nullopt);
    EXPECT_EQ(VideoFormat(VideoFormat::mov).rawValue(), "mov");
}

TEST(VideoFormatDetect, Table) {
    const Bytes webm = ebmlHeader("webm");
    Bytes twelve = ftyp("isom");
    twelve.resize(12);
    Bytes shortBox = twelve;
    shortBox.resize(11);
    Bytes badUTF8 = ftyp("mp42");
    badUTF8[11] = 0xFF;
    Bytes moov = ftyp("mp42");
    moov[4] = 'm', moov[5] = 'o', moov[6] = 'o', moov[7] = 'v';
    // A WebM header that only ends after the 1024 bytes detection looks at.
    const Bytes farWebm = ebmlHeader("webm", 1024);

    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<VideoFormat> expected;
    };
    const std::vector<Case> cases{
        {"qt brand", ftyp("qt  "), VideoFormat::mov},
        {"M4VP brand", ftyp("M4VP"), VideoFormat::m4v},
        {"mp42 brand", ftyp("mp42"), VideoFormat::mp4},
        {"exactly 12 bytes", twelve, VideoFormat::mp4},
        {"11 bytes", shortBox, std::nullopt},
        {"case differs", ftyp("MP42"), std::nullopt},
        {"audio brand", ftyp("M4A ", {"mp42", "isom"}), std::nullopt},
        {"compatible brand is not read", ftyp("heic", {"mp42"}), std::nullopt},
        {"invalid UTF-8 brand", badUTF8, std::nullopt},
        {"other box type", moov, std::nullopt},
        {"webm", webm, VideoFormat::webm},
        {"matroska", ebmlHeader("matroska"), std::nullopt},
        {"webm padded", ebmlHeader(std::string("webm\0\0", 6)), VideoFormat::webm},
        {"webm header beyond 1024 bytes", farWebm, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VideoFormat::detect(c.bytes), c.expected);
    }
}

TEST(VideoFormatDetect, AWebMHeaderEndingAtByte1024IsSeen) {
    // Grow the header's filler until the header ends exactly at byte 1024.
    Bytes header;
    std::size_t filler = 900;
    for (; filler < 1100; ++filler) {
        header = ebmlHeader("webm", filler);
        if (header.size() >= 1024) break;
    }
    ASSERT_EQ(header.size(), 1024u);
    header.push_back(0);
    EXPECT_EQ(VideoFormat::detect(header), VideoFormat::webm);
    EXPECT_EQ(VideoFormat::detect(ebmlHeader("webm", filler + 1)), std::nullopt);
}

}  // namespace
}  // namespace zorvane
