/*
 * Tests for the native codec library: creation and frame-pool limits, transcoding VP8, VP9 and AV1
 * packets (decode, then re-encode when asked), decoding to planes, AV1 sequence and prefix
 * handling, refusal of frames whose format changes, and key-frame detection from packet headers
 * alone. The fixture encodes a small set of clips once per suite through testing_support::makeClip
 * into IVF files and splits each into packets with ivfFrames. Other helpers build packets with the
 * libvpx and libaom encoders directly, or bit by bit, to reach header cases a container cannot
 * produce. Codec and output buffers are held by unique_ptr deleters, so assertions that return
 * early still release them.
 */
#include "native/vpx-aom/brimvaler_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native/vpx-aom/brimvaler_codec_internal.h"

#include <aom/aomcx.h>
#include <vpx/vp8cx.h>
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Lets unique_ptr own a codec, so brimvaler_codec_destroy runs on every exit from a test,
// including the early return of a failed ASSERT.
struct CodecDeleter {
    void operator()(brimvaler_codec* codec) const { brimvaler_codec_destroy(codec); }
};
using Codec = std::unique_ptr<brimvaler_codec, CodecDeleter>;

// Buffers returned by brimvaler_codec_transcode are released with std::free.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

// Arguments follow the order used in the creation test: kind, width, height, quality 1, the encode
// flag, num 1 and den 10, then 8. Returns null when creation is refused, which callers check with
// ASSERT_NE.
Codec make(std::uint32_t kind, bool encode, std::uint32_t width = 64, std::uint32_t height = 64) {
    return Codec(brimvaler_codec_create(kind, width, height, 1, encode ? 1 : 0, 1, 10, 8));
}

// The frames of an IVF file, the simplest container ffmpeg writes for all three codecs.
std::vector<Bytes> ivfFrames(const Bytes& file) {
    // Follows the IVF layout: a 32-byte file header, then for each frame a 12-byte header that
    // begins with a 4-byte little-endian payload size.
    std::vector<Bytes> frames;
    std::size_t at = 32;
    // A frame header is read only when all 12 of its bytes are present.
    while (at + 12 <= file.size()) {
        // The top byte is widened to size_t before the 24-bit shift, so a size of 0x80000000 or
        // more cannot overflow a signed int.
        const std::size_t size = file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) |
                                 (static_cast<std::size_t>(file[at + 3]) << 24);
        at += 12;
        // A truncated last frame ends the walk. Comparing against the bytes remaining avoids
        // overflowing at + size. For example, with a 144-byte file and a first size of 100: at
        // goes from 32 to 44, the frame is bytes 44 to 143, and at becomes 144.
        if (size > file.size() - at) break;
        frames.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                            file.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return frames;
}

