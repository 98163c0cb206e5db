// The librsvg layer: loading, the intrinsic size, and the byte order of a drawing.

#include "platform/svg/svg_document.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace platform::svg {
namespace {

std::optional<SVGDocument> load(const std::string& text) {
    return SVGDocument::load({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

const std::string kNS = "<svg xmlns=\"http://www.w3.org/2000/svg\" ";

TEST(SVGDocument, LoadsSizesAndDraws) {
    testing_support::IsolatedHome home;
    EXPECT_FALSE(load("not an svg").has_value());
    EXPECT_FALSE(load("").has_value());

    const auto size = [](const std::string& text) -> std::optional<std::pair<double, double>> {
        const auto document = load(text);
        if (!document) return std::nullopt;
        const auto s = document->intrinsicSize();
        if (!s) return std::pair(-1.0, -1.0);
        return std::pair(s->width, s->height);
    };
    EXPECT_EQ(size(kNS + "width=\"20\" height=\"10\"/>"), std::pair(20.0, 10.0));
    EXPECT_EQ(size(kNS + "width=\"1in\" height=\"72pt\"/>"), std::pair(96.0, 96.0));
    EXPECT_EQ(size(kNS + "width=\"50%\" viewBox=\"0 0 7 3\"/>"), std::pair(7.0, 3.0));
    EXPECT_EQ(size(kNS + "/>"), std::pair(-1.0, -1.0));

    // Half semi-transparent blue over a clear canvas: premultiplied RGBA, rows of 4 × width bytes.
    const auto document = load(kNS +
                               "width=\"4\" height=\"2\"><rect width=\"2\" height=\"2\" fill=\"#0000ff\" "
                               "fill-opacity=\"0.5\"/></svg>");
    ASSERT_TRUE(document.has_value());
    const auto rgba = document->draw(4, 2);
    ASSERT_TRUE(rgba.has_value());
    ASSERT_EQ(rgba->size(), 32u);
    EXPECT_EQ(std::vector<int>(rgba->begin(), rgba->begin() + 4), (std::vector<int>{0, 0, 128, 128}));
    EXPECT_EQ(std::vector<int>(rgba->begin() + 8, rgba->begin() + 16), std::vector<int>(8, 0));
    EXPECT_EQ(std::vector<int>(rgba->begin() + 16, rgba->begin() + 20), (std::vector<int>{0, 0, 128, 128}));
    EXPECT_EQ(document->draw(0, 2), std::nullopt);
    EXPECT_EQ(document->draw(4, 16385), std::nullopt);
}

}  // namespace
}  // namespace platform::svg
