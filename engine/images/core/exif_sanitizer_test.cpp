#include "engine/images/core/exif_sanitizer.h"

#include <gtest/gtest.h>

#include "engine/formats/images/png_error.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A TIFF structure built entry by entry in either byte order: IFD0 at 8, the Exif IFD (when
// given) right after it, then the long values.
struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;  // exactly count × the type's size
};

class Builder {
public:
    explicit Builder(bool little) : little_(little) {}
    void put(Bytes& out, std::uint64_t v, int size) const {
        for (int i = 0; i < size; ++i)
            out.push_back(static_cast<std::uint8_t>(v >> (8 * (little_ ? i : size - 1 - i))));
    }
    Bytes short16(std::uint16_t v) const {
        Bytes b;
        put(b, v, 2);
        return b;
    }
    Bytes long32(std::uint32_t v) const {
        Bytes b;
        put(b, v, 4);
        return b;
    }
    // exifAt: where the Exif pointer entry (if any, with a zero value) should point.
    Bytes build(std::vector<Entry> ifd0, const std::vector<Entry>& exif = {}) const {
        const std::uint32_t exifOffset = 8 + 2 + 12 * static_cast<std::uint32_t>(ifd0.size()) + 4;
        for (auto& e : ifd0) {
            if (e.tag == 0x8769 && e.value.empty()) e.value = long32(exifOffset);
        }
        std::uint32_t valueAt =
            exifOffset + (exif.empty() ? 0 : 2 + 12 * static_cast<std::uint32_t>(exif.size()) + 4);
        Bytes out = little_ ? Bytes{'I', 'I', 42, 0} : Bytes{'M', 'M', 0, 42};
        put(out, 8, 4);
        Bytes values;
        const auto directory = [&](const std::vector<Entry>& entries) {
            put(out, entries.size(), 2);
            for (const auto& e : entries) {
                put(out, e.tag, 2);
                put(out, e.type, 2);
                put(out, e.count, 4);
                if (e.value.size() <= 4) {
                    out.insert(out.end(), e.value.begin(), e.value.end());
                    out.insert(out.end(), 4 - e.value.size(), 0);
                } else {
                    put(out, valueAt, 4);
                    values.insert(values.end(), e.value.begin(), e.value.end());
                    valueAt += static_cast<std::uint32_t>(e.value.size());
                }
            }
            put(out, 0, 4);
        };
        directory(ifd0);
        if (!exif.empty()) directory(exif);
        out.insert(out.end(), values.begin(), values.end());
        return out;
    }

private:
    bool little_;
};

Bytes text(const std::string& s, std::size_t count) {
    Bytes b(s.begin(), s.end());
    b.resize(count, 0);
    return b;
}

bool malformed(const Bytes& block, bool capture, bool location = false, bool ancillary = false) {
    try {
        ExifSanitizer::sanitize(block, capture, location, ancillary);
    } catch (const PNGError& e) {
        return e == PNGError::malformed();
    }
    return false;
}

TEST(ExifSanitizer, KeepsTheCaptureTagsInANewStructure) {
    const Builder ii(true);
    const Bytes rational{1, 0, 0, 0, 100, 0, 0, 0};
    const Bytes source = ii.build(
        {{0x0112, 3, 1, ii.short16(6)},
         {0x0110, 2, 5, text("Cam1", 5)},
         {0x8825, 4, 1, ii.long32(999)},
         {0x010F, 2, 4, text("Abc", 4)},
         {0x8769, 4, 1, {}}},
        {{0x829D, 5, 1, rational}, {0x927C, 7, 3, {1, 2, 3}}, {0x829A, 5, 1, {1, 0, 0, 0, 50, 0, 0, 0}}});
    // IFD0 sorted: Make, Model, Orientation, the new Exif pointer (14 + 12 × 4 = 62); the Exif
    // IFD in source order without the maker note; values from 92 on, each at an even offset.
    const Bytes expected{'I',  'I',  42,  0,   8,   0, 0, 0,                    //
                         4,    0,                                               //
                         0x0F, 0x01, 2,   0,   4,   0, 0, 0, 'A', 'b', 'c', 0,  //
                         0x10, 0x01, 2,   0,   5,   0, 0, 0, 92,  0,   0,   0,  //
                         0x12, 0x01, 3,   0,   1,   0, 0, 0, 6,   0,   0,   0,  //
                         0x69, 0x87, 4,   0,   1,   0, 0, 0, 62,  0,   0,   0,  //
                         0,    0,    0,   0,                                    //
                         2,    0,                                               //
                         0x9D, 0x82, 5,   0,   1,   0, 0, 0, 98,  0,   0,   0,  //
                         0x9A, 0x82, 5,   0,   1,   0, 0, 0, 106, 0,   0,   0,  //
                         0,    0,    0,   0,                                    //
                         'C',  'a',  'm', '1', 0,   0,                          // 92, padded
                         1,    0,    0,   0,   100, 0, 0, 0,                    // 98
                         1,    0,    0,   0,   50,  0, 0, 0};                   // 106
    EXPECT_EQ(ExifSanitizer::sanitize(source, true, false, false), expected);

    // With the APP1 header the output carries it too.
    Bytes prefixed{'E', 'x', 'i', 'f', 0, 0};
    prefixed.insert(prefixed.end(), source.begin(), source.end());
    Bytes expectedPrefixed{'E', 'x', 'i', 'f', 0, 0};
    expectedPrefixed.insert(expectedPrefixed.end(), expected.begin(), expected.end());
    EXPECT_EQ(ExifSanitizer::sanitize(prefixed, true, false, false), expectedPrefixed);
}