// Clips made once for the whole suite, by name.
class NativeCodec : public ::testing::Test {
protected:
    // An ASSERT failing here returns from setup early, leaving later clips absent; clip() then
    // throws for them.
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir();
        // The variants differ from "vp9" in one property each: size (64x48), range (full) or depth
        // (10-bit, profile 2). The refusal tests rely on this. The plain clips decode to 64x64, as
        // DecodesPlanesOfAnEightBitStream checks.
        const std::map<std::string, std::string> recipes{
            {"vp9", "-c:v libvpx-vp9 -t 0.5"},
            {"vp9-small", "-vf scale=64:48 -c:v libvpx-vp9 -t 0.2"},
            {"vp9-full-range", "-c:v libvpx-vp9 -color_range pc -t 0.2"},
            {"vp9-10bit", "-c:v libvpx-vp9 -pix_fmt yuv420p10le -profile:v 2 -t 0.3"},
            {"vp8", "-c:v libvpx -t 0.3"},
            {"av1", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -t 0.3"},
            {"av1-long", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -t 0.8"},
        };
        // Both statics are heap objects, so they outlive each test and are deleted in
        // TearDownTestSuite.
        clips = new std::map<std::string, std::vector<Bytes>>();
        for (const auto& [name, options] : recipes) {
            const fs::path path = dir->path() / (name + ".ivf");
            // Appending "-f ivf" makes every clip an IVF file that ivfFrames can split.
            ASSERT_TRUE(testing_support::makeClip(path, options + " -f ivf")) << name;
            (*clips)[name] = ivfFrames(testing_support::readFile(path));
            ASSERT_FALSE((*clips)[name].empty()) << name;
        }
    }
    static void TearDownTestSuite() {
        delete clips;
        delete dir;
    }
    // map::at throws for a name that was never made, instead of silently inserting an empty clip.
    static const std::vector<Bytes>& clip(const std::string& name) { return clips->at(name); }

    // status starts at -1, so an Output that never reached the library cannot pass for success.
    // packet is freed with std::free.
    struct Output {
        int status = -1;
        std::unique_ptr<std::uint8_t, FreeDeleter> packet;
        std::size_t size = 0;
        std::int32_t key = 0;
    };
    // data starts as null, so a call that writes no buffer leaves out.packet empty. Ownership
    // passes to the Output before any assertion can return.
    static Output transcode(brimvaler_codec* codec, const Bytes& packet, bool key = false) {
        Output out;
        std::uint8_t* data = nullptr;
        out.status = brimvaler_codec_transcode(codec, packet.data(), packet.size(), key ? 1 : 0, &data,
                                               &out.size, &out.key);
        out.packet.reset(data);
        return out;
    }

    static testing_support::TempDir* dir;
    static std::map<std::string, std::vector<Bytes>>* clips;
};

testing_support::TempDir* NativeCodec::dir = nullptr;
std::map<std::string, std::vector<Bytes>>* NativeCodec::clips = nullptr;

TEST(NativeCodecCreate, RefusesWhatNoContextCanServe) {
    // made is whether brimvaler_codec_create is expected to return a codec for that row.
    struct Case {
        std::uint32_t kind, width, height, quality;
        std::int32_t num, den;
        bool made;
    };
    // Kinds 0, 1 and 2 are VP8, VP9 and AV1, as the transcoding test maps them. Rows 1 and 2 show
    // that 4096x2048 is accepted but one more row of height is refused. Quality 0 and 2 are
    // accepted while 3 is refused. Kind 3, a zero width, a zero num and a negative den are each
    // refused.
    const Case cases[] = {
        {1, 4096, 2048, 0, 1, 1000, true}, {1, 4096, 2049, 0, 1, 1000, false}, {1, 64, 64, 0, 0, 1000, false},
        {1, 64, 64, 3, 1, 1000, false},    {3, 64, 64, 0, 1, 1000, false},     {1, 0, 64, 0, 1, 1000, false},
        {2, 4096, 2048, 2, 1, 30, true},   {0, 64, 64, 0, 1, -5, false},
    };
    for (const auto& c : cases) {
        // The encode flag is set on every row, so limits that apply only to encoders are exercised
        // too.
        const Codec codec(brimvaler_codec_create(c.kind, c.width, c.height, c.quality, 1, c.num, c.den, 31));
        EXPECT_EQ(codec != nullptr, c.made) << c.kind << " " << c.width << "x" << c.height << " q"
                                            << c.quality << " " << c.num << "/" << c.den;
    }
}

TEST(NativeCodecPool, KeepsEveryContextWithinItsBudget) {
    // counter is the running byte total for one context, raised by each allocation and lowered by
    // each free.
    std::uint64_t counter = 0;
    // A request over BRIMVALER_CODEC_MAX_POOL, or of zero bytes, is refused and leaves counter
    // unchanged.
    EXPECT_EQ(brimvaler_frame_pool_alloc(&counter, BRIMVALER_CODEC_MAX_POOL + 1ull), nullptr);
    EXPECT_EQ(brimvaler_frame_pool_alloc(&counter, 0), nullptr);
    brimvaler_frame* first = brimvaler_frame_pool_alloc(&counter, BRIMVALER_CODEC_MAX_POOL - 4096);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(counter, BRIMVALER_CODEC_MAX_POOL - 4096);
    // (MAX - 4096) + 4097 exceeds the budget by one byte, so this is refused. The 4096 that
    // follows fills it exactly.
    EXPECT_EQ(brimvaler_frame_pool_alloc(&counter, 4097), nullptr);
    brimvaler_frame* last = brimvaler_frame_pool_alloc(&counter, 4096);
    ASSERT_NE(last, nullptr);
    // The last byte of the new frame reads zero, so the frame's memory comes back cleared up to
    // its end.
    EXPECT_EQ(last->data[4095], 0);
    brimvaler_frame_pool_free(&counter, first);
    brimvaler_frame_pool_free(&counter, last);
    // Freeing both frames returns counter to 0, so each free subtracts what its allocation added.
    EXPECT_EQ(counter, 0u);
}

TEST_F(NativeCodec, ReencodesEveryPacketOfEachCodec) {
    for (const auto& [name, kind] :
         std::map<std::string, std::uint32_t>{{"vp8", 0}, {"vp9", 1}, {"av1", 2}}) {
        // Each codec is made fresh and at quality 1, so no state carries over between the three
        // codecs.
        const Codec codec = make(kind, true);
        ASSERT_NE(codec, nullptr);
        const auto& frames = clip(name);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Only the first packet is forced to be a key frame. The rest leave the choice to the
            // codec.
            const Output out = transcode(codec.get(), frames[i], i == 0);
            ASSERT_EQ(out.status, 0) << name << " packet " << i;
            EXPECT_GT(out.size, 0u);
            if (i == 0) {
                EXPECT_EQ(out.key, 1) << name;
            }
        }
        // frame_count rises once per transcoded packet.
        EXPECT_EQ(codec->frame_count, frames.size());
        std::int32_t info[6] = {};
        ASSERT_EQ(brimvaler_codec_color_info(codec.get(), info), 0);
        // The first colour field reads 8 for each of these default-format clips.
        EXPECT_EQ(info[0], 8) << name;
    }
}

TEST_F(NativeCodec, TheEncoderRunsOnePassWithoutLookAheadOnOneThread) {
    const Codec vp9 = make(1, true);
    // Opening the encoder needs a first frame, so the configuration can be read only after one
    // transcode.
    ASSERT_EQ(transcode(vp9.get(), clip("vp9")[0], true).status, 0);
    ASSERT_TRUE(vp9->encoder_open);
    const vpx_codec_enc_cfg_t* vpx = vp9->vpx_encoder.config.enc;
    EXPECT_EQ(vpx->g_lag_in_frames, 0u);
    EXPECT_EQ(vpx->g_pass, VPX_RC_ONE_PASS);
    EXPECT_EQ(vpx->g_threads, 1u);
    EXPECT_EQ(vpx->rc_end_usage, VPX_Q);
    // A min and max quantizer of 36 pins constant-quality mode to a single quantizer for quality
    // 1.
    EXPECT_EQ(vpx->rc_min_quantizer, 36u);
    EXPECT_EQ(vpx->rc_max_quantizer, 36u);

    const Codec av1 = make(2, true);
    ASSERT_EQ(transcode(av1.get(), clip("av1")[0], true).status, 0);
    const aom_codec_enc_cfg_t* aom = av1->aom_encoder.config.enc;
    EXPECT_EQ(aom->g_lag_in_frames, 0u);
    EXPECT_EQ(aom->g_pass, AOM_RC_ONE_PASS);
    EXPECT_EQ(aom->g_threads, 1u);
    EXPECT_EQ(aom->rc_end_usage, AOM_Q);
    // With automatic key frames disabled, AV1 key frames come only from requests.
    EXPECT_EQ(aom->kf_mode, AOM_KF_DISABLED);
}

