#include "native/vpx-aom/brimvaler_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "native/vpx-aom/brimvaler_codec_internal.h"

#include <vpx/vp8cx.h>
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct CodecDeleter {
    void operator()(brimvaler_codec* codec) const { brimvaler_codec_destroy(codec); }
};
using Codec = std::unique_ptr<brimvaler_codec, CodecDeleter>;

struct FreeDeleter {
    void operator()(std::uint8_t* p) const { std::free(p); }
};

Codec make(std::uint32_t kind, bool encode, std::uint32_t width = 64, std::uint32_t height = 64) {
    return Codec(brimvaler_codec_create(kind, width, height, 1, encode ? 1 : 0, 1, 10, 8));
}

// The frames of an IVF file, the simplest container ffmpeg writes for all three codecs.
std::vector<Bytes> ivfFrames(const Bytes& file) {
    std::vector<Bytes> frames;
    std::size_t at = 32;
    while (at + 12 <= file.size()) {
        const std::size_t size = file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) |
                                 (static_cast<std::size_t>(file[at + 3]) << 24);
        at += 12;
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
    static void SetUpTestSuite() {
        dir = new testing_support::TempDir();
        const std::map<std::string, std::string> recipes{
            {"vp9", "-c:v libvpx-vp9 -t 0.5"},
            {"vp9-small", "-vf scale=64:48 -c:v libvpx-vp9 -t 0.2"},
            {"vp9-full-range", "-c:v libvpx-vp9 -color_range pc -t 0.2"},
            {"vp9-10bit", "-c:v libvpx-vp9 -pix_fmt yuv420p10le -profile:v 2 -t 0.3"},
            {"vp8", "-c:v libvpx -t 0.3"},
            {"av1", "-c:v libaom-av1 -cpu-used 8 -lag-in-frames 0 -t 0.3"},
        };
        clips = new std::map<std::string, std::vector<Bytes>>();
        for (const auto& [name, options] : recipes) {
            const fs::path path = dir->path() / (name + ".ivf");
            ASSERT_TRUE(testing_support::makeClip(path, options + " -f ivf")) << name;
            (*clips)[name] = ivfFrames(testing_support::readFile(path));
            ASSERT_FALSE((*clips)[name].empty()) << name;
        }
    }
    static void TearDownTestSuite() {
        delete clips;
        delete dir;
    }
    static const std::vector<Bytes>& clip(const std::string& name) { return clips->at(name); }

    struct Output {
        int status = -1;
        std::unique_ptr<std::uint8_t, FreeDeleter> packet;
        std::size_t size = 0;
        std::int32_t key = 0;
    };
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
    struct Case {
        std::uint32_t kind, width, height, quality;
        std::int32_t num, den;
        bool made;
    };
    const Case cases[] = {
        {1, 4096, 2048, 0, 1, 1000, true}, {1, 4096, 2049, 0, 1, 1000, false}, {1, 64, 64, 0, 0, 1000, false},
        {1, 64, 64, 3, 1, 1000, false},    {3, 64, 64, 0, 1, 1000, false},     {1, 0, 64, 0, 1, 1000, false},
        {2, 4096, 2048, 2, 1, 30, true},   {0, 64, 64, 0, 1, -5, false},
    };
    for (const auto& c : cases) {
        const Codec codec(brimvaler_codec_create(c.kind, c.width, c.height, c.quality, 1, c.num, c.den, 31));
        EXPECT_EQ(codec != nullptr, c.made) << c.kind << " " << c.width << "x" << c.height << " q"
                                            << c.quality << " " << c.num << "/" << c.den;
    }
}

TEST(NativeCodecPool, KeepsEveryContextWithinItsBudget) {
    std::uint64_t counter = 0;
    EXPECT_EQ(brimvaler_frame_pool_alloc(&counter, BRIMVALER_CODEC_MAX_POOL + 1ull), nullptr);
    EXPECT_EQ(brimvaler_frame_pool_alloc(&counter, 0), nullptr);
    brimvaler_frame* first = brimvaler_frame_pool_alloc(&counter, BRIMVALER_CODEC_MAX_POOL - 4096);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(counter, BRIMVALER_CODEC_MAX_POOL - 4096);
    EXPECT_EQ(brimvaler_frame_pool_alloc(&counter, 4097), nullptr);
    brimvaler_frame* last = brimvaler_frame_pool_alloc(&counter, 4096);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->data[4095], 0);
    brimvaler_frame_pool_free(&counter, first);
    brimvaler_frame_pool_free(&counter, last);
    EXPECT_EQ(counter, 0u);
}

TEST_F(NativeCodec, ReencodesEveryPacketOfEachCodec) {
    for (const auto& [name, kind] :
         std::map<std::string, std::uint32_t>{{"vp8", 0}, {"vp9", 1}, {"av1", 2}}) {
        const Codec codec = make(kind, true);
        ASSERT_NE(codec, nullptr);
        const auto& frames = clip(name);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const Output out = transcode(codec.get(), frames[i], i == 0);
            ASSERT_EQ(out.status, 0) << name << " packet " << i;
            EXPECT_GT(out.size, 0u);
            if (i == 0) {
                EXPECT_EQ(out.key, 1) << name;
            }
        }
        EXPECT_EQ(codec->frame_count, frames.size());
        std::int32_t info[6] = {};
        ASSERT_EQ(brimvaler_codec_color_info(codec.get(), info), 0);
        EXPECT_EQ(info[0], 8) << name;
    }
}

