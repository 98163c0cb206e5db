// The SVG tokenizer's edge cases as one table, the support check, and the declared encoding.

#include "engine/documents/svg_tokenizer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/common/utf8.h"
#include "engine/documents/svg_cleaner.h"
#include "engine/documents/svg_test_documents.h"

namespace zorvane {
namespace {

using Token = SVGTokenizer::Token;
using Tokens = std::vector<std::string>;
using TokenOutcome = std::variant<Tokens, SVGCleaner::Failure::Value>;

std::string utf8(std::u32string_view scalars) {
    std::string out;
    appendUTF8(out, scalars);
    return out;
}

// A token as text: "text:…", "markup:…", "close:…", "comment", or "open:" with the name, each
// attribute as name|value|raw, " /" when self-closing and " signature" when marked.
std::string described(const Token& token) {
    switch (token.kind) {
        case Token::Case::text:
            return "text:" + utf8(token.content);
        case Token::Case::markup:
            return "markup:" + utf8(token.content);
        case Token::Case::close:
            return "close:" + utf8(token.content);
        case Token::Case::comment:
            return "comment";
        case Token::Case::open:
            break;
    }
    std::string text = "open:" + utf8(token.tag.name);
    for (const auto& a : token.tag.attributes)
        text += " " + utf8(a.name) + "|" + utf8(a.value) + "|" + a.raw();
    if (token.tag.selfClosing) text += " /";
    if (token.tag.isSketchSignature) text += " signature";
    return text;
}

TokenOutcome tokenizeAndCheck(const std::string& text) {
    const std::u32string scalars =
        decodeUTF8Strict({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).value();
    try {
        const auto tokens = SVGTokenizer::tokenize(scalars);
        SVGTokenizer::checkSupported(tokens);
        Tokens descriptions;
        for (const auto& token : tokens) descriptions.push_back(described(token));
        return descriptions;
    } catch (const SVGCleaner::Failure& failure) {
        return failure.value;
    }
}

using svg_testing::malformed;
using svg_testing::unsupported;

TEST(SVGTokenizer, EdgeCases) {
    struct Case {
        const char* name;
        std::string text;
        TokenOutcome expected;
    };
    const std::string entitySubset = "<!DOCTYPE svg [<!ENTITY a \"<g>\"> <!ENTITY b 'x>y'>]>";
    const std::string doctype =
        "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
        "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">";
    const std::vector<Case> cases = {
        {"empty text", "", Tokens{}},
        {"text without a tag", "just text \xC3\xA9 > here", Tokens{"text:just text \xC3\xA9 > here"}},
        {"spaces around = and apostrophes", "<rect x \t= \n'1 \xC3\xA9'/>",
         Tokens{"open:rect x|1 \xC3\xA9|x='1 \xC3\xA9' /"}},
        {"adjacent attributes", "<a b=\"1\"c='2'>", Tokens{"open:a b|1|b=\"1\" c|2|c='2'"}},
        {"references stay as written", "<a b=\"&amp;&#65;\">",
         Tokens{"open:a b|&amp;&#65;|b=\"&amp;&#65;\""}},
        {"attribute without =", "<svg width>", malformed},
        {"attribute without a value at the end", "<svg width=", malformed},
        {"unquoted value", "<svg width=10>", malformed},
        {"value without its closing quote", "<svg width=\"10>", malformed},
        {"end of text after a value", "<svg a=\"1\"", malformed},
        {"slash space >", "<svg / >", malformed},
        {"slash at the end", "<svg /", malformed},
        {"self-closing", "<g/>", Tokens{"open:g /"}},
        {"cut-off tag", "<svg", malformed},
        {"empty tag name", "<>", malformed},
        {"end tag without >", "<g></g", malformed},
        {"empty end tag name", "<g></ \t>", malformed},
        {"spaced end tag name", "<g></ g\n\xC2\xA0>", Tokens{"open:g", "close:g"}},
        {"plain DOCTYPE", doctype, Tokens{"markup:" + doctype}},
        {"DOCTYPE with an internal subset", entitySubset + "<svg/>", unsupported},
        {"lower-case doctype with an entity", "<!doctype svg SYSTEM \"<!entity\"><svg/>", unsupported},
        {"declaration without its end", "<!DOCTYPE svg [ <!ENTITY a \"b\">", malformed},
        {"<! at the end", "<g/><!", malformed},
        {"encoding UTF-8 in capitals", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>",
         Tokens{"markup:<?xml version=\"1.0\" encoding=\"UTF-8\"?>"}},
        {"encoding utf8", "<?xml version='1.0' encoding = 'utf8'?>",
         Tokens{"markup:<?xml version='1.0' encoding = 'utf8'?>"}},
        {"encoding ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><svg/>", unsupported},
        {"encoding us-ascii", "<?xml version=\"1.0\" encoding=\"us-ascii\"?><svg/>", unsupported},
        {"no encoding", "<?xml version=\"1.0\"?>", Tokens{"markup:<?xml version=\"1.0\"?>"}},
        {"xml-like instruction with a foreign encoding", "<svg/><?XML-stylesheet encoding=\"latin1\"?>",
         unsupported},
        {"xml-like instruction with an unquoted encoding", "<?xml-stylesheet encoding=latin1?>",
         Tokens{"markup:<?xml-stylesheet encoding=latin1?>"}},
        {"other instruction with a foreign encoding", "<?other encoding=\"latin1\"?>",
         Tokens{"markup:<?other encoding=\"latin1\"?>"}},
        {"<?> is complete", "<?>", Tokens{"markup:<?>"}},
        {"unterminated instruction", "<?xml version=\"1.0\"", malformed},
        {"CDATA", "<style><![CDATA[a<b]]>]]></style>",
         Tokens{"open:style", "markup:<![CDATA[a<b]]>", "text:]]>", "close:style"}},
        {"unterminated CDATA", "<![CDATA[ a ]>", malformed},
        {"editor private data", "<svg><i:pgf id=\"adobe_illustrator_pgf\"></i:pgf></svg>", unsupported},
        {"signature desc", "<desc>Created with Sketch.</desc>",
         Tokens{"open:desc signature", "text:Created with Sketch.", "close:desc"}},
        {"signature desc with an attribute", "<desc id=\"d\">Created with Sketch.</desc>",
         Tokens{"open:desc id|d|id=\"d\"", "text:Created with Sketch.", "close:desc"}},
        {"signature with a space before", "<desc> Created with Sketch.</desc>",
         Tokens{"open:desc", "text: Created with Sketch.", "close:desc"}},
        {"signature with a space after", "<desc>Created with Sketch. </desc>",
         Tokens{"open:desc", "text:Created with Sketch. ", "close:desc"}},
        {"signature followed by a comment", "<desc>Created with Sketch.<!-- x --></desc>",
         Tokens{"open:desc", "text:Created with Sketch.", "comment", "close:desc"}},
        {"comment holding < and --", "<!-- a <b> -- c --->x", Tokens{"comment", "text:x"}},
        {"<!--> does not close itself", "<!-->-->", Tokens{"comment"}},
        {"unterminated comment", "<!-- a -", malformed},
        {"lone <", "a < b", malformed},
        {"lone < at the end", "<g>a<", malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokenizeAndCheck(c.text), c.expected);
    }
}

TEST(SVGTokenizer, ADOCTYPEWithAnInternalSubsetIsOneToken) {
    const std::u32string text = U"<!DOCTYPE svg [<!ENTITY a \"<g>\"> <!ENTITY b 'x>y'>]><svg/>";
    const auto tokens = SVGTokenizer::tokenize(text);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], Token::markup(std::u32string_view(text).substr(0, text.size() - 6)));
    EXPECT_THROW(SVGTokenizer::checkSupported(tokens), SVGCleaner::Failure);
}

TEST(SVGTokenizer, MarkerSearchAndDeclaredEncoding) {
    EXPECT_EQ(SVGTokenizer::indexAfter(U"-->", 0, U"a-->b-->"), 4u);
    EXPECT_EQ(SVGTokenizer::indexAfter(U"-->", 2, U"a-->b-->"), 8u);
    EXPECT_THROW(SVGTokenizer::indexAfter(U"-->", 5, U"a-->b->"), SVGCleaner::Failure);

    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"<?xml version=\"1.0\"?>", std::nullopt},
        {"<?xml encoding=\"UTF-8\"?>", "UTF-8"},
        {"<?xml encoding = = 'latin1'?>", "latin1"},
        {"<?xml encoding\t=\"UTF-8\"?>", std::nullopt},
        {"<?xml ENCODING=\"latin1\"?>", std::nullopt},
        {"<?xml encoding=\"cut off", "cut off"},
        {"<?xml encoding=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(SVGTokenizer::declaredEncoding(c.text), c.expected) << c.text;
}

TEST(UTF8, StrictDecodingGivesScalarsOrNothing) {
    const auto decode = [](const std::string& s) {
        return decodeUTF8Strict({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    };
    EXPECT_EQ(decode("a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\xEF\xBB\xBF"),
              std::u32string(U"a\u00E9\u2028\U0001F600\uFEFF"));
    EXPECT_EQ(decode(""), std::u32string());
    for (const std::string bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
        EXPECT_EQ(decode(bad), std::nullopt);
    }
    std::string utf8;
    appendUTF8(utf8, U"a\u00E9\u2028\U0001F600");
    EXPECT_EQ(utf8, "a\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace zorvane
