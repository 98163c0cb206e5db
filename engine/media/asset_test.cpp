/*
 * Tests Asset and the sample-description helpers against movies made by ffmpeg through the test
 * tools. Some of those movies are then edited in place with patch and renameBox before they are
 * reopened. The tests cover tracks and sample entries, audio subtypes per codec, colour code
 * names, edit-list shifts, the refusal of broken files, and metadata items. All files live under
 * paths from the fixture's file().
 */
#include "engine/media/asset.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/formats/video/video_descriptor.h"
#include "engine/media/media_test_tools.h"
#include "platform/media/media_error.h"

namespace zorvane::media {
namespace {

using platform::media::MediaError;
using test_tools::makeMovie;
using test_tools::patch;
using test_tools::renameBox;

using AssetTest = test_tools::MovieFolderTest;

TEST_F(AssetTest, TracksAndDescriptionsOfAnH264AndAACMovie) {
    const auto path = file("plain.mp4");
    ASSERT_TRUE(makeMovie(path, "-c:v libx264 -pix_fmt yuv420p -c:a aac"));
    const auto asset = Asset::open(path);
    // The two tracks come from the two codec options. Lookups by media type return pointers into
    // the asset, so track(id) must hand back the very same object.
    ASSERT_EQ(asset.tracks().size(), 2u);
    const auto& video = *asset.tracks("vide").at(0);
    const auto& audio = *asset.tracks("soun").at(0);
    EXPECT_EQ(asset.track(video.trackID), &video);
    EXPECT_EQ(asset.track(99), nullptr);
    EXPECT_EQ(video.samples.sampleCount, 25u);
    EXPECT_GT(video.estimatedDataRate, 0);
    EXPECT_GT(video.naturalTimeScale, 0);
    const auto& picture = video.formatDescriptions().at(0);
    EXPECT_EQ(picture.entryType, "avc1");
    EXPECT_EQ(picture.width, 64);
    EXPECT_EQ(picture.height, 48);
    ASSERT_NE(picture.atom("avcC"), nullptr);
    // The stored entry begins with its rebuilt 4-byte big-endian size, so its two low bytes equal
    // the entry's length for any entry under 65536 bytes.
    EXPECT_EQ(picture.entry.size(), static_cast<std::size_t>(picture.entry[3] | picture.entry[2] << 8));
    const auto& sound = audio.formatDescriptions().at(0);
    // The stream's AAC object type turns the entry type 'mp4a' into the subtype 'aac '.
    EXPECT_EQ(sound.mediaSubType, fourCharCode("aac "));
    EXPECT_EQ(sound.sampleRate, 44100);
    EXPECT_EQ(sound.channels, 1);
    EXPECT_FALSE(asset.hasProtectedContent());
    // ffmpeg puts a lone audio track in an alternate group of its own.
    EXPECT_EQ(asset.trackGroups(), (std::vector<std::vector<std::uint32_t>>{{audio.trackID}}));
    EXPECT_TRUE(asset.availableChapterLocales().empty());

    // An encrypted entry type marks the content as protected.
    renameBox(path, "avc1", "encv", "stsd");
    EXPECT_TRUE(Asset::open(path).hasProtectedContent());
}

// Each row checks how an entry type maps to a subtype. The mp3 row goes through the esds object
// type, and the PCM rows go through the PCM entry types to 'lpcm'. Every row must also find a
// decoder at a 44100 timescale.
TEST_F(AssetTest, AudioSubtypesAsTheCodecReadsThem) {
    const struct {
        const char* options;
        const char* name;
        std::uint32_t subtype;
    } cases[] = {
        {"-c:a libmp3lame", "mp3.mp4", fourCharCode(".mp3")},
        {"-c:a pcm_s16le", "sowt.mov", fourCharCode("lpcm")},
        {"-c:a pcm_s24be", "in24.mov", fourCharCode("lpcm")},
        {"-c:a pcm_f32le", "float.mov", fourCharCode("lpcm")},
        {"-c:a alac", "alac.m4a", fourCharCode("alac")},
    };
    for (const auto& row : cases) {
        const auto path = file(row.name);
        ASSERT_TRUE(makeMovie(path, std::string("-vn ") + row.options)) << row.name;
        const auto asset = Asset::open(path);
        const auto& sound = asset.tracks("soun").at(0)->formatDescriptions().at(0);
        EXPECT_EQ(sound.mediaSubType, row.subtype) << row.name;
        EXPECT_NO_THROW((void)sound.decoderConfiguration(44100)) << row.name;
    }
}

TEST_F(AssetTest, ColourNamesOfTheCodePoints) {
    // Codes 0 and 2 give nullopt. A code that is missing from the table, or whose column is null
    // there (matrix 16), gives 'code:' and the number.
    EXPECT_EQ(colourPrimariesName(1), "ITU_R_709_2");
    EXPECT_EQ(colourPrimariesName(9), "ITU_R_2020");
    EXPECT_EQ(transferFunctionName(16), "SMPTE_ST_2084_PQ");
    EXPECT_EQ(transferFunctionName(18), "ITU_R_2100_HLG");
    EXPECT_EQ(matrixName(6), "ITU_R_601_4");
    EXPECT_EQ(transferFunctionName(2), std::nullopt);
    EXPECT_EQ(matrixName(0), std::nullopt);
    EXPECT_EQ(colourPrimariesName(200), "code:200");
    EXPECT_EQ(matrixName(16), "code:16");
}

TEST_F(AssetTest, PresentationShiftOfTheEditLists) {
    Track track;
    track.movieTimescale = 1000;
    track.naturalTimeScale = 12800;
    // Without edits there is no shift.
    EXPECT_EQ(track.presentationShift(), 0);
    track.edits = {{1000, 1024, 0x10000}};
    // A single edit starting at media time 1024 moves presentation back by 1024 units of the 12800
    // timescale.
    EXPECT_EQ(track.presentationShift(), -1024);
    track.edits = {{500, -1, 0x10000}, {1000, 0, 0x10000}};
    // An empty edit of 500 movie units (0.5 s at 1000) delays the media by 0.5 * 12800 = 6400.
    EXPECT_EQ(track.presentationShift(), 6400);
    // These are refused in order: two media edits, a rate of 0x8000 (half of 0x10000), an empty
    // edit with nothing after it, and two empty edits before the media edit.
    const std::vector<std::vector<Edit>> refused{
        {{500, 0, 0x10000}, {500, 1000, 0x10000}},
        {{1000, 0, 0x8000}},
        {{1000, -1, 0x10000}},
        {{500, -1, 0x10000}, {500, -1, 0x10000}, {500, 0, 0x10000}},
    };
    for (const auto& edits : refused) {
        track.edits = edits;
        EXPECT_THROW((void)track.presentationShift(), MediaError);
    }
}

TEST_F(AssetTest, BrokenMoviesAreMediaErrors) {
    const auto plain = file("plain.mp4");
    ASSERT_TRUE(makeMovie(plain, "-c:v libx264 -pix_fmt yuv420p", false));
    const auto bytes = testing_support::readFile(plain);
    const auto cut = file("cut.mp4");
    // The movie box sits at the end: half the file loses it.
    testing_support::writeFile(cut, testing_support::Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2));
    EXPECT_THROW((void)Asset::open(cut), MediaError);
    const auto text = file("text.mp4");
    testing_support::writeFile(text, std::string_view("no boxes here"));
    EXPECT_THROW((void)Asset::open(text), MediaError);
    // A sample description count far beyond the box.
    const auto counted = file("counted.mp4");
    std::filesystem::copy_file(plain, counted);
    // The description count sits after the 4 version-and-flags bytes. 0x7FFFFFFF entries cannot
    // fit at 8 bytes each, so the count check refuses it.
    patch(counted, "stsd", 4, test_tools::be32(0x7FFFFFFF));
    EXPECT_THROW((void)Asset::open(counted), MediaError);
    // Too many samples.
    const auto many = file("many.mp4");
    std::filesystem::copy_file(plain, many);
    // A nonzero uniform sample size makes the count alone decide, and the count is set one past
    // maximumSampleCount.
    patch(many, "stsz", 4, test_tools::be32(1));
    patch(many, "stsz", 8, test_tools::be32(maximumSampleCount + 1));
    EXPECT_THROW((void)Asset::open(many), MediaError);
}

TEST_F(AssetTest, MetadataReadsOneItemPerValueAndOnlyWhenAsked) {
    const auto cover = file("cover.png");
    ASSERT_TRUE(testing_support::runCommand(
        "ffmpeg -nostdin -v error -y -f lavfi -i color=red:size=8x8 -frames:v 1 " +
        testing_support::shellQuoted(cover)));
    const auto path = file("covers.m4a");
    // Mapping the picture input twice gives the movie two cover pictures, which must come back as
    // two separate covr items.
    ASSERT_TRUE(makeMovie(path,
                          "-i " + testing_support::shellQuoted(cover) +
                              " -map 1 -map 2 -map 2 -c:a aac "
                              "-c:v copy -disposition:v attached_pic -metadata title=Sea",
                          true));
    // The title's locale: United States, English.
    const std::string_view title = "\251nam";
    auto bytes = testing_support::readFile(path);
    const auto at = std::search(bytes.begin(), bytes.end(), title.begin(), title.end(),
                                [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
    ASSERT_NE(at, bytes.end());
    // Sixteen bytes past the '©nam' type skip that type, the data box's size and type and its type
    // indicator, and land on the 4-byte locale field.
    std::copy_n(testing_support::Bytes{'U', 'S', 0x15, 0xC7}.begin(), 4, at + 16);
    testing_support::writeFile(path, bytes);

    const auto items = Asset::open(path).metadata();
    std::vector<const MetadataItem*> covers;
    const MetadataItem* name = nullptr;
    for (const auto& item : items) {
        if (item.key == "covr") covers.push_back(&item);
        // The file holds the single byte written as \251, so the test expects the key converted to
        // UTF-8.
        if (item.key == "\u00A9nam") name = &item;
    }
    ASSERT_EQ(covers.size(), 2u);
    for (const auto* item : covers) {
        EXPECT_EQ(item->dataType, 14u);
        // Each value's box holds its own data box only.
        const auto size = static_cast<std::size_t>(item->box[0]) << 24 | item->box[1] << 16 |
                          item->box[2] << 8 | item->box[3];
        EXPECT_EQ(item->box.size(), size);
        EXPECT_EQ(size, 8 + 16 + std::get<std::vector<std::uint8_t>>(item->value).size());
    }
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->value,
              (std::variant<std::monostate, std::string, std::vector<std::uint8_t>>(std::string("Sea"))));
    EXPECT_EQ(name->dataType, 1u);
    EXPECT_EQ(name->locale, "eng_US");
    // A zero locale gives none, and a small value is named 'mac' plus the number.
    EXPECT_EQ(dataLocale(0), std::nullopt);
    EXPECT_EQ(dataLocale(0x00000005), "mac5");

    // A keys box counting far more keys than it holds: the movie opens, its metadata does not read.
    const auto keyed = file("keyed.mov");
    ASSERT_TRUE(makeMovie(keyed, "-c:v libx264 -c:a aac -movflags use_metadata_tags -metadata tide=high"));
    // A keys box claiming 1000 keys breaks only metadata(), because metadata is read when asked
    // for and not at open.
    patch(keyed, "keys", 4, test_tools::be32(1000));
    const auto asset = Asset::open(keyed);
    EXPECT_EQ(asset.tracks().size(), 2u);
    EXPECT_THROW((void)asset.metadata(), MediaError);
}

}  // namespace
}  // namespace zorvane::media
