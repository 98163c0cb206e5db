/*
 * Exercises MP4PacketDocument's parse, write, recompress and signature paths against small clips
 * that ffmpeg makes on first use, then checks the output with ffmpeg and ffprobe run through the
 * shell. Each test recompresses or rewrites a fixture into the fixture's TempDir and inspects it
 * in three ways: top-level box layout, the raw bytes of sample tables and fragment indexes, and
 * what ffprobe reports about packets and decoded frames. The signature of every output must equal
 * its source's, so a rewrite may change the video packets but not what the signature covers.
 * Failures are compared as strings produced by failureOf.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/files/generation_marker.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/video-containers/mp4_packet_document.h"
#include "engine/video-containers/mp4_test_tools.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace mp4_test;
using testing_support::shellQuoted;

// Lists the four-character types of the file's top-level boxes in file order, so a test can
// compare a whole layout in one assertion.
std::vector<std::string> topTypes(const Bytes& file) {
    std::vector<std::string> types;
    for (const auto& box : MP4PacketDocument::topLevelBoxes(file)) types.push_back(box.type);
    return types;
}

// Per video packet of the file, whether ffprobe calls it a key frame; empty when ffprobe fails.
std::vector<bool> probedKeys(const fs::path& file, const fs::path& listing) {
    std::vector<bool> keys;
    if (!testing_support::runCommand(
            "ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 -o " +
            shellQuoted(listing) + " " + shellQuoted(file))) {
        return keys;
    }
    std::ifstream lines(listing);
    // ffprobe writes one line of packet flags per packet, and a key packet's flags start with 'K';
    // an empty line counts as not key.
    for (std::string line; std::getline(lines, line);) keys.push_back(!line.empty() && line[0] == 'K');
    return keys;
}

// Succeeds only if ffmpeg decodes every frame to the null muxer; -xerror turns any decode error
// into a failing exit status.
bool decodes(const fs::path& file) {
    return testing_support::runCommand("ffmpeg -nostdin -v error -xerror -i " + shellQuoted(file) +
                                       " -f null -");
}

// Every sample of the track, in order.
std::vector<Bytes> samplesOf(const MP4PacketDocument& document, std::size_t track) {
    std::vector<Bytes> samples;
    // Walks each chunk from its file offset, taking the sizes of its samples from the sample-size
    // list in turn, so consecutive samples of a chunk are read back to back.
    for (const auto& chunk : document.tracks[track].chunks) {
        std::uint64_t at = chunk.offset;
        for (std::int64_t s = chunk.first; s < chunk.first + chunk.count; ++s) {
            const auto size = document.tracks[track].sizes[static_cast<std::size_t>(s)];
            const auto bytes = MP4PacketDocument::bytes(document.data, at, size);
            samples.emplace_back(bytes.begin(), bytes.end());
            at += size;
        }
    }
    return samples;
}

class PacketWriter : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const Bytes& bytes) {
        const auto path = dir / name;
        testing_support::writeFile(path, bytes);
        return path;
    }
    // Parses and writes with no output path, which still yields the Written descriptor; the tests
    // use it to read signatures and failures without a file.
    static MP4PacketDocument::Written measure(const Bytes& bytes) {
        platform::TranscodeCancellation cancellation;
        return MP4PacketDocument::parse(bytes, nullptr, nullptr)
            .write(std::nullopt, CompressionLevel::light, cancellation, nullptr);
    }
    MP4PacketDocument::Written writeTo(const Bytes& bytes, const fs::path& out) {
        platform::TranscodeCancellation cancellation;
        return MP4PacketDocument::parse(bytes, nullptr, nullptr)
            .write(out, CompressionLevel::light, cancellation, nullptr);
    }

    testing_support::TempDir dir;
};

TEST_F(PacketWriter, AProgressiveVP9FileKeepsItsSoundAndProvesEqualAtEachLevel) {
    const auto source = clipFixture("vp9-sound");
    const auto before = MP4PacketDocument::parse(source, nullptr);
    const auto sourceSignature = MP4PacketDocument::signature(source);
    ASSERT_TRUE(sourceSignature.nativeMP4);
    EXPECT_EQ(sourceSignature.audioTracks, 1);
    EXPECT_EQ(sourceSignature.codec, fourCharCode("vp09"));
    EXPECT_NEAR(sourceSignature.frameRate, 10.0f, 0.01);
    EXPECT_FALSE(sourceSignature.isHighDynamicRange);

    // Hard and light levels each get their own output file, so both results can be checked against
    // the same source signature.
    for (const CompressionLevel level : {CompressionLevel::hard, CompressionLevel::light}) {
        SCOPED_TRACE(level.rawValue());
        const auto result = dir / ("out-" + std::string(level.rawValue()) + ".mp4");
        std::vector<FileCompressionProgress> reports;
        // The reporter records every progress report, so the test can check the first report, the
        // last report and everything in between.
        const auto progress = std::make_shared<const FileCompressionProgress::Reporter>(
            [&](const FileCompressionProgress& p) { reports.push_back(p); });
        const auto output = MP4PacketDocument::recompress(source, result, level, progress);
        EXPECT_TRUE(output.isWrote());
        ASSERT_GE(reports.size(), 2u);
        EXPECT_EQ(reports.front(), (FileCompressionProgress{FileCompressionProgress::Stage::encoding, 0}));
        EXPECT_EQ(reports.back(), (FileCompressionProgress{FileCompressionProgress::Stage::validating, 1.0}));
        // All reports but the last stay at or below 0.99, so the only report that reaches 1.0 is
        // the final validating one.
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_LE(reports[i].fraction, 0.99);

        const Bytes bytes = testing_support::readFile(result);
        EXPECT_EQ(topTypes(bytes), (std::vector<std::string>{"ftyp", "moov", "mdat", "free"}));
        const auto top = MP4PacketDocument::topLevelBoxes(bytes);
        // A 16-byte mdat header is the 64-bit largesize form: 8 bytes of size and type plus 8 of
        // extended size.
        EXPECT_EQ(top[2].payload.lowerBound - top[2].range.lowerBound, 16);
        const auto after = MP4PacketDocument::parse(result, nullptr);
        for (std::size_t t = 0; t < after.tracks.size(); ++t) {
            // Child 0 of moov is taken to be mvhd, so the trak of track t is child 1 + t; the
            // sample tables sit under mdia, minf and stbl.
            const auto tables = ISOBaseMedia::parseAtoms(
                ISOBaseMedia::findAtomPath(ISOBaseMedia::parseAtoms(after.movie.payload)[1 + t],
                                           {"mdia", "minf", "stbl"})
                    .payload);
            // Every track's chunk offsets must be written as co64 (64-bit) entries, even for this
            // small file.
            EXPECT_EQ(ISOBaseMedia::chunkOffsetAtoms(tables).at(0).type, "co64");
        }
        // The clip has two tracks, so 1 - video picks the other one, the audio; its samples must
        // come through unchanged byte for byte.
        const auto audio = static_cast<std::size_t>(1 - before.video);
        EXPECT_EQ(samplesOf(after, audio), samplesOf(before, audio));
        EXPECT_TRUE(decodes(result));

        // The generation marker records the kind and the compression level, and it must match the
        // level used for this pass.
        const auto marker = GenerationMarker::verify(GenerationMarker::Kind::video, result);
        ASSERT_TRUE(marker);
        EXPECT_EQ(*marker, (GenerationMarker{GenerationMarker::Kind::video, level}));
        EXPECT_EQ(MP4PacketDocument::signature(result), sourceSignature);
    }
}

TEST_F(PacketWriter, AnAV1OutputCarriesTheEncodersConfiguration) {
    const auto source = clipFixture("av1-sound");
    const auto result = dir / "av1.mp4";
    platform::TranscodeCancellation cancellation;
    const auto written = MP4PacketDocument::parse(source, nullptr)
                             .write(result, CompressionLevel::optimal, cancellation, nullptr);
    ASSERT_TRUE(written.av1Configuration);
    // ffmpeg's record holds a sequence header and no metadata, so the encoder's four bytes are all.
    EXPECT_EQ(written.av1Configuration->size(), 4u);
    EXPECT_EQ((*written.av1Configuration)[0], 0x81);
    const auto after = MP4PacketDocument::parse(result, nullptr);
    // Reading the output's configuration back must give the same bytes the writer reports.
    EXPECT_EQ(after.readAV1Configuration(), written.av1Configuration);
    EXPECT_TRUE(decodes(result));
    EXPECT_EQ(MP4PacketDocument::signature(result), MP4PacketDocument::signature(source));
    EXPECT_EQ(written.descriptor.codec, fourCharCode("av01"));
}

TEST_F(PacketWriter, AFragmentedFileKeepsItsBoxesAndItsRandomAccessIndex) {
    const auto source = clipFixture("vp9-sound-frag-g5");
    const Bytes in = testing_support::readFile(source);
    const std::vector<std::string> layout{"ftyp", "moov", "moof", "mdat", "moof", "mdat", "mfra"};
    ASSERT_EQ(topTypes(in), layout);
    const auto result = dir / "frag.mp4";
    MP4PacketDocument::recompress(source, result, CompressionLevel::hard, nullptr);
    const Bytes out = testing_support::readFile(result);
    auto expected = layout;
    expected.push_back("free");  // the marker, after everything
    EXPECT_EQ(topTypes(out), expected);
    EXPECT_TRUE(decodes(result));
    // One second at 10 fps gives ten video packets, and ffprobe must see all of them.
    EXPECT_EQ(probedKeys(result, dir / "keys.csv").size(), 10u);

    const auto after = MP4PacketDocument::parse(result, nullptr);
    const auto& top = after.fragments->top;
    for (const auto& box : top) {
        if (box.type == "mdat") {
            // Every output mdat uses the 16-byte largesize header, as in the progressive case.
            EXPECT_EQ(box.payload.lowerBound - box.range.lowerBound, 16);
        }
    }
    // Every tfra entry points at an output moof, the first at the first.
    const auto mfra = MP4PacketDocument::bytes(out, static_cast<std::uint64_t>(top[6].payload.lowerBound),
                                               static_cast<std::uint64_t>(top[6].payload.count()));
    // The mfra is rewritten in place, so its total size must stay that of the source's.
    EXPECT_EQ(top[6].range.count(), MP4PacketDocument::topLevelBoxes(in)[6].range.count());
    int entries = 0;
    for (const auto& child : ISOBaseMedia::parseAtoms(mfra)) {
        if (child.type != "tfra") continue;
        // A version 1 tfra stores time and moof offset as 8 bytes each; version 0 stores them as
        // 4.
        const int w = child.payload[0] == 1 ? 8 : 4;
        const std::uint32_t lengths = get32(child.payload, 8);
        // The low six bits of the lengths word give the sizes of traf number, trun number and
        // sample number, each stored minus one; for version 1 with all three zero, an entry is 2 ×
        // 8 + 3 = 19 bytes.
        const int entry =
            2 * w + static_cast<int>(((lengths >> 4) & 3) + ((lengths >> 2) & 3) + (lengths & 3) + 3);
        for (std::uint32_t i = 0; i < get32(child.payload, 12); ++i) {
            // Each entry starts at 16 in the payload, after version/flags, track ID, lengths and
            // entry count; its moof offset follows the time field of width w.
            const auto moof = readBigEndianInteger(child.payload, 16 + i * entry + w, w);
            EXPECT_TRUE(moof == static_cast<std::uint64_t>(top[2].range.lowerBound) ||
                        moof == static_cast<std::uint64_t>(top[4].range.lowerBound))
                << moof;
            ++entries;
        }
    }
    EXPECT_GT(entries, 0);

    // Video runs keep their own flags with a data offset, and never claim per-sample flags they lack.
    const auto sourceDocument = MP4PacketDocument::parse(source, nullptr);
    const auto& before = *sourceDocument.fragments;
    for (std::size_t f = 0; f < before.fragments.size(); ++f) {
        for (std::size_t t = 0; t < before.fragments[f].trafs.size(); ++t) {
            const auto& old = before.fragments[f].trafs[t];
            const auto& rewritten = after.fragments->fragments[f].trafs[t];
            // The first word of the trun payload is version and flags; the source's flags are the
            // baseline.
            const std::uint32_t word = get32(old.runs[0].atom.payload, 0);
            // 0x200 is trun's sample-size-present flag, which the rewritten video runs must carry.
            const std::uint32_t video = old.track == before.video ? 0x200 : 0;
            // 0x001 is the data-offset-present flag, required on every rewritten run; audio runs
            // gain nothing else.
            EXPECT_EQ(get32(rewritten.runs[0].atom.payload, 0), word | 0x001 | video);
        }
    }
    EXPECT_EQ(MP4PacketDocument::signature(result), MP4PacketDocument::signature(source));
}

TEST_F(PacketWriter, AGlobalSegmentIndexPointsAtTheOutputFragments) {
    const auto source = clipFixture("vp9-sound-sidx");
    const auto result = dir / "sidx.mp4";
    MP4PacketDocument::recompress(source, result, CompressionLevel::hard, nullptr);
    const Bytes out = testing_support::readFile(result);
    const auto top = MP4PacketDocument::topLevelBoxes(out);
    // The output has exactly one more top-level box than the source, the marker at the end.
    EXPECT_EQ(topTypes(out).size(), topTypes(testing_support::readFile(source)).size() + 1);
    std::set<std::uint64_t> moofs;
    std::set<std::uint64_t> ends;
    // Records each moof's start and the end of the box after it, its mdat; stopping one before the
    // last box keeps top[i + 1] in range.
    for (std::size_t i = 0; i + 1 < top.size(); ++i) {
        if (top[i].type != "moof") continue;
        moofs.insert(static_cast<std::uint64_t>(top[i].range.lowerBound));
        ends.insert(static_cast<std::uint64_t>(top[i + 1].range.upperBound));
    }
    int indexes = 0;
    for (const auto& box : top) {
        if (box.type != "sidx") continue;
        ++indexes;
        const auto p = MP4PacketDocument::bytes(out, static_cast<std::uint64_t>(box.payload.lowerBound),
                                                static_cast<std::uint64_t>(box.payload.count()));
        // A version 0 sidx stores earliest presentation time and first offset in 4 bytes each;
        // version 1 in 8.
        const int w = p[0] == 0 ? 4 : 8;
        std::uint64_t at =
            static_cast<std::uint64_t>(box.range.upperBound) + readBigEndianInteger(p, 12 + w, w);
        EXPECT_TRUE(moofs.contains(at));
        // reference_count follows 2 reserved bytes after first_offset, at 12 + 2w + 2.
        const auto count = readBigEndianInteger(p, 2 * w + 14, 2);
        for (std::uint64_t k = 0; k < count; ++k) {
            // Each 12-byte reference starts with its referenced size; adding the sizes in turn
            // must land on the end of each fragment's mdat.
            at += readBigEndianInteger(p, static_cast<std::int64_t>(2 * w + 16 + 12 * k), 4);
            EXPECT_TRUE(ends.contains(at)) << k;
        }
    }
    EXPECT_GT(indexes, 0);
    EXPECT_TRUE(decodes(result));
    EXPECT_EQ(MP4PacketDocument::signature(result), MP4PacketDocument::signature(source));

    // A sidx stored with a 64-bit size cannot be put back in place.
    auto wide = testing_support::readFile(source);
    const auto stored = MP4PacketDocument::topLevelBoxes(wide);
    for (const auto& box : stored) {
        if (box.type != "sidx") continue;
        const auto at = static_cast<std::size_t>(box.range.lowerBound);
        // The new header is 8 bytes longer, so the box's size grows by 8: size field 1, the type,
        // then this 64-bit size.
        const auto length = static_cast<std::uint64_t>(box.range.count()) + 8;
        Bytes header{0, 0, 0, 1, 's', 'i', 'd', 'x'};
        // Writes the 64-bit size big-endian, most significant byte first.
        for (int i = 7; i >= 0; --i) header.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
        // Swaps the 8-byte compact header for the 16-byte wide one; only the first sidx is
        // changed.
        wide.erase(wide.begin() + static_cast<std::ptrdiff_t>(at),
                   wide.begin() + static_cast<std::ptrdiff_t>(at + 8));
        wide.insert(wide.begin() + static_cast<std::ptrdiff_t>(at), header.begin(), header.end());
        break;
    }
    // The fragments moved by 8 bytes, but their data offsets count from each moof.
    EXPECT_EQ(failureOf([&] { (void)measure(wide); }), "unsupported: Wide fragment index header");
    EXPECT_EQ(failureOf([&] { (void)writeTo(wide, dir / "wide.mp4"); }),
              "unsupported: Wide fragment index header");
}

TEST_F(PacketWriter, TheSignatureSeesEveryCopiedByteAndTheColourSignalling) {
    const Bytes sound = testing_support::readFile(clipFixture("vp9-sound"));
    const auto document = MP4PacketDocument::parse(sound, nullptr, nullptr);
    const auto original = measure(sound).descriptor.nativeMP4;
    ASSERT_TRUE(original);

    auto changed = sound;
    const auto& audio = document.tracks[static_cast<std::size_t>(1 - document.video)];
    // Flips one bit inside the first audio chunk, which is copied through unchanged, to show that
    // the passthrough part of the signature covers copied bytes.
    changed[static_cast<std::size_t>(audio.chunks[0].offset + 3)] ^= 1;
    const auto edited = measure(changed).descriptor.nativeMP4;
    // Only the passthrough part may differ; metadata and format must be unaffected by a change to
    // sample bytes.
    EXPECT_NE(edited->passthrough, original->passthrough);
    EXPECT_EQ(edited->metadata, original->metadata);
    EXPECT_EQ(edited->format, original->format);

    // The vpcC, after the entry's 78 bytes; ffmpeg writes no colr.
    const Bytes vp9 = testing_support::readFile(clipFixture("vp9"));
    const auto withEntry = [&](const std::function<void(Atoms&)>& change) {
        return editChildren(vp9, {{"moov"}, {"trak", 0}, {"mdia"}, {"minf"}, {"stbl"}, {"stsd"}, {"vp09"}},
                            change);
    };
    // Builds an edit that sets one byte of the vpcC payload; offsets count from the start of the
    // full-box header.
    const auto vpcC = [&](std::size_t at, std::uint8_t value) {
        return [=](Atoms& children) {
            for (auto& child : children) {
                if (child.type == "vpcC") child.payload[at] = value;
            }
        };
    };
    // Appends an nclx colr box with primaries 1, the given transfer, matrix 1 and a zero
    // full-range byte.
    const auto colr = [](std::uint16_t transfer) {
        return [=](Atoms& children) {
            children.push_back({"colr",
                                {'n', 'c', 'l', 'x', 0, 1, static_cast<std::uint8_t>(transfer >> 8),
                                 static_cast<std::uint8_t>(transfer), 0, 1, 0}});
        };
    };
    const auto both = [](auto first, auto second) {
        return [=](Atoms& children) {
            first(children);
            second(children);
        };
    };
    const auto hdr = [&](const Bytes& file) {
        bool result = false;
        const auto outcome = failureOf([&] { result = measure(file).descriptor.isHighDynamicRange; });
        // Maps the outcome to "hdr" or "sdr" when nothing is thrown, and otherwise to the failure
        // text.
        return outcome == "none" ? (result ? "hdr" : "sdr") : outcome;
    };
    EXPECT_EQ(hdr(vp9), "sdr");
    // Offset 8 of the vpcC payload is its transfer characteristics byte; 16 and 18 both must read
    // as high dynamic range.
    EXPECT_EQ(hdr(withEntry(vpcC(8, 16))), "hdr");
    EXPECT_EQ(hdr(withEntry(vpcC(8, 18))), "hdr");
    EXPECT_EQ(hdr(withEntry(colr(16))), "hdr");
    // With both boxes present, colr's SDR transfer wins over an HDR value in vpcC.
    EXPECT_EQ(hdr(withEntry(both(colr(1), vpcC(8, 16)))), "sdr");
    // 0xA0 at offset 6 sets a bit depth of 10 in the high nibble, and offset 4 is the profile
    // byte; this pair, profile 2 alone and a zeroed version byte are each refused.
    const auto tenBits = withEntry(both(vpcC(6, 0xA0), vpcC(4, 2)));
    EXPECT_EQ(hdr(tenBits), "unsupported: VP9 configuration");
    EXPECT_EQ(hdr(withEntry(vpcC(4, 2))), "unsupported: VP9 configuration");
    EXPECT_EQ(hdr(withEntry(vpcC(0, 0))), "unsupported: VP9 configuration");
    // The same refusal must come from a real write, not only from measuring.
    EXPECT_EQ(failureOf([&] { (void)writeTo(tenBits, dir / "ten.mp4"); }), "unsupported: VP9 configuration");
}

// Per video frame of the file, whether the decoder calls the picture itself a key frame.
std::vector<bool> decodedKeys(const fs::path& file, const fs::path& listing) {
    std::vector<bool> keys;
    if (!testing_support::runCommand("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                                     "-of csv=p=0 -o " +
                                     shellQuoted(listing) + " " + shellQuoted(file))) {
        return keys;
    }
    std::ifstream lines(listing);
    // frame=key_frame prints 1 for a key picture, so a line starting with "1" counts as key.
    for (std::string line; std::getline(lines, line);) keys.push_back(line.starts_with("1"));
    return keys;
}

// The AV1 encoder gives the source's key frames in the pictures, each once: the frame after a key
// frame stays an inter frame, and every frame decodes.
TEST_F(PacketWriter, AV1KeyFramesStandWhereTheSourceHasThem) {
    const auto source = clipFixture("av1");
    const auto stored = decodedKeys(source, dir / "av1-in.csv");
    // The fixture has a key frame every third frame, so frames 0, 3, 6 and 9 are key.
    ASSERT_EQ(stored, (std::vector<bool>{true, false, false, true, false, false, true, false, false, true}));
    const auto result = dir / "av1-keys.mp4";
    MP4PacketDocument::recompress(source, result, CompressionLevel::optimal, nullptr);
    EXPECT_EQ(decodedKeys(result, dir / "av1-out.csv"), stored);
    EXPECT_TRUE(decodes(result));
    EXPECT_EQ(MP4PacketDocument::signature(result), MP4PacketDocument::signature(source));
}

TEST_F(PacketWriter, KeyFramesFollowTheSyncSampleTable) {
    const auto source = clipFixture("vp9");
    const Bytes vp9 = testing_support::readFile(source);
    const auto stored = probedKeys(source, dir / "in.csv");
    ASSERT_EQ(stored.size(), 10u);
    // Not every packet may be key in the source, or removing stss below would show no change.
    ASSERT_NE(std::count(stored.begin(), stored.end(), true), 10);

    writeTo(vp9, dir / "kept.mp4");
    EXPECT_EQ(probedKeys(dir / "kept.mp4", dir / "kept.csv"), stored);

    const auto withoutSync =
        editChildren(vp9, {{"moov"}, {"trak", 0}, {"mdia"}, {"minf"}, {"stbl"}}, [](Atoms& children) {
            std::erase_if(children, [](const Atom& child) { return child.type == "stss"; });
        });
    writeTo(withoutSync, dir / "all.mp4");
    // With no sync-sample table every sample counts as sync, so all ten output packets must be
    // key.
    EXPECT_EQ(probedKeys(dir / "all.mp4", dir / "all.csv"), std::vector<bool>(10, true));
}

TEST_F(PacketWriter, CancellingMidWriteLeavesNoMarker) {
    const auto result = dir / "cancelled.mp4";
    platform::TranscodeCancellation cancellation;
    const auto progress = std::make_shared<const FileCompressionProgress::Reporter>(
        [&](const FileCompressionProgress&) { cancellation.cancel(); });
    EXPECT_THROW(MP4PacketDocument::recompressSnapshot(cancellation, clipFixture("vp9"), result,
                                                       CompressionLevel::light, progress),
                 platform::Cancelled);
    // The output file is left on disk, but it must not verify as a finished generation.
    EXPECT_TRUE(fs::exists(result));
    EXPECT_FALSE(GenerationMarker::verify(GenerationMarker::Kind::video, result));
}

TEST_F(PacketWriter, SignaturesRefuseOtherCodecsAndRunOneAfterTheOther) {
    EXPECT_EQ(failureOf([&] { (void)MP4PacketDocument::signature(clipFixture("hevc")); }),
              "unsupported: MP4 video track or codec");
    const auto first = clipFixture("vp9");
    const auto second = clipFixture("av1");
    std::optional<VideoDescriptor> one, two;
    // Both signatures run on separate unstructured tasks and are waited for; each must still
    // report its own codec.
    auto a = platform::Task::unstructured([&] { one = MP4PacketDocument::signature(first); });
    auto b = platform::Task::unstructured([&] { two = MP4PacketDocument::signature(second); });
    a.wait();
    b.wait();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->codec, fourCharCode("vp09"));
    EXPECT_EQ(two->codec, fourCharCode("av01"));
}

}  // namespace
}  // namespace zorvane