// Told at each key frame where the next comes, the AV1 encoder gives exactly the key frames asked
// for, consecutive ones too, and a decoder reads every packet; only an AV1 encoder takes the plan.
TEST_F(NativeCodec, AV1KeyFramesComeOnceWhereAsked) {
    const auto& frames = clip("av1-long");
    ASSERT_GE(frames.size(), 6u);
    // Frames 2 and 3 test consecutive key frames. Frame 5 has no later key, so it is given a
    // distance of 0.
    const std::vector<bool> wanted{true, false, true, true, false, true};
    const Codec encoder = make(2, true);
    const Codec decoder = make(2, false);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i]) {
            std::uint64_t next = 0;
            // This finds the distance to the next wanted key frame; the loop stops at the first
            // one found. For i = 0: j = 1 is false, j = 2 is true, so next = 2. For i = 3 it is 2,
            // for i = 2 it is 1, and for i = 5 it stays 0.
            for (std::size_t j = i + 1; j < wanted.size() && next == 0; ++j) next = wanted[j] ? j - i : 0;
            // The distance is set before the key frame it belongs to is transcoded.
            ASSERT_EQ(brimvaler_codec_set_key_frame_distance(encoder.get(), next), 0);
        }
        const Output out = transcode(encoder.get(), frames[i], wanted[i]);
        ASSERT_EQ(out.status, 0) << i;
        EXPECT_EQ(out.key != 0, wanted[i]) << i;
        brimvaler_planes planes{};
        // A separate AV1 decoder reads every packet the encoder produced, which shows the planned
        // stream stays decodable.
        EXPECT_EQ(brimvaler_codec_decode_planes(decoder.get(), out.packet.get(), out.size, &planes), 0) << i;
    }
    // A null codec, a decoder and a VP9 encoder each refuse the plan with 1.
    EXPECT_EQ(brimvaler_codec_set_key_frame_distance(nullptr, 1), 1);
    EXPECT_EQ(brimvaler_codec_set_key_frame_distance(decoder.get(), 1), 1);
    EXPECT_EQ(brimvaler_codec_set_key_frame_distance(make(1, true).get(), 1), 1);
}

TEST_F(NativeCodec, HighBitDepthVP9KeepsItsDepth) {
    const Codec deep = make(1, true);
    // No key flag is forced here; each 10-bit packet must transcode with status 0.
    for (const auto& frame : clip("vp9-10bit")) ASSERT_EQ(transcode(deep.get(), frame).status, 0);
    // A 10-bit source switches the VP9 encoder to profile 2 with the high-bit-depth flag, and the
    // codec records depth 10.
    EXPECT_EQ(deep->vpx_config.g_profile, 2u);
    EXPECT_TRUE(deep->vpx_encoder.init_flags & VPX_CODEC_USE_HIGHBITDEPTH);
    EXPECT_EQ(deep->bit_depth, 10u);

    // A fresh codec given an 8-bit frame stays in profile 0 without the flag, so the depth follows
    // the input rather than any earlier codec.
    const Codec plain = make(1, true);
    ASSERT_EQ(transcode(plain.get(), clip("vp9")[0]).status, 0);
    EXPECT_EQ(plain->vpx_config.g_profile, 0u);
    EXPECT_FALSE(plain->vpx_encoder.init_flags & VPX_CODEC_USE_HIGHBITDEPTH);

    const Codec planes = make(1, false);
    brimvaler_planes out;
    const auto& first = clip("vp9-10bit")[0];
    // Decoding to planes returns 2 for a 10-bit frame. It still reports the depth, but gives no
    // luma pointer.
    EXPECT_EQ(brimvaler_codec_decode_planes(planes.get(), first.data(), first.size(), &out), 2);
    EXPECT_EQ(out.bit_depth, 10u);
    EXPECT_EQ(out.y, nullptr);
}

TEST_F(NativeCodec, DecodesPlanesOfAnEightBitStream) {
    const Codec codec = make(1, false);
    brimvaler_planes out;
    const auto& first = clip("vp9")[0];
    ASSERT_EQ(brimvaler_codec_decode_planes(codec.get(), first.data(), first.size(), &out), 0);
    EXPECT_EQ(out.width, 64u);
    EXPECT_EQ(out.height, 64u);
    EXPECT_EQ(out.bit_depth, 8u);
    EXPECT_NE(out.y, nullptr);
    // The luma stride can exceed the width because of row padding, so readers must step by
    // stride_y.
    EXPECT_GE(out.stride_y, 64);
    // decode_planes leaves the codec's bit_depth at 0, while transcoding sets it, as the
    // high-depth test shows.
    EXPECT_EQ(codec->bit_depth, 0u);
}