TEST_F(NativeCodec, TheEncoderRunsOnePassWithoutLookAheadOnOneThread) {
    const Codec vp9 = make(1, true);
    ASSERT_EQ(transcode(vp9.get(), clip("vp9")[0], true).status, 0);
    ASSERT_TRUE(vp9->encoder_open);
    const vpx_codec_enc_cfg_t* vpx = vp9->vpx_encoder.config.enc;
    EXPECT_EQ(vpx->g_lag_in_frames, 0u);
    EXPECT_EQ(vpx->g_pass, VPX_RC_ONE_PASS);
    EXPECT_EQ(vpx->g_threads, 1u);
    EXPECT_EQ(vpx->rc_end_usage, VPX_Q);
    EXPECT_EQ(vpx->rc_min_quantizer, 36u);
    EXPECT_EQ(vpx->rc_max_quantizer, 36u);

    const Codec av1 = make(2, true);
    ASSERT_EQ(transcode(av1.get(), clip("av1")[0], true).status, 0);
    const aom_codec_enc_cfg_t* aom = av1->aom_encoder.config.enc;
    EXPECT_EQ(aom->g_lag_in_frames, 0u);
    EXPECT_EQ(aom->g_pass, AOM_RC_ONE_PASS);
    EXPECT_EQ(aom->g_threads, 1u);
    EXPECT_EQ(aom->rc_end_usage, AOM_Q);
    EXPECT_EQ(aom->kf_mode, AOM_KF_DISABLED);
}

TEST_F(NativeCodec, HighBitDepthVP9KeepsItsDepth) {
    const Codec deep = make(1, true);
    for (const auto& frame : clip("vp9-10bit")) ASSERT_EQ(transcode(deep.get(), frame).status, 0);
    EXPECT_EQ(deep->vpx_config.g_profile, 2u);
    EXPECT_TRUE(deep->vpx_encoder.init_flags & VPX_CODEC_USE_HIGHBITDEPTH);
    EXPECT_EQ(deep->bit_depth, 10u);

    const Codec plain = make(1, true);
    ASSERT_EQ(transcode(plain.get(), clip("vp9")[0]).status, 0);
    EXPECT_EQ(plain->vpx_config.g_profile, 0u);
    EXPECT_FALSE(plain->vpx_encoder.init_flags & VPX_CODEC_USE_HIGHBITDEPTH);

    const Codec planes = make(1, false);
    brimvaler_planes out;
    const auto& first = clip("vp9-10bit")[0];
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
    EXPECT_GE(out.stride_y, 64);
    EXPECT_EQ(codec->bit_depth, 0u);
}

TEST_F(NativeCodec, ASecondFrameUnlikeTheFirstIsRefused) {
    for (const char* other : {"vp9-small", "vp9-10bit", "vp9-full-range"}) {
        for (const bool encode : {false, true}) {
            const Codec codec = make(1, encode);
            ASSERT_EQ(transcode(codec.get(), clip("vp9")[0], true).status, 0);
            EXPECT_EQ(transcode(codec.get(), clip(other)[0], true).status, 2) << other;
        }
    }
}

TEST_F(NativeCodec, DecodeOnlyGivesNoPacketAndCounts) {
    const Codec codec = make(1, false);
    const Output out = transcode(codec.get(), clip("vp9")[0], true);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.packet, nullptr);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(codec->frame_count, 1u);
    EXPECT_FALSE(codec->encoder_open);
}

TEST_F(NativeCodec, ColourAndConfigurationComeOnlyAfterAFrame) {
    const Codec av1 = make(2, true);
    std::int32_t info[6];
    std::uint8_t header[4];
    EXPECT_EQ(brimvaler_codec_color_info(av1.get(), info), 1);
    EXPECT_EQ(brimvaler_codec_av1_config_header(av1.get(), header), 1);
    const Output out = transcode(av1.get(), clip("av1")[0], true);
    ASSERT_EQ(out.status, 0);
    ASSERT_EQ(brimvaler_codec_av1_config_header(av1.get(), header), 0);
    brimvaler_av1_sequence written;
    ASSERT_EQ(brimvaler_av1_find_sequence(out.packet.get(), out.size, &written), 0);
    EXPECT_EQ(header[0], 0x81);
    EXPECT_EQ(header[1], written.profile << 5 | written.level);
    EXPECT_EQ(header[1] >> 5, 0);       // profile 0 for 8-bit 4:2:0
    EXPECT_EQ(header[2] & 0x7C, 0x0C);  // 8-bit, colour, 4:2:0
    EXPECT_EQ(header[3], 0x00);

    const Codec vp9 = make(1, true);
    ASSERT_EQ(transcode(vp9.get(), clip("vp9")[0], true).status, 0);
    EXPECT_EQ(brimvaler_codec_av1_config_header(vp9.get(), header), 1);
}

