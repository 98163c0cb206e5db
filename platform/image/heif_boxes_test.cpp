// The shared item location reader on hand-made "iloc" boxes.

#include "platform/image/heif_boxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using platform::image::detail::Box;
using platform::image::detail::readItemLocations;

void put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size) {
    for (std::size_t i = size; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A version 1 iloc payload: items 1 to `items`, each with `extents` extents, every field given
// `fieldSize` bytes (the base offset too) and each extent at offset 16, length 32, index 0.
std::vector<std::uint8_t> ilocPayload(std::size_t fieldSize, std::uint16_t items, std::uint16_t extents) {
    std::vector<std::uint8_t> out;
    put(out, 0x01000000, 4);  // version 1, no flags
    put(out, (fieldSize << 12) | (fieldSize << 8) | (fieldSize << 4) | fieldSize, 2);
    put(out, items, 2);
    for (std::uint16_t item = 1; item <= items; ++item) {
        put(out, item, 2);
        put(out, 0, 2);  // construction method 0
        put(out, 0, 2);  // data reference
        put(out, 100, fieldSize);
        put(out, extents, 2);
        for (std::uint16_t k = 0; k < extents; ++k) {
            put(out, 0, fieldSize);
            put(out, 16, fieldSize);
            put(out, 32, fieldSize);
        }
    }
    return out;
}

TEST(HEIFBoxes, ExtentsThatTakeNoBytesAreNotMultiplied) {
    struct Case {
        std::size_t fieldSize;
        std::uint16_t items, extents;
        bool reads;
    };
    // With every width 0 an extent costs no bytes of the box: a few hundred bytes could ask for
    // billions of them.
    for (const Case c : {Case{4, 2, 3, true}, Case{0, 2, 1, true}, Case{0, 1, 2, false},
                         Case{0, 8, 0xFFFF, false}}) {
        SCOPED_TRACE(testing::Message() << c.fieldSize << " " << c.items << " " << c.extents);
        const auto payload = ilocPayload(c.fieldSize, c.items, c.extents);
        const auto locations = readItemLocations(Box{"iloc", payload, payload});
        ASSERT_EQ(locations.has_value(), c.reads);
        if (!locations) continue;
        ASSERT_EQ(locations->size(), c.items);
        const std::uint64_t offset = c.fieldSize ? 116 : 0, length = c.fieldSize ? 32 : 0;
        for (const auto& location : *locations) {
            ASSERT_EQ(location.extents.size(), c.extents);
            EXPECT_EQ(location.extents.front().offset, offset);
            EXPECT_EQ(location.extents.front().length, length);
        }
    }
}

}  // namespace