TEST(ExifSanitizer, WithoutCaptureInformationOnlyOrientationSurvivesInTheBlocksOwnOrder) {
    const Builder mm(false);
    Bytes source = mm.build({{0x0132, 2, 20, text("2024:01:02 03:04:05", 20)},
                             {0x0112, 3, 1, mm.short16(6)},
                             {0x8769, 4, 1, mm.long32(0xFFFFFF)}});
    const Bytes expected{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0,
                         3,   0,   0, 0,  1, 0, 6, 0, 0, 0, 0,    0,    0};
    EXPECT_EQ(ExifSanitizer::sanitize(source, false, false, false), expected);
    // The damaged Exif IFD matters only when capture information is kept.
    EXPECT_TRUE(malformed(source, true));
}

TEST(ExifSanitizer, EdgeCases) {
    const Builder ii(true);
    // Location and ancillary data kept: anything comes back unparsed.
    const Bytes garbage{1, 2, 3};
    EXPECT_EQ(ExifSanitizer::sanitize(garbage, false, true, true), garbage);

    // No kept tag: 14 bytes, or 20 with the header.
    const Bytes none = ii.build({{0x8825, 4, 1, ii.long32(0)}});
    EXPECT_EQ(ExifSanitizer::sanitize(none, true, false, false),
              (Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Bytes prefixedNone{'E', 'x', 'i', 'f', 0, 0};
    prefixedNone.insert(prefixedNone.end(), none.begin(), none.end());
    EXPECT_EQ(ExifSanitizer::sanitize(prefixedNone, true, false, false).size(), 20u);

    // An Exif IFD whose kept list is empty: no pointer, no Exif IFD.
    const Bytes onlyMaker =
        ii.build({{0x0112, 3, 1, ii.short16(1)}, {0x8769, 4, 1, {}}}, {{0x927C, 7, 2, {1, 2}}});
    EXPECT_EQ(ExifSanitizer::sanitize(onlyMaker, true, false, false).size(), 26u);

    // A wrong-typed Exif pointer is no fault: the Exif IFD is left out.
    const Bytes shortPointer = ii.build({{0x0112, 3, 1, ii.short16(3)}, {0x8769, 3, 1, ii.short16(40)}});
    EXPECT_EQ(ExifSanitizer::sanitize(shortPointer, true, false, false).size(), 26u);

    // 512 entries are accepted, 513 refused.
    EXPECT_FALSE(malformed(ii.build(std::vector<Entry>(512, {0x0112, 3, 1, ii.short16(1)})), true));
    EXPECT_TRUE(malformed(ii.build(std::vector<Entry>(513, {0x0112, 3, 1, ii.short16(1)})), true));

    // A count of exactly 0x100000 fits when its bytes do; one more is refused.
    EXPECT_FALSE(malformed(ii.build({{0x0110, 1, 0x100000, Bytes(0x100000, 7)}}), true));
    Bytes tooMany = ii.build({{0x0110, 1, 0x100000, Bytes(0x100000, 7)}});
    tooMany[14] = 1;  // count 0x100001
    EXPECT_TRUE(malformed(tooMany, true));

    // Structural faults.
    EXPECT_TRUE(malformed({'I', 'I', 42, 0, 8, 0}, true));
    EXPECT_TRUE(malformed({'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true));
    EXPECT_TRUE(malformed({'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true));
    Bytes badType = ii.build({{0x0112, 3, 1, ii.short16(1)}});
    badType[12] = 14;
    EXPECT_TRUE(malformed(badType, false));
    // A dropped entry whose value lies outside the block still fails the call.
    Bytes outside = ii.build({{0x0112, 3, 1, ii.short16(1)}, {0x8825, 4, 2, Bytes(8, 0)}});
    outside[30] = 0xF0;
    EXPECT_TRUE(malformed(outside, false));
}

TEST(ExifSanitizer, SharedValuesCannotDemandMoreThanTheBlock) {
    // 512 Make entries all pointing at one value of nearly 1 MiB: copied per entry they would
    // need half a gigabyte.
    const Builder ii(true);
    Bytes block = ii.build({{0x010F, 2, 1000000, Bytes(1000000, 'x')}});
    Bytes many{'I', 'I', 42, 0, 8, 0, 0, 0};
    ii.put(many, 512, 2);
    const std::uint32_t valueAt = 8 + 2 + 12 * 512 + 4;
    for (int i = 0; i < 512; ++i) {
        ii.put(many, 0x010F, 2);
        ii.put(many, 2, 2);
        ii.put(many, 1000000, 4);
        ii.put(many, valueAt, 4);
    }
    ii.put(many, 0, 4);
    many.resize(many.size() + 1000000, 'x');
    const int code = testing_support::runInMemoryCappedChild(
        std::uint64_t{256} << 20, [&] { return malformed(many, true, false, false) ? 0 : 1; });
    EXPECT_EQ(code, 0);
    // One such entry is fine.
    EXPECT_FALSE(malformed(block, true));
}

TEST(ExifSanitizer, OrientationBlock) {
    const auto block = orientationExifBlock(6);
    const Bytes expected{0x49, 0x49, 0x2A, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                         0,    1,    0,    0, 0, 6, 0, 0, 0, 0, 0,    0,    0};
    EXPECT_EQ(Bytes(block.begin(), block.end()), expected);
}

}  // namespace
}  // namespace zorvane