TEST_F(NativeCodec, ASecondFrameUnlikeTheFirstIsRefused) {
    for (const char* other : {"vp9-small", "vp9-10bit", "vp9-full-range"}) {
        // The refusal holds whether or not an encoder sits behind the decoder.
        for (const bool encode : {false, true}) {
            const Codec codec = make(1, encode);
            ASSERT_EQ(transcode(codec.get(), clip("vp9")[0], true).status, 0);
            // Once a codec has taken a 64x64, 8-bit, limited-range frame, a first frame differing
            // in size, depth or range gets status 2, even when it is a key frame.
            EXPECT_EQ(transcode(codec.get(), clip(other)[0], true).status, 2) << other;
        }
    }
}

TEST_F(NativeCodec, DecodeOnlyGivesNoPacketAndCounts) {
    const Codec codec = make(1, false);
    const Output out = transcode(codec.get(), clip("vp9")[0], true);
    EXPECT_EQ(out.status, 0);
    // Without encoding, transcode produces no buffer and a size of 0, yet frame_count still counts
    // the decoded frame.
    EXPECT_EQ(out.packet, nullptr);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(codec->frame_count, 1u);
    EXPECT_FALSE(codec->encoder_open);
}

TEST_F(NativeCodec, ColourAndConfigurationComeOnlyAfterAFrame) {
    const Codec av1 = make(2, true);
    std::int32_t info[6];
    std::uint8_t header[4];
    // Both queries return 1 until a frame has been through the codec.
    EXPECT_EQ(brimvaler_codec_color_info(av1.get(), info), 1);
    EXPECT_EQ(brimvaler_codec_av1_config_header(av1.get(), header), 1);
    const Output out = transcode(av1.get(), clip("av1")[0], true);
    ASSERT_EQ(out.status, 0);
    ASSERT_EQ(brimvaler_codec_av1_config_header(av1.get(), header), 0);
    brimvaler_av1_sequence written;
    ASSERT_EQ(brimvaler_av1_find_sequence(out.packet.get(), out.size, &written), 0);
    // The 4 bytes follow the AV1 av1C layout. 0x81 is the marker bit with version 1. Byte 1 packs
    // the sequence profile above the 5-bit level and must match the sequence header in the
    // produced packet.
    EXPECT_EQ(header[0], 0x81);
    EXPECT_EQ(header[1], written.profile << 5 | written.level);
    EXPECT_EQ(header[1] >> 5, 0);       // profile 0 for 8-bit 4:2:0
    // The 0x7C mask keeps high_bitdepth, twelve_bit, monochrome and the two subsampling bits. 0x0C
    // sets only both subsampling bits.
    EXPECT_EQ(header[2] & 0x7C, 0x0C);  // 8-bit, colour, 4:2:0
    EXPECT_EQ(header[3], 0x00);

    const Codec vp9 = make(1, true);
    ASSERT_EQ(transcode(vp9.get(), clip("vp9")[0], true).status, 0);
    // A VP9 codec has no AV1 configuration and answers 1 even after a frame.
    EXPECT_EQ(brimvaler_codec_av1_config_header(vp9.get(), header), 1);
}

// A metadata OBU of a user-private type, which decoders skip, of exactly size bytes.
Bytes filler(std::size_t size) {
    // The header byte carries the has-size bit, and the size field is always written as 3 LEB128
    // bytes. For size 65536: payload = 65532, giving bytes 0xFC, 0xFF and 3, since 124 + 127*128 +
    // 3*16384 = 65532.
    Bytes obu{0x2A, 0, 0, 0};
    const std::size_t payload = size - 4;
    obu[1] = static_cast<std::uint8_t>(0x80 | (payload & 0x7F));
    obu[2] = static_cast<std::uint8_t>(0x80 | ((payload >> 7) & 0x7F));
    // The third length byte has no continuation bit, so the payload must stay below 2^21 bytes.
    obu[3] = static_cast<std::uint8_t>(payload >> 14);
    obu.push_back(6);
    obu.resize(size, 0);
    // The last byte becomes the trailing-bits byte. A size of at least 6 keeps it apart from the
    // type byte pushed above.
    obu.back() = 0x80;
    return obu;
}

// The first sequence header OBU of a packet whose OBUs all carry sizes of one byte.
Bytes firstSequenceHeader(const Bytes& packet) {
    // Each step assumes a 1-byte header with no extension, plus a 1-byte size. Type is read from
    // bits 3 to 6, and type 1 is the sequence header. The result is empty when no sequence header
    // is found.
    for (std::size_t at = 0; at + 2 <= packet.size(); at += 2 + packet[at + 1]) {
        if ((packet[at] >> 3 & 0x0F) == 1)
            return Bytes(packet.begin() + at, packet.begin() + at + 2 + packet[at + 1]);
    }
    return {};
}

TEST_F(NativeCodec, TheAV1PrefixGoesAheadOfTheFirstPacketOnly) {
    const Codec codec = make(2, false);
    // 65537 bytes is one over the 65536 that the built prefix below is accepted at.
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), filler(65537).data(), 65537), 1);
    Bytes prefix = firstSequenceHeader(clip("av1")[0]);
    ASSERT_FALSE(prefix.empty());
    // The filler pads the sequence header to exactly 65536 bytes, the largest size accepted here.
    const Bytes fill = filler(65536 - prefix.size());
    prefix.insert(prefix.end(), fill.begin(), fill.end());
    ASSERT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), prefix.data(), prefix.size()), 0);
    // A second prefix is refused while the first is still waiting.
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), prefix.data(), prefix.size()), 1);
    EXPECT_EQ(transcode(codec.get(), clip("av1")[0]).status, 0);
    // The prefix is used once: the first transcode consumes and clears it, after which
    // set_av1_prefix refuses again.
    EXPECT_EQ(codec->av1_prefix, nullptr);
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), prefix.data(), prefix.size()), 1);

    const Codec vp9 = make(1, false);
    // Only an AV1 codec takes a prefix.
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(vp9.get(), prefix.data(), prefix.size()), 1);
}

