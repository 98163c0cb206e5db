/*
 * Tests the NAL key-frame classifier on length-prefixed sample bytes. H.264 samples are key for an
 * IDR slice or a recovery point, HEVC samples for the IRAP unit types listed, and configuration
 * records give the width of the length prefix. Each table case is built with sample, passed to
 * h264 or hevc with a prefix width, and compared with an Answer. unknown is expected when no slice
 * turns up or the bytes cannot be split into units.
 */
#include "engine/formats/video-containers/nal_key_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;
using NALKeyFrame::Answer;

// NAL units each behind a length of width bytes.
Bytes sample(const std::vector<Bytes>& units, int width = 4) {
    Bytes out;
    for (const auto& unit : units) {
        // Each unit's size is written big-endian in width bytes, most significant first, and the
        // unit follows it. A 3-byte unit with width 4 becomes 00 00 00 03 and then its bytes; with
        // width 2 it becomes 00 03. A width of 0 writes no length at all.
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(unit.size() >> (8 * i)));
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

TEST(NALKeyFrame, H264SamplesAreKeyForAnIDRSliceOrARecoveryPoint) {
    const Bytes delimiter{0x09, 0xF0}, sps{0x67, 0x64, 0x00, 0x0A}, pps{0x68, 0xEE, 0x3C, 0x80};
    const Bytes idr{0x65, 0x88, 0x84}, slice{0x41, 0x9A, 0x02}, partition{0x22, 0x01};
    // An unregistered user-data SEI whose payload holds 00 00 03 (an emulation-prevention byte that
    // is not counted in its size), then a recovery point.
    const Bytes userData{0x06, 0x05, 0x04, 0x00, 0x00, 0x03, 0x01, 0x07, 0x80};
    const Bytes recovery{0x06, 0x06, 0x01, 0xC4, 0x80};
    const Bytes both{0x06, 0x05, 0x04, 0x00, 0x00, 0x03, 0x01, 0x07, 0x06, 0x01, 0xC4, 0x80};
    // A long payload type: 255 + 5, then a one-byte payload.
    const Bytes longType{0x06, 0xFF, 0x05, 0x01, 0x06, 0x80};
    struct Case {
        const char* what;
        Bytes bytes;
        int width;
        Answer answer;
    };
    // The SEI cut short still leaves the inter slice after it to decide, so it expects inter
    // rather than unknown. The last two cases build their bytes with the default 4-byte lengths.
    // Only the width handed to h264 is out of range, and the expected answer is unknown.
    const Case cases[] = {
        {"IDR after parameter sets", sample({delimiter, sps, pps, idr}), 4, Answer::key},
        {"IDR with 2-byte lengths", sample({sps, pps, idr}, 2), 2, Answer::key},
        {"an inter slice", sample({delimiter, slice}), 4, Answer::inter},
        {"a data partition", sample({partition}), 4, Answer::inter},
        {"a recovery point before an I slice", sample({recovery, slice}), 4, Answer::key},
        {"a recovery point after other SEI", sample({both, slice}), 4, Answer::key},
        {"user data only", sample({userData, slice}), 4, Answer::inter},
        {"a payload type past 255", sample({longType, slice}), 4, Answer::inter},
        {"no slice", sample({delimiter, sps, pps}), 4, Answer::unknown},
        {"a length past the end", Bytes{0, 0, 0, 9, 0x65, 0x88}, 4, Answer::unknown},
        {"a cut length", Bytes{0, 0}, 4, Answer::unknown},
        {"empty", Bytes{}, 4, Answer::unknown},
        {"an SEI cut short", sample({Bytes{0x06, 0xFF}, slice}), 4, Answer::inter},
        {"a length size of 0", sample({idr}), 0, Answer::unknown},
        {"a length size of 5", sample({idr}), 5, Answer::unknown},
    };
    // SCOPED_TRACE attaches the case's description to any failed expectation, because the loop
    // alone gives no way to tell cases apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NALKeyFrame::h264(c.bytes, c.width), c.answer);
    }
}

TEST(NALKeyFrame, HEVCSamplesAreKeyForAnIRAPPicture) {
    // The type goes into the first header byte shifted left by one, so unit(32) starts with 0x40.
    // The two bytes after it are the same in every case.
    const auto unit = [](int type) { return Bytes{static_cast<std::uint8_t>(type << 1), 0x01, 0xAF}; };
    struct Case {
        const char* what;
        Bytes bytes;
        Answer answer;
    };
    // The last case states a length of 4 with only two bytes after it, so no unit can be read.
    const Case cases[] = {
        {"IDR_W_RADL after parameter sets", sample({unit(32), unit(33), unit(34), unit(19)}), Answer::key},
        {"IDR_N_LP", sample({unit(20)}), Answer::key},
        {"CRA", sample({unit(39), unit(21)}), Answer::key},
        {"BLA_W_LP", sample({unit(16)}), Answer::key},
        {"TRAIL_R", sample({unit(35), unit(1)}), Answer::inter},
        {"RASL_N", sample({unit(8)}), Answer::inter},
        {"parameter sets only", sample({unit(32), unit(33), unit(34)}), Answer::unknown},
        {"a length past the end", Bytes{0, 0, 0, 4, 0x26, 0x01}, Answer::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NALKeyFrame::hevc(c.bytes, 4), c.answer);
    }
}

TEST(NALKeyFrame, ConfigurationRecordsGiveTheLengthSize) {
    // The expectations fit the low two bits of byte 4 plus one: 0xFF gives 3 + 1 = 4 and 0xFD
    // gives 1 + 1 = 2. A record that stops before byte 4 gives no answer.
    EXPECT_EQ(NALKeyFrame::lengthSize(Bytes{1, 0x64, 0, 0x0A, 0xFF, 0xE1}, false), 4);
    EXPECT_EQ(NALKeyFrame::lengthSize(Bytes{1, 0x64, 0, 0x0A, 0xFD}, false), 2);
    EXPECT_EQ(NALKeyFrame::lengthSize(Bytes{1, 0x64, 0, 0x0A}, false), std::nullopt);
    // For hvcC the width is taken from byte 21, and 0x0F there gives 4. Cutting the record to 21
    // bytes removes that byte and gives no answer.
    Bytes hvcC(23, 0);
    hvcC[21] = 0x0F;
    EXPECT_EQ(NALKeyFrame::lengthSize(hvcC, true), 4);
    hvcC.resize(21);
    EXPECT_EQ(NALKeyFrame::lengthSize(hvcC, true), std::nullopt);
}

}  // namespace
}  // namespace zorvane