// A metadata OBU of a user-private type, which decoders skip, of exactly size bytes.
Bytes filler(std::size_t size) {
    Bytes obu{0x2A, 0, 0, 0};
    const std::size_t payload = size - 4;
    obu[1] = static_cast<std::uint8_t>(0x80 | (payload & 0x7F));
    obu[2] = static_cast<std::uint8_t>(0x80 | ((payload >> 7) & 0x7F));
    obu[3] = static_cast<std::uint8_t>(payload >> 14);
    obu.push_back(6);
    obu.resize(size, 0);
    obu.back() = 0x80;
    return obu;
}

// The first sequence header OBU of a packet whose OBUs all carry sizes of one byte.
Bytes firstSequenceHeader(const Bytes& packet) {
    for (std::size_t at = 0; at + 2 <= packet.size(); at += 2 + packet[at + 1]) {
        if ((packet[at] >> 3 & 0x0F) == 1)
            return Bytes(packet.begin() + at, packet.begin() + at + 2 + packet[at + 1]);
    }
    return {};
}

TEST_F(NativeCodec, TheAV1PrefixGoesAheadOfTheFirstPacketOnly) {
    const Codec codec = make(2, false);
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), filler(65537).data(), 65537), 1);
    Bytes prefix = firstSequenceHeader(clip("av1")[0]);
    ASSERT_FALSE(prefix.empty());
    const Bytes fill = filler(65536 - prefix.size());
    prefix.insert(prefix.end(), fill.begin(), fill.end());
    ASSERT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), prefix.data(), prefix.size()), 0);
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), prefix.data(), prefix.size()), 1);
    EXPECT_EQ(transcode(codec.get(), clip("av1")[0]).status, 0);
    EXPECT_EQ(codec->av1_prefix, nullptr);
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(codec.get(), prefix.data(), prefix.size()), 1);

    const Codec vp9 = make(1, false);
    EXPECT_EQ(brimvaler_codec_set_av1_prefix(vp9.get(), prefix.data(), prefix.size()), 1);
}

// A sequence header OBU with a reduced still-picture header declaring the maximum frame size.
Bytes sequenceHeader(std::uint32_t width, std::uint32_t height) {
    std::vector<bool> bits;
    const auto put = [&](std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    };
    put(0, 3);  // profile
    put(1, 1);  // still picture
    put(1, 1);  // reduced still-picture header
    put(8, 5);  // level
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
    EXPECT_EQ(transcode(codec.get(), packet).status, 2);
    EXPECT_EQ(codec->pool_bytes, 0u);

    const Codec prefixed = make(2, false);
    ASSERT_EQ(brimvaler_codec_set_av1_prefix(prefixed.get(), large.data(), large.size()), 0);
    EXPECT_EQ(transcode(prefixed.get(), clip("av1")[0]).status, 2);
}

// Two VP9 frames from libvpx itself, the second an inter frame at another size.
std::vector<Bytes> resizedVP9() {
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
    cfg.g_w = cfg.g_h = 64;
    cfg.g_lag_in_frames = 0;
    vpx_codec_ctx_t encoder;
    if (vpx_codec_enc_init(&encoder, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return {};
    std::vector<Bytes> frames;
    for (unsigned size : {64u, 32u}) {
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
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(frames[0].data(), frames[0].size(), 64, 64), 0);
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(frames[1].data(), frames[1].size(), 64, 64), 2);
    // Key frames of profile 2 carry a depth bit before their size.
    const auto& deep = clip("vp9-10bit")[0];
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(deep.data(), deep.size(), 64, 64), 0);
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(deep.data(), deep.size(), 64, 48), 2);
    const auto& small = clip("vp9-small")[0];
    EXPECT_EQ(brimvaler_vp9_check_frame_sizes(small.data(), small.size(), 64, 48), 0);
    const Codec codec = make(1, false);
    ASSERT_EQ(transcode(codec.get(), frames[0], true).status, 0);
    const std::uint64_t pooled = codec->pool_bytes;
    EXPECT_EQ(transcode(codec.get(), frames[1]).status, 2);
    EXPECT_EQ(codec->pool_bytes, pooled);
}

TEST_F(NativeCodec, BrokenPacketsFailWithoutOutput) {
    const Codec codec = make(1, true);
    const Bytes junk{0x12, 0x34, 0x56};
    const Output out = transcode(codec.get(), junk);
    EXPECT_NE(out.status, 0);
    EXPECT_EQ(out.packet, nullptr);
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::int32_t key = 0;
    EXPECT_EQ(brimvaler_codec_transcode(codec.get(), junk.data(), 0, 0, &data, &size, &key), 1);
    EXPECT_EQ(brimvaler_codec_transcode(nullptr, junk.data(), 3, 0, &data, &size, &key), 1);
    brimvaler_codec_destroy(nullptr);
}

}  // namespace