// A sequence header OBU with a reduced still-picture header declaring the maximum frame size.
Bytes sequenceHeader(std::uint32_t width, std::uint32_t height) {
    std::vector<bool> bits;
    // Writes count bits of value, most significant first.
    const auto put = [&](std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    put(0, 3);  // profile
    put(1, 1);  // still picture
    put(1, 1);  // reduced still-picture header
    put(8, 5);  // level
    // frame_width_bits_minus_1 and frame_height_bits_minus_1 of 15 make each maximum dimension a
    // 16-bit field holding size - 1.
    put(15, 4);
    put(15, 4);
    put(width - 1, 16);
    put(height - 1, 16);
    put(0, 6);  // superblock size, filter intra, intra edge, superres, cdef, restoration
    put(0, 4);  // 8-bit, not mono, no colour description, limited range
    put(0, 2);  // chroma sample position
    put(0, 1);  // separate UV delta q
    put(0, 1);  // film grain
    put(1, 1);  // trailing bit
    while (bits.size() % 8) bits.push_back(false);
    Bytes obu{0x0A, static_cast<std::uint8_t>(bits.size() / 8)};
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        std::uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | bits[i + b]);
        obu.push_back(byte);
    }
    return obu;
}

TEST_F(NativeCodec, AnAV1SequenceAboveThePixelLimitNeverReachesTheDecoder) {
    const Bytes large = sequenceHeader(4097, 2048);
    // Width 4097 at height 2048 returns 2 and 4096 returns 0, matching the creation limit.
    EXPECT_EQ(brimvaler_av1_check_sequences(large.data(), large.size()), 2);
    const Bytes fits = sequenceHeader(4096, 2048);
    EXPECT_EQ(brimvaler_av1_check_sequences(fits.data(), fits.size()), 0);
    brimvaler_av1_sequence sequence;
    ASSERT_EQ(brimvaler_av1_find_sequence(fits.data(), fits.size(), &sequence), 0);
    EXPECT_EQ(sequence.max_width, 4096u);
    EXPECT_EQ(sequence.level, 8u);

    const Codec codec = make(2, false);
    Bytes packet = large;
    packet.insert(packet.end(), clip("av1")[0].begin(), clip("av1")[0].end());
    // The oversized header placed ahead of a valid unit gets status 2, and pool_bytes stays 0. The
    // check therefore runs before any frame memory is taken.
    EXPECT_EQ(transcode(codec.get(), packet).status, 2);
    EXPECT_EQ(codec->pool_bytes, 0u);

    const Codec prefixed = make(2, false);
    ASSERT_EQ(brimvaler_codec_set_av1_prefix(prefixed.get(), large.data(), large.size()), 0);
    // The same header arriving through the prefix is caught on the first transcode.
    EXPECT_EQ(transcode(prefixed.get(), clip("av1")[0]).status, 2);
}

// Two VP9 frames from libvpx itself, the second an inter frame at another size.
std::vector<Bytes> resizedVP9() {
    vpx_codec_enc_cfg_t cfg;
    // Starts from the library defaults at 64x64. Lag 0 makes each encode call return its packet
    // immediately.
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
    cfg.g_w = cfg.g_h = 64;
    cfg.g_lag_in_frames = 0;
    vpx_codec_ctx_t encoder;
    if (vpx_codec_enc_init(&encoder, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return {};
    std::vector<Bytes> frames;
    for (unsigned size : {64u, 32u}) {
        // Reconfiguring to 32x32 after the first frame makes the second frame an inter frame at a
        // new size, without a key frame.
        if (size != cfg.g_w) {
            cfg.g_w = cfg.g_h = size;
            vpx_codec_enc_config_set(&encoder, &cfg);
        }
        vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, size, size, 16);
        for (int p = 0; p < 3; ++p) {
            const unsigned rows = p ? size / 2 : size;
            for (unsigned y = 0; y < rows; ++y)
                std::memset(image->planes[p] + y * image->stride[p], 90 + y, rows);
        }
        // The timestamp is the number of packets so far, 0 then 1.
        vpx_codec_encode(&encoder, image, frames.size(), 1, 0, VPX_DL_GOOD_QUALITY);
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&encoder, &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
            frames.emplace_back(data, data + pkt->data.frame.sz);
        }
        vpx_img_free(image);
    }
    vpx_codec_destroy(&encoder);
    return frames;
}

TEST_F(NativeCodec, AVP9InterFrameOfAnotherSizeIsRefusedBeforeDecoding) {
    const auto frames = resizedVP9();
    ASSERT_EQ(frames.size(), 2u);
    // Against 64x64, the first frame passes and the 32x32 inter frame gets 2.
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(frames[0].data(), frames[0].size(), 64, 64), 0);
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(frames[1].data(), frames[1].size(), 64, 64), 2);
    // Key frames of profile 2 carry a depth bit before their size.
    const auto& deep = clip("vp9-10bit")[0];
    // The 10-bit key frame must parse past its extra depth bit to find 64x64; a 64x48 expectation
    // then gives 2.
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(deep.data(), deep.size(), 64, 64), 0);
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(deep.data(), deep.size(), 64, 48), 2);
    const auto& small = clip("vp9-small")[0];
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(small.data(), small.size(), 64, 48), 0);
    const Codec codec = make(1, false);
    ASSERT_EQ(transcode(codec.get(), frames[0], true).status, 0);
    // The pool total after the first frame is the baseline. Refusing the resized frame must not
    // change it.
    const std::uint64_t pooled = codec->pool_bytes;
    EXPECT_EQ(transcode(codec.get(), frames[1]).status, 2);
    EXPECT_EQ(codec->pool_bytes, pooled);
}

