// The SVG checks: structure logs, the comparison of a document with its cleaned copy, and the
// drawings that back it.

#include "engine/documents/svg_validation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_test_documents.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using Log = std::vector<std::string>;
using testing_support::bytesOf;
using testing_support::writeFile;

std::span<const std::uint8_t> bytesView(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string cleanedText(const std::string& text) {
    const auto bytes = SVGCleaner::clean(bytesView(text));
    return std::string(bytes.begin(), bytes.end());
}

std::optional<SVGInspector::Failure::Case> svgFailureOf(const std::function<void()>& body) {
    try {
        body();
        return std::nullopt;
    } catch (const SVGInspector::Failure& failure) {
        return failure.kind();
    }
}

const std::string kNS = " xmlns=\"http://www.w3.org/2000/svg\"";

std::string rectangle(const std::string& fill) {
    return "<svg" + kNS + " width=\"20\" height=\"10\"><rect width=\"10\" height=\"10\" fill=\"" + fill +
           "\"/></svg>";
}

std::string base64(const std::string& text) {
    static constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
        std::uint32_t group = 0;
        const std::size_t n = std::min<std::size_t>(3, text.size() - i);
        for (std::size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<std::uint8_t>(text[i + k]) : 0);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? digits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

// Every check draws; fontconfig keeps its cache under the home folder.
class SVGChecks : public ::testing::Test {
protected:
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;

    fs::path file(const std::string& name, const std::string& text) {
        writeFile(dir / name, text);
        return dir / name;
    }
};

TEST(SVGStructure, Logs) {
    struct Case {
        const char* name;
        std::string text;
        Log expected;
    };
    const std::vector<Case> cases = {
        {"attributes ordered by name, references decoded",
         "<svg y=\"2\" x='1' b=\"&amp;&#x41;&lt;\"/>",
         {"open:svg|b=&A<|x=1|y=2", "close:svg"}},
        {"white space between groups makes no event; inside text it does",
         "<svg><g/>\n  <g/><text>\n  </text></svg>",
         {"open:svg", "open:g", "close:g", "open:g", "close:g", "open:text", "text:\n  ", "close:text",
          "close:svg"}},
        {"text around a comment is one run",
         "<svg><g>Hi <!-- c --> there</g></svg>",
         {"open:svg", "open:g", "text:Hi  there", "close:g", "close:svg"}},
        {"xml:space preserve is inherited",
         "<svg><g xml:space=\"preserve\"><g> </g></g></svg>",
         {"open:svg", "open:g|xml:space=preserve", "open:g", "text: ", "close:g", "close:g", "close:svg"}},
        {"the named view and its children make no events",
         "<svg><sodipodi:namedview a=\"1\"><g>x</g><![CDATA[y]]><?pi z?></sodipodi:namedview><g/></svg>",
         {"open:svg", "open:g", "close:g", "close:svg"}},
        {"editor attributes and namespace declarations are left out",
         "<svg xmlns:sodipodi=\"s\" xmlns:sketch=\"k\" xmlns:inkscape=\"i\" sodipodi:docname=\"d\" "
         "inkscape:version=\"1\" inkscape:label=\"l\"/>",
         {"open:svg|inkscape:label=l|xmlns:inkscape=i", "close:svg"}},
        {"the signature description is left out",
         "<svg><desc>Created with Sketch.</desc><desc>Other</desc></svg>",
         {"open:svg", "open:desc", "text:Other", "close:desc", "close:svg"}},
        {"CDATA and processing instructions; the XML declaration is none",
         "<?xml version=\"1.0\"?><svg><style><![CDATA[a<b]]></style><?target  some data?><?empty?></svg>",
         {"open:svg", "open:style", "cdata:a<b", "close:style", "pi:target some data", "pi:empty ",
          "close:svg"}},
        {"a prefixed root",
         "<svg:svg xmlns:svg=\"http://www.w3.org/2000/svg\"/>",
         {"open:svg:svg|xmlns:svg=http://www.w3.org/2000/svg", "close:svg:svg"}},
        {"canonical order of accented names",
         "<svg \xC3\xA9=\"1\" e\xCC\x81x=\"2\" f=\"3\"/>",
         {"open:svg|f=3|\xC3\xA9=1|e\xCC\x81x=2", "close:svg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SVGInspector::readStructure(bytesView(c.text)), c.expected);
    }
}

TEST(SVGStructure, UnreadableDocuments) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"not well formed", "<svg><g></svg>"},
        {"empty", ""},
        {"an entity declared and never used", "<!DOCTYPE svg [<!ENTITY a \"b\">]><svg/>"},
        {"a parameter entity", "<!DOCTYPE svg [<!ENTITY % p \"b\">]><svg/>"},
        {"an undeclared entity", "<svg>&nbsp;</svg>"},
        {"another root", "<html><svg/></html>"},
        {"a root whose last part is not svg", "<svg:g xmlns:svg=\"http://www.w3.org/2000/svg\"/>"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(svgFailureOf([&] { SVGInspector::readStructure(bytesView(text)); }),
                  SVGInspector::Failure::Case::unreadable);
    }
}

TEST(SVGStructure, ALogHoldsAtMostTwoMillionEvents) {
    // The root's two events and two for each group.
    const auto document = [](std::size_t groups) {
        std::string text = "<svg>";
        text.reserve(5 + groups * 4 + 6);
        for (std::size_t i = 0; i < groups; ++i) text += "<g/>";
        return text + "</svg>";
    };
    EXPECT_EQ(SVGInspector::readStructure(bytesView(document(999'999))).size(), 2'000'000u);
    EXPECT_EQ(svgFailureOf([&] { SVGInspector::readStructure(bytesView(document(1'000'000))); }),
              SVGInspector::Failure::Case::unreadable);
}

TEST_F(SVGChecks, EveryEditorStyleDocumentEqualsItsCleanedCopy) {
    for (const auto& document : svg_testing::editorStyleDocuments()) {
        SCOPED_TRACE(document.name);
        const fs::path source = file("source.svg", document.text);
        const fs::path result = file("result.svg", cleanedText(document.text));
        EXPECT_NO_THROW(SVGInspector::compare(source, result));
        // The drawings took part.
        const auto rendering = SVGInspector::render(result);
        ASSERT_TRUE(rendering.has_value());
        EXPECT_NE(rendering->rgba, std::vector<std::uint8_t>(rendering->rgba.size(), 0));
    }
}

TEST_F(SVGChecks, ChangesAreFound) {
    const fs::path red = file("red.svg", rectangle("red"));
    const fs::path blue = file("blue.svg", rectangle("blue"));
    EXPECT_EQ(svgFailureOf([&] { SVGInspector::compare(red, blue); }), SVGInspector::Failure::Case::changed);

    // Visible text, spaces, a comment and more spaces are one run in the source; the cleaner drops
    // the second run.
    const std::string text = "<svg" + kNS + "><g>Hi  <!-- c -->  </g></svg>";
    const fs::path source = file("source.svg", text);
    const fs::path result = file("result.svg", cleanedText(text));
    EXPECT_EQ(svgFailureOf([&] { SVGInspector::compare(source, result); }),
              SVGInspector::Failure::Case::changed);

    const fs::path unreadable = file("entity.svg", "<!DOCTYPE svg [<!ENTITY a \"b\">]><svg" + kNS + "/>");
    EXPECT_EQ(svgFailureOf([&] { SVGInspector::compare(unreadable, red); }),
              SVGInspector::Failure::Case::unreadable);
    EXPECT_THROW(SVGInspector::compare(dir / "missing.svg", red), std::system_error);

    // The logs leave out the editor namespace declarations; drawings still tell a prefix bound to
    // SVG from one bound elsewhere.
    const auto prefixed = [&](const std::string& uri) {
        return "<svg" + kNS + " xmlns:sketch=\"" + uri + "\" width=\"20\" height=\"10\">" +
               "<sketch:rect width=\"10\" height=\"10\" fill=\"red\"/></svg>";
    };
    const fs::path drawn = file("drawn.svg", prefixed("http://www.w3.org/2000/svg"));
    const fs::path foreign = file("foreign.svg", prefixed("urn:elsewhere"));
    EXPECT_EQ(SVGInspector::readStructure(bytesOf(prefixed("http://www.w3.org/2000/svg"))),
              SVGInspector::readStructure(bytesOf(prefixed("urn:elsewhere"))));
    EXPECT_EQ(svgFailureOf([&] { SVGInspector::compare(drawn, foreign); }),
              SVGInspector::Failure::Case::changed);

    // Neither can be drawn: the structure decides.
    const fs::path noSize = file("no-size.svg", "<svg" + kNS + "><rect width=\"5\" height=\"5\"/></svg>");
    EXPECT_EQ(SVGInspector::render(noSize), std::nullopt);
    EXPECT_NO_THROW(SVGInspector::compare(noSize, noSize));
}

TEST_F(SVGChecks, RenderingSizes) {
    struct Case {
        const char* size;
        std::optional<std::pair<int, int>> expected;
    };
    const std::vector<Case> cases = {
        {"width=\"10\" height=\"5\"", std::pair{40, 20}},
        {"width=\"2048\" height=\"512\"", std::pair{1024, 256}},
        {"width=\"300\" height=\"200\"", std::pair{1024, 683}},
        {"width=\"1in\" height=\"0.5in\"", std::pair{384, 192}},
        {"viewBox=\"0 0 20 5\"", std::pair{80, 20}},
        {"width=\"100%\" height=\"100%\" viewBox=\"0 0 4000 1\"", std::pair{1024, 1}},
        {"width=\"0\" height=\"5\"", std::nullopt},
        {"viewBox=\"0 0 0 5\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto rendering = SVGInspector::render(file("sized.svg", "<svg" + kNS + " " + c.size + "/>"));
        if (!c.expected) {
            EXPECT_EQ(rendering, std::nullopt);
            continue;
        }
        ASSERT_TRUE(rendering.has_value());
        EXPECT_EQ(std::pair(rendering->width, rendering->height), *c.expected);
        EXPECT_EQ(rendering->rgba.size(),
                  static_cast<std::size_t>(c.expected->first * c.expected->second * 4));
    }
    EXPECT_EQ(SVGInspector::render(file("not.svg", "not an svg")), std::nullopt);
    EXPECT_EQ(SVGInspector::render(dir / "missing.svg"), std::nullopt);
}

TEST_F(SVGChecks, DrawingsAreStableAndTellColoursApart) {
    const fs::path red = file("red.svg", rectangle("red"));
    const fs::path blue = file("blue.svg", rectangle("#0000ff"));
    const auto first = SVGInspector::render(red);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(SVGInspector::render(red), first);
    EXPECT_NE(SVGInspector::render(blue), first);
    // 80 × 40 pixels; the left half is opaque red, the right half clear.
    ASSERT_EQ(std::pair(first->width, first->height), std::pair(80, 40));
    const auto pixel = [&](int x, int y) {
        const auto* p =
            first->rgba.data() + (static_cast<std::size_t>(y) * 80 + static_cast<std::size_t>(x)) * 4;
        return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(10, 10), (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(70, 30), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(SVGChecks, ReferencesOutsideTheDocumentDrawAsMissing) {
    file("red.svg", rectangle("red"));
    const auto withImage = [&](const std::string& href) {
        return "<svg" + kNS + " xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"20\" height=\"10\">" +
               "<image width=\"20\" height=\"10\" xlink:href=\"" + href + "\"/></svg>";
    };
    const auto missing = SVGInspector::render(file("missing-image.svg", withImage("absent.svg")));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(SVGInspector::render(file("relative.svg", withImage("red.svg"))), missing);
    EXPECT_EQ(SVGInspector::render(file("absolute.svg", withImage("file://" + (dir / "red.svg").string()))),
              missing);
    EXPECT_EQ(SVGInspector::render(file("path.svg", withImage((dir / "red.svg").string()))), missing);
    // The same drawing inside the document is drawn.
    EXPECT_NE(SVGInspector::render(
                  file("inline.svg", withImage("data:image/svg+xml;base64," + base64(rectangle("red"))))),
              missing);
}

TEST_F(SVGChecks, ADeeplyNestedDocumentIsReadAndComparedButNotDrawn) {
    std::string text = "<svg" + kNS + " width=\"10\" height=\"10\">";
    for (int i = 0; i < 200'000; ++i) text += "<g>";
    text += "<rect width=\"5\" height=\"5\"/>";
    for (int i = 0; i < 200'000; ++i) text += "</g>";
    text += "</svg>";
    EXPECT_EQ(SVGInspector::readStructure(bytesView(text)).size(), 400'004u);
    const fs::path source = file("deep.svg", text);
    EXPECT_EQ(SVGInspector::render(source), std::nullopt);
    EXPECT_NO_THROW(SVGInspector::compare(source, file("deep-clean.svg", cleanedText(text))));
}

TEST_F(SVGChecks, DrawingsMadeOnManyThreadsAtOnceMatch) {
    std::vector<fs::path> files;
    std::vector<std::optional<SVGInspector::Rendering>> expected;
    for (const auto& document : svg_testing::editorStyleDocuments()) {
        files.push_back(file(std::to_string(files.size()) + ".svg", document.text));
        expected.push_back(SVGInspector::render(files.back()));
    }
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t round = 0; round < 2 * files.size(); ++round) {
                const std::size_t i = (round + static_cast<std::size_t>(t)) % files.size();
                if (SVGInspector::render(files[i]) != expected[i]) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace zorvane
