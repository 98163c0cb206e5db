#include "platform/text/grapheme_cut.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::text {
namespace {

std::string repeat(std::string_view unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

TEST(GraphemeCutTest, CutsOnlyBetweenWholeGraphemes) {
    const std::string accented = "e\xCC\x81";  // e + combining acute: 3 bytes
    const std::string family =
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // a regional-indicator pair: 8 bytes
    struct Case {
        std::string text;
        std::size_t limit;
        std::size_t expected;
    };
    const Case cases[] = {
        {"abcdef", 10, 6},
        {"abcdef", 3, 3},
        {repeat(accented, 5), 10, 9},
        {repeat(accented, 5), 2, 0},
        {repeat(family, 3), 53, 36},
        {repeat(family, 3), 17, 0},
        {repeat(flag, 3), 12, 8},
        {"a" + family + "b", 18, 1},
        {"\xC3\xA9\xC3\xA9", 3, 2},  // precomposed é, 2 bytes each
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dropTrailingGraphemes(c.text, c.limit), std::string_view(c.text).substr(0, c.expected))
            << c.text << " within " << c.limit;
    }
}

TEST(GraphemeCutTest, InvalidBytesNeverMakeTheCutOverrun) {
    const std::string text =
        "\xFF\xFE"
        "ab\xC3";
    for (std::size_t limit = 0; limit <= text.size(); ++limit) {
        EXPECT_LE(dropTrailingGraphemes(text, limit).size(), limit);
    }
}

}  // namespace
}  // namespace platform::text