// Packets of a moving picture from the libraries' own encoders, with the key flag each gave.
struct Encoded {
    // key is the flag the encoder itself set, used as the expected answer from headers alone.
    Bytes packet;
    bool key = false;
};

// Luma is a diagonal ramp shifted by 3 per frame and scaled by 7, wrapping in a byte; for example
// x = 1, y = 2, frame 1 gives 42. Chroma is flat 128. Planes are square, so rows is used for both
// width and height.
void paint(std::uint8_t* const planes[3], const int strides[3], unsigned size, unsigned frame) {
    for (int p = 0; p < 3; ++p) {
        const unsigned rows = p ? size / 2 : size;
        for (unsigned y = 0; y < rows; ++y) {
            for (unsigned x = 0; x < rows; ++x)
                planes[p][y * static_cast<unsigned>(strides[p]) + x] =
                    static_cast<std::uint8_t>(p ? 128 : (x + y + frame * 3) * 7);
        }
    }
}

std::vector<Encoded> vpxClip(std::uint32_t kind, int frames, unsigned keyEvery) {
    const auto iface = kind == BRIMVALER_CODEC_VP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(iface, &cfg, 0);
    cfg.g_w = cfg.g_h = 64;
    cfg.g_lag_in_frames = 0;
    // With equal minimum and maximum distances, key frames fall at a fixed interval. The test
    // below expects 3 of them from 24 frames at an interval of 10.
    cfg.kf_min_dist = cfg.kf_max_dist = keyEvery;
    vpx_codec_ctx_t encoder;
    if (vpx_codec_enc_init(&encoder, iface, &cfg, 0) != VPX_CODEC_OK) return {};
    std::vector<Encoded> packets;
    vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, 64, 64, 16);
    // Past the last frame the encoder is drained until it gives nothing more.
    for (int i = 0, drained = 0; drained < 2; ++i) {
        if (i < frames) paint(image->planes, image->stride, 64, static_cast<unsigned>(i));
        // A null image after the last frame asks the encoder to flush.
        vpx_codec_encode(&encoder, i < frames ? image : nullptr, i, 1, 0, VPX_DL_GOOD_QUALITY);
        const std::size_t before = packets.size();
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&encoder, &iter)) {
            if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
            packets.push_back(
                {Bytes(data, data + pkt->data.frame.sz), (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
        }
        // The loop ends after two flush calls in a row yield nothing. Any packet resets the count.
        if (i >= frames) drained = packets.size() == before ? drained + 1 : 0;
    }
    vpx_img_free(image);
    vpx_codec_destroy(&encoder);
    return packets;
}

std::vector<Encoded> aomClip(int frames, unsigned keyEvery, unsigned lag) {
    aom_codec_enc_cfg_t cfg;
    aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_GOOD_QUALITY);
    cfg.g_w = cfg.g_h = 64;
    // A non-zero lag lets the encoder hold frames back, which is how the AV1 case gets frames that
    // are shown again.
    cfg.g_lag_in_frames = lag;
    cfg.kf_min_dist = cfg.kf_max_dist = keyEvery;
    aom_codec_ctx_t encoder;
    if (aom_codec_enc_init(&encoder, aom_codec_av1_cx(), &cfg, 0) != AOM_CODEC_OK) return {};
    // Speed 6 keeps the 50-frame clip quick to encode.
    aom_codec_control(&encoder, AOME_SET_CPUUSED, 6);
    std::vector<Encoded> packets;
    aom_image_t* image = aom_img_alloc(nullptr, AOM_IMG_FMT_I420, 64, 64, 16);
    for (int i = 0, drained = 0; drained < 2; ++i) {
        if (i < frames) paint(image->planes, image->stride, 64, static_cast<unsigned>(i));
        aom_codec_encode(&encoder, i < frames ? image : nullptr, i, 1, 0);
        const std::size_t before = packets.size();
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&encoder, &iter)) {
            if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
            const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
            packets.push_back(
                {Bytes(data, data + pkt->data.frame.sz), (pkt->data.frame.flags & AOM_FRAME_IS_KEY) != 0});
        }
        if (i >= frames) drained = packets.size() == before ? drained + 1 : 0;
    }
    aom_img_free(image);
    aom_codec_destroy(&encoder);
    return packets;
}

