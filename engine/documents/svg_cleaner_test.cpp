// The SVG cleaner, byte for byte: what it drops, what it keeps as written, and what it refuses.

#include "engine/documents/svg_cleaner.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "engine/documents/svg_test_documents.h"

namespace zorvane {
namespace {

using Outcome = std::variant<std::string, SVGCleaner::Failure::Value>;

Outcome cleaned(const std::string& text) {
    try {
        const auto bytes =
            SVGCleaner::clean({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return std::string(bytes.begin(), bytes.end());
    } catch (const SVGCleaner::Failure& failure) {
        return failure.value;
    }
}

using svg_testing::malformed;
using svg_testing::unsupported;

TEST(SVGCleaner, EdgeCases) {
    struct Case {
        const char* name;
        std::string input;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"declaration, newline, empty svg", "<?xml version=\"1.0\"?>\n<svg></svg>",
         "<?xml version=\"1.0\"?><svg></svg>"},
        {"white space between elements", "<svg>\n  <g>\r\n\t<rect/>  </g> </svg>",
         "<svg><g><rect/></g></svg>"},
        {"visible text keeps its white space", "<svg> <g>\n A b \n</g></svg>", "<svg><g>\n A b \n</g></svg>"},
        {"preserving elements at depth",
         "<svg> <text> <tspan>\n</tspan> <a> </a></text> <style> </style> <title>\t</title> </svg>",
         "<svg><text> <tspan>\n</tspan> <a> </a></text><style> </style><title>\t</title></svg>"},
        {"xml:space preserve, inherited",
         "<svg> <g xml:space=\"preserve\"> <g xml:space=\"default\"> </g> </g> <g xml:space='Preserve'> "
         "</g></svg>",
         "<svg><g xml:space=\"preserve\"> <g xml:space=\"default\"> </g> </g><g "
         "xml:space='Preserve'></g></svg>"},
        {"comment inside a preserving element", "<svg><text> <!-- c --> </text></svg>",
         "<svg><text>  </text></svg>"},
        {"comment between white space elsewhere", "<svg><g> <!-- c -->\n</g></svg>", "<svg><g></g></svg>"},
        {"comment after visible text", "<svg><g>Hi  <!-- c -->  </g></svg>", "<svg><g>Hi  </g></svg>"},
        {"namedview with children",
         "<svg><sodipodi:namedview id=\"n\"><inkscape:grid/> "
         "<g><rect/></g></sodipodi:namedview><rect/></svg>",
         "<svg><rect/></svg>"},
        {"self-closing namedview", "<svg><sodipodi:namedview id=\"n\"/><g/></svg>", "<svg><g/></svg>"},
        {"namedview inside a preserving element",
         "<svg><text>a<sodipodi:namedview> x </sodipodi:namedview> b</text></svg>",
         "<svg><text>a b</text></svg>"},
        {"signature desc", "<svg><title>t</title><desc>Created with Sketch.</desc><g/></svg>",
         "<svg><title>t</title><g/></svg>"},
        {"other desc",
         "<svg><desc>Created with Sketch. </desc><desc id=\"d\">Created with Sketch.</desc></svg>",
         "<svg><desc>Created with Sketch. </desc><desc id=\"d\">Created with Sketch.</desc></svg>"},
        {"tag white space normalised, quotes kept", "<svg  a = 'x'\n\tb=\"y\"  ><g\n/></svg >",
         "<svg a='x' b=\"y\"><g/></svg>"},
        {"dropped attribute that was the only one", "<svg><g sketch:type=\"MSPage\"></g></svg>",
         "<svg><g></g></svg>"},
        {"dropped attribute among others", "<svg><g id='a' sketch:type=\"MSPage\" fill=\"none\"/></svg>",
         "<svg><g id='a' fill=\"none\"/></svg>"},
        {"both editor namespaces removed",
         "<svg xmlns=\"http://www.w3.org/2000/svg\"\n   xmlns:sodipodi=\"s\"\txmlns:sketch='k'"
         " sodipodi:docname=\"d.svg\"><g sketch:type=\"t\"/></svg>",
         "<svg xmlns=\"http://www.w3.org/2000/svg\"><g/></svg>"},
        {"a declaration stays while its prefix is used",
         "<svg xmlns:sodipodi=\"s\" xmlns:sketch=\"k\" sodipodi:docname=\"d\"><path "
         "sodipodi:nodetypes=\"cc\"/></svg>",
         "<svg xmlns:sodipodi=\"s\"><path sodipodi:nodetypes=\"cc\"/></svg>"},
        {"the inkscape declaration always stays", "<svg xmlns:inkscape=\"i\" inkscape:version=\"1\"/>",
         "<svg xmlns:inkscape=\"i\"/>"},
        {"declaration text elsewhere is removed too", "<svg><text>a xmlns:sketch=\"k\"</text></svg>",
         "<svg><text>a</text></svg>"},
        {"unicode white space before a declaration",
         "<svg><text>a \xC2\xA0\xE2\x80\x83\txmlns:sketch=\"k\"b\xE3\x80\x80</text></svg>",
         "<svg><text>ab\xE3\x80\x80</text></svg>"},
        {"declaration without a closing quote stays", "<svg><text> xmlns:sketch=\"k</text></svg>",
         "<svg><text> xmlns:sketch=\"k</text></svg>"},
        {"markup written unchanged",
         "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
         "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n"
         "<svg><style><![CDATA[ a { } ]]></style><?pi  data ?></svg>",
         "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
         "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
         "<svg><style><![CDATA[ a { } ]]></style><?pi  data ?></svg>"},
        {"byte-order mark kept", "\xEF\xBB\xBF<svg/>", "\xEF\xBB\xBF<svg/>"},
        {"end tag in other letter case", "<svg><g></G></svg>", malformed},
        {"end tag without an open element", "<svg/></svg>", malformed},
        {"unclosed root", "<svg><g/>", malformed},
        {"not UTF-8", "<svg>\xE9</svg>", unsupported},
        {"UTF-16", std::string("\xFF\xFE<\0s\0v\0g\0/\0>\0", 14), unsupported},
        {"empty", "", ""},
        {"white space only", " \r\n\t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleaned(c.input), c.expected);
    }
}

TEST(SVGCleaner, EditorStyleDocuments) {
    EXPECT_EQ(
        cleaned(svg_testing::kNodeEditorDrawing),
        Outcome(
            R"svg(<?xml version="1.0" encoding="UTF-8" standalone="no"?><svg width="64" height="32" viewBox="0 0 64 32" version="1.1" id="svg5" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" xmlns="http://www.w3.org/2000/svg" xmlns:svg="http://www.w3.org/2000/svg"><defs id="defs2"/><g inkscape:label="Layer 1" inkscape:groupmode="layer" id="layer1"><rect style="fill:#ff0000;stroke:none" id="rect1" width="40" height="20" x="4" y="6"/><text x="10" y="20" style="font-size:8px">  A &amp; B  <tspan>c</tspan> </text></g></svg>)svg"));
    EXPECT_EQ(
        cleaned(svg_testing::kDesignToolIcon),
        Outcome(
            R"svg(<?xml version="1.0" encoding="UTF-8"?><svg width="24px" height="24px" viewBox="0 0 24 24" version="1.1" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"><title>icon</title><defs></defs><g id="Page-1" stroke="none" stroke-width="1" fill="none" fill-rule="evenodd"><circle id="Oval" fill="#0000FF" cx="12" cy="12" r="10"></circle></g></svg>)svg"));
    // The root preserves white space: only what lies outside it and the comments go.
    EXPECT_EQ(
        cleaned(svg_testing::kIllustrationExport),
        Outcome("<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"
                "<svg version=\"1.1\" id=\"Layer_1\" xmlns=\"http://www.w3.org/2000/svg\" "
                "xmlns:xlink=\"http://www.w3.org/1999/xlink\" x=\"0px\" y=\"0px\" viewBox=\"0 0 50 50\" "
                "style=\"enable-background:new 0 0 50 50;\" xml:space=\"preserve\">\r\n"
                "<style type=\"text/css\">\r\n\t<![CDATA[\r\n\t.st0{fill:#00FF00;}\r\n\t]]>\r\n</style>\r\n"
                "\r\n<g>\r\n\t<path class=\"st0\" d=\"M10,10h30v30H10V10z\"/>\r\n</g>\r\n</svg>"));
}

TEST(SVGCleaner, AHundredThousandCharacterValuePassesTheNamespaceStep) {
    const std::string value(100'000, 'x');
    const std::string input = "<svg xmlns:sketch=\"" + value + "\" d='" + value + "'/>";
    EXPECT_EQ(cleaned(input), Outcome("<svg d='" + value + "'/>"));
}

TEST(SVGCleaner, OpenTagText) {
    const std::vector<SVGTokenizer::Attribute> attributes = {
        {U"a", U"1", U'\''}, {U"sketch:type", U"t", U'"'}, {U"b", U"\u00E9", U'"'}};
    EXPECT_EQ(SVGCleaner::openTagText(SVGCleaner::editorAttributes, U"g", attributes, false),
              "<g a='1' b=\"\xC3\xA9\">");
    EXPECT_EQ(SVGCleaner::openTagText({}, U"g", attributes, true),
              "<g a='1' sketch:type=\"t\" b=\"\xC3\xA9\"/>");
}

}  // namespace
}  // namespace zorvane