// The OBUs of a temporal unit, each whole, and the unit without its sequence headers.
std::vector<Bytes> obus(const Bytes& unit) {
    std::vector<Bytes> found;
    std::size_t at = 0;
    // Every OBU is assumed to carry a size field. The 0x04 bit marks an extension byte that is
    // skipped before the size.
    while (at < unit.size()) {
        const std::size_t start = at;
        const std::uint8_t header = unit[at++];
        if (header & 0x04) ++at;
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            // The size is LEB128, 7 bits per byte, low bits first; 0x80 0x01 gives 128. unit.at
            // throws if the size runs past the end.
            const std::uint8_t byte = unit.at(at++);
            length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        at += length;
        found.emplace_back(unit.begin() + static_cast<std::ptrdiff_t>(start),
                           unit.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return found;
}

// An empty config is passed as null, so the library sees no track configuration at all.
int keyFrame(std::uint32_t kind, const Bytes& packet, const Bytes& config = {}) {
    return brimvaler_packet_key_frame(kind, packet.data(), packet.size(),
                                      config.empty() ? nullptr : config.data(), config.size());
}

// Each packet's own header tells a key frame from the rest as the encoder flagged it: VP8, VP9, and
// AV1 with hidden frames and frames shown again from a look-ahead, its sequence header in the unit
// or only in the track's configuration.
TEST(NativeCodecKeyFrames, EachPacketsHeaderAgreesWithItsEncoder) {
    // Packets that show the case is what its name says.
    const auto shownAgain = [](const Bytes& p) {
        for (const auto& obu : obus(p)) {
            // A frame shown again is a frame header of one byte, show_existing_frame first.
            if (((obu[0] >> 3) & 0x0F) == 3) return obu.size() == 3 && (obu[2] & 0x80) != 0;
        }
        return false;
    };
    struct Case {
        const char* name;
        std::uint32_t kind;
        std::vector<Encoded> packets;
        std::function<bool(const Bytes&)> shape;
    };
    const Case cases[] = {
        {"vp8", BRIMVALER_CODEC_VP8, vpxClip(BRIMVALER_CODEC_VP8, 24, 10), nullptr},
        {"vp9", BRIMVALER_CODEC_VP9, vpxClip(BRIMVALER_CODEC_VP9, 24, 10), nullptr},
        {"av1 with frames shown again", BRIMVALER_CODEC_AV1, aomClip(50, 20, 19), shownAgain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.packets.size(), 24u);
        if (c.shape) {
            // The projection checks the AV1 clip really contains a packet shown again, so the case
            // tests what its name says.
            EXPECT_TRUE(std::ranges::any_of(c.packets, c.shape, &Encoded::packet));
        }
        int keys = 0;
        // Holds the first sequence header found and is passed as the configuration for every later
        // unit.
        Bytes sequence;  // AV1: the track's configuration, as its first unit carries it
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            const auto& [packet, key] = c.packets[i];
            keys += key;
            const int expected = key ? BRIMVALER_FRAME_KEY : BRIMVALER_FRAME_INTER;
            if (c.kind != BRIMVALER_CODEC_AV1) {
                EXPECT_EQ(keyFrame(c.kind, packet), expected) << i;
                continue;
            }
            // bare is the unit with its sequence header OBUs removed.
            Bytes bare;
            bool carriesSequence = false;
            for (const auto& obu : obus(packet)) {
                if (((obu[0] >> 3) & 0x0F) == 1) {
                    if (sequence.empty()) sequence = obu;
                    carriesSequence = true;
                } else {
                    bare.insert(bare.end(), obu.begin(), obu.end());
                }
            }
            ASSERT_FALSE(sequence.empty());
            EXPECT_EQ(keyFrame(c.kind, packet, sequence), expected) << i;
            EXPECT_EQ(keyFrame(c.kind, bare, sequence), expected) << i;
            // A unit read alone needs its own sequence header.
            EXPECT_EQ(keyFrame(c.kind, packet), carriesSequence ? expected : BRIMVALER_FRAME_UNKNOWN) << i;
            EXPECT_EQ(keyFrame(c.kind, bare), BRIMVALER_FRAME_UNKNOWN) << i;
        }
        // Each encoder gives 3 key frames: at intervals of 10 over 24 frames, and 20 over 50.
        EXPECT_EQ(keys, 3);
    }
}

// Headers written by hand, and those that cannot be read: these leave the container's word
// standing, so they answer unknown.
TEST(NativeCodecKeyFrames, HeadersByHandAndWhatCannotBeRead) {
    // A real encoder's sequence header gives the hand-made AV1 frame headers below a non-still
    // sequence to be read against.
    const auto av1 = aomClip(2, 10, 0);
    ASSERT_FALSE(av1.empty());
    Bytes sequence;
    for (const auto& obu : obus(av1[0].packet)) {
        if (((obu[0] >> 3) & 0x0F) == 1) sequence = obu;
    }
    const Bytes still = sequenceHeader(64, 64);
    // A temporal delimiter OBU with the has-size bit and an empty payload.
    const Bytes delimiter{0x12, 0x00};
    const auto unit = [&](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* name;
        std::uint32_t kind;
        Bytes packet;
        Bytes config;
        int answer;
    };
    // VP8 tag byte 0x10 means key, version 0, shown; 0x31 means inter, with a first-partition size
    // of 1 held in its upper bits. A 0x01 in byte 1 raises that size to 9, past the end. VP9 0x82,
    // 0x84 and 0x88 hold the frame marker, then a key, an inter, or show_existing. Each superframe
    // ends with an index framed by 0xC1 bytes, which declare two frames with one-byte sizes. AV1
    // payloads 0x10, 0x20, 0x40 and 0x80 select key, inter, intra-only and shown-again frames;
    // intra-only counts as inter.
    const Case cases[] = {
        {"vp8 key", 0, {0x10, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x00, 0x40, 0x00}, {}, BRIMVALER_FRAME_KEY},
        {"vp8 key without its start code",
         0,
         {0x10, 0x00, 0x00, 0x9D, 0x01, 0x2B, 0x40, 0x00, 0x40, 0x00},
         {},
         BRIMVALER_FRAME_UNKNOWN},
        {"vp8 inter", 0, {0x31, 0x00, 0x00, 0x00}, {}, BRIMVALER_FRAME_INTER},
        {"vp8 inter with a partition past the end", 0, {0x31, 0x01, 0x00, 0x00}, {}, BRIMVALER_FRAME_UNKNOWN},
        {"vp8 version 7", 0, {0x0F, 0x00, 0x00, 0x00}, {}, BRIMVALER_FRAME_UNKNOWN},
        {"vp8 two bytes", 0, {0x00, 0x00}, {}, BRIMVALER_FRAME_UNKNOWN},
        {"vp9 frame shown again", 1, {0x88}, {}, BRIMVALER_FRAME_INTER},
        {"vp9 inter", 1, {0x84}, {}, BRIMVALER_FRAME_INTER},
        {"vp9 key", 1, {0x82, 0x49, 0x83, 0x42, 0x00}, {}, BRIMVALER_FRAME_KEY},
        {"vp9 key without its sync code", 1, {0x82, 0x49, 0x83, 0x43, 0x00}, {}, BRIMVALER_FRAME_UNKNOWN},
        {"vp9 without its frame marker", 1, {0x02, 0x49, 0x83, 0x42, 0x00}, {}, BRIMVALER_FRAME_UNKNOWN},
        {"vp9 cut in its header", 1, {0x82, 0x49}, {}, BRIMVALER_FRAME_UNKNOWN},
        {"vp9 superframe of two inter frames",
         1,
         {0x86, 0x00, 0x86, 0x00, 0xC1, 0x02, 0x02, 0xC1},
         {},
         BRIMVALER_FRAME_INTER},
        {"vp9 superframe led by a key frame",
         1,
         {0x82, 0x49, 0x83, 0x42, 0x00, 0x86, 0x00, 0xC1, 0x05, 0x02, 0xC1},
         {},
         BRIMVALER_FRAME_KEY},
        {"av1 still picture", 2, unit({delimiter, still, {0x32, 0x01, 0x40}}), {}, BRIMVALER_FRAME_KEY},
        {"av1 still picture by its configuration", 2, unit({delimiter, {0x32, 0x01, 0x40}}), still,
         BRIMVALER_FRAME_KEY},
        {"av1 key frame header", 2, unit({delimiter, {0x1A, 0x01, 0x10}}), sequence, BRIMVALER_FRAME_KEY},
        {"av1 inter frame header", 2, unit({delimiter, {0x1A, 0x01, 0x20}}), sequence, BRIMVALER_FRAME_INTER},
        {"av1 intra-only frame", 2, unit({delimiter, {0x32, 0x01, 0x40}}), sequence, BRIMVALER_FRAME_INTER},
        {"av1 frame shown again", 2, unit({delimiter, {0x1A, 0x01, 0x80}}), sequence, BRIMVALER_FRAME_INTER},
        {"av1 without a sequence header",
         2,
         unit({delimiter, {0x1A, 0x01, 0x10}}),
         {},
         BRIMVALER_FRAME_UNKNOWN},
        {"av1 empty frame header", 2, unit({delimiter, {0x1A, 0x00}}), sequence, BRIMVALER_FRAME_UNKNOWN},
        {"av1 forbidden bit", 2, unit({{0x9A, 0x01, 0x10}}), sequence, BRIMVALER_FRAME_UNKNOWN},
        {"av1 size past the end", 2, unit({delimiter, {0x1A, 0x05, 0x10}}), sequence,
         BRIMVALER_FRAME_UNKNOWN},
        {"av1 size cut short", 2, unit({delimiter, {0x1A, 0x80}}), sequence, BRIMVALER_FRAME_UNKNOWN},
        {"av1 no frame at all", 2, delimiter, sequence, BRIMVALER_FRAME_UNKNOWN},
        {"another kind",
         3,
         {0x10, 0x00, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x00, 0x40, 0x00},
         {},
         BRIMVALER_FRAME_UNKNOWN},
    };
    ASSERT_FALSE(sequence.empty());
    for (const auto& c : cases) {
        EXPECT_EQ(keyFrame(c.kind, c.packet, c.config), c.answer) << c.name;
    }
    // A null pointer with a non-zero size, and a zero size, are both unknown rather than read.
    EXPECT_EQ(brimvaler_packet_key_frame(0, nullptr, 4, nullptr, 0), BRIMVALER_FRAME_UNKNOWN);
    EXPECT_EQ(brimvaler_packet_key_frame(1, still.data(), 0, nullptr, 0), BRIMVALER_FRAME_UNKNOWN);
}

TEST_F(NativeCodec, BrokenPacketsFailWithoutOutput) {
    const Codec codec = make(1, true);
    const Bytes junk{0x12, 0x34, 0x56};
    const Output out = transcode(codec.get(), junk);
    // Undecodable bytes fail without producing a packet.
    EXPECT_NE(out.status, 0);
    EXPECT_EQ(out.packet, nullptr);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::int32_t key = 0;
    // A zero size and a null codec each return 1.
    EXPECT_EQ(brimvaler_codec_transcode(codec.get(), junk.data(), 0, 0, &data, &size, &key), 1);
    EXPECT_EQ(brimvaler_codec_transcode(nullptr, junk.data(), 3, 0, &data, &size, &key), 1);
    // destroy accepts null, which CodecDeleter relies on when creation returned nothing.
    brimvaler_codec_destroy(nullptr);
}

}  // namespace
