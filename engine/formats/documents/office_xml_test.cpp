/*
 * Tests OfficeXML's parse, check and parseMarkup calls against hand-built byte inputs. It covers
 * which elements parse returns, which encodings it accepts, and which inputs each call refuses as
 * unsupported or as malformed. Small builders make ASCII text as UTF-16 with or without a byte
 * order mark, parts of an exact byte size and parts with an exact element count, so each limit can
 * be probed one unit on either side. failureOf turns a thrown failure into an optional case, empty
 * when the call returned. The entity-expansion test runs each parse in a forked child with a
 * capped address space, so a runaway expansion could end only the child.
 */
#include "engine/formats/documents/office_xml.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/formats/documents/archive_test_tools.h"
#include "engine/formats/documents/office_test_tools.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using Bytes = std::vector<std::uint8_t>;
using Case = DocumentZIP::Failure::Case;

using office_test::bytesOf;

// Widens each ASCII char to a two-byte unit with a zero in the other byte, the char's byte first
// when little is set. The matching mark goes in front when mark is set, so "<a>" becomes six
// bytes, or eight with a mark.
Bytes utf16(std::string_view ascii, bool little, bool mark) {
    Bytes out;
    if (mark) out = little ? Bytes{0xFF, 0xFE} : Bytes{0xFE, 0xFF};
    for (char c : ascii) {
        out.push_back(little ? static_cast<std::uint8_t>(c) : 0);
        out.push_back(little ? 0 : static_cast<std::uint8_t>(c));
    }
    return out;
}

// A well-formed part of exactly n bytes: one element around a comment.
Bytes partOfSize(std::size_t n) {
    const std::string open = "<r><!--";
    const std::string close = "--></r>";
    // n must be at least 14, the length of open plus close, and the filler makes up the rest, so
    // partOfSize(20) holds six 'x' and the part is one element however large n is.
    std::string text = open + std::string(n - open.size() - close.size(), 'x') + close;
    return bytesOf(text);
}

// Yields exactly count elements: the root plus count - 1 empty children, so tags(3) is
// "<r><a/><a/></r>". A count of 0 or 1 both give the root alone.
Bytes tags(std::size_t count) {
    std::string text = "<r>";
    for (std::size_t i = 1; i < count; ++i) text += "<a/>";
    text += "</r>";
    return bytesOf(text);
}

// Elements come back in document order. p:x:y yields y and the bare x: yields x, while attribute
// keys keep their prefixes. The declaration, the escaped text and the comment add no element.
TEST(OfficeXML, ElementsWithLocalNamesAndAttributesAsWritten) {
    const auto elements = OfficeXML::parse(
        bytesOf(R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="urn:w" xmlns:r="urn:r">)"
                R"(<body r:id="rId7" plain="1">text &amp; more<p:x:y/><x:/></body><!-- c --></w:document>)"));
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0].element, "document");
    EXPECT_EQ(elements[0].attributes.at("xmlns:w"), "urn:w");
    EXPECT_EQ(elements[1].element, "body");
    EXPECT_EQ(elements[1].attributes, (std::map<std::string, std::string>{{"r:id", "rId7"}, {"plain", "1"}}));
    EXPECT_EQ(elements[2].element, "y");
    EXPECT_EQ(elements[3].element, "x");
}

// Both byte orders, each with and without a mark, must give the same two names as plain UTF-8.
TEST(OfficeXML, Encodings) {
    const std::string part = R"(<a b="c"><d/></a>)";
    const auto names = [](const Bytes& bytes) {
        std::string joined;
        for (const auto& element : OfficeXML::parse(bytes)) joined += element.element;
        return joined;
    };
    EXPECT_EQ(names(utf16(part, true, false)), "ad") << "UTF-16LE without a mark";
    EXPECT_EQ(names(utf16(part, true, true)), "ad");
    EXPECT_EQ(names(utf16(part, false, false)), "ad");
    EXPECT_EQ(names(utf16(part, false, true)), "ad");
    Bytes marked{0xEF, 0xBB, 0xBF};
    marked.insert(marked.end(), part.begin(), part.end());
    EXPECT_EQ(names(marked), "ad") << "UTF-8 with a mark";
    // The content here is pure ASCII, so the Latin-1 declaration alone is tested, not a
    // conversion.
    EXPECT_EQ(names(bytesOf("<?xml version='1.0' encoding='ISO-8859-1'?><a>e</a>")), "a")
        << "Latin-1 is one of the parser's own encodings";
}

// Every case here fails as unsupported. check must agree with parse on each case but the oversize
// one, because check has its own larger byte limit.
TEST(OfficeXML, RefusalsBeforeParsing) {
    Bytes unpaired = utf16("<a>", true, false);
    unpaired.insert(unpaired.end(), {0x00, 0xD8, 0x3C, 0x00});  // a high surrogate, then "<"
    Bytes loneLow = utf16("<a>", false, true);
    // Big-endian with a mark, ending in a low surrogate that has no high one before it.
    loneLow.insert(loneLow.end(), {0xDC, 0x00});
    Bytes odd = utf16("<a/>", true, false);
    // One trailing byte leaves half a UTF-16 unit.
    odd.push_back(0x20);
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"one byte over the size limit", partOfSize(OfficeXML::maximumBytes + 1)},
        {"invalid UTF-8", bytesOf("<a>\xC3\x28</a>")},
        {"NUL", bytesOf(std::string("<a>\0</a>", 8))},
        {"an unpaired high surrogate", unpaired},
        {"a lone low surrogate", loneLow},
        {"UTF-16 of odd length", odd},
        {"a doctype", bytesOf("<!DOCTYPE a><a/>")},
        {"a doctype in a comment, lower case", bytesOf("<a><!-- <!doctype html> --></a>")},
        {"an entity declaration after the root, lower case", bytesOf("<a>x</a><!entity")},
        {"Latin-1 that is no UTF-8", bytesOf("<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>")},
        {"a doctype in UTF-16", utf16("<!DocType a><a/>", true, true)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf([&] { OfficeXML::parse(bytes); }), Case::unsupported);
        // The check takes larger parts than parse; every other refusal is the same.
        if (bytes.size() <= OfficeXML::maximumBytes) {
            EXPECT_EQ(failureOf([&] { OfficeXML::check(bytes); }), Case::unsupported);
        }
    }
}

// These inputs pass the pre-checks and are rejected by the parser itself, so both calls answer
// malformed.
TEST(OfficeXML, ParserRefusals) {
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"not well-formed", bytesOf("<a><b></a>")},
        {"empty", Bytes()},
        {"an encoding the parser does not know", bytesOf("<?xml version='1.0' encoding='Shift_JIS'?><a/>")},
        {"a UTF-8 mark declared as UTF-16",
         bytesOf("\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-16'?><a/>")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failureOf([&] { OfficeXML::parse(bytes); }), Case::malformed);
        EXPECT_EQ(failureOf([&] { OfficeXML::check(bytes); }), Case::malformed);
    }
    // Declarations that pass no pre-check still end the parse at once.
    EXPECT_EQ(failureOf([] { OfficeXML::parseMarkup(bytesOf("<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>")); }),
              Case::malformed)
        << "an internal entity declaration";
    EXPECT_EQ(
        failureOf([] {
            OfficeXML::parseMarkup(bytesOf("<!DOCTYPE a [<!ENTITY e SYSTEM '/etc/passwd'>]><a>&e;</a>"));
        }),
        Case::malformed)
        << "an external entity declaration";
    EXPECT_EQ(failureOf([] { OfficeXML::parseMarkup(bytesOf("<!DOCTYPE a [<!ENTITY % p 'x'>]><a/>")); }),
              Case::malformed)
        << "a parameter entity declaration";
}

// Each limit passes at its value and fails one past it: the size limit as unsupported before
// parsing, the element limit as malformed.
TEST(OfficeXML, SizeAndTagLimitsAtBothSides) {
    EXPECT_EQ(OfficeXML::parse(partOfSize(OfficeXML::maximumBytes)).size(), 1u);
    EXPECT_EQ(failureOf([] { OfficeXML::parse(partOfSize(OfficeXML::maximumBytes + 1)); }),
              Case::unsupported);
    // tags(n) holds exactly n elements, so the returned size equals the limit itself.
    EXPECT_EQ(OfficeXML::parse(tags(OfficeXML::maximumElements)).size(), OfficeXML::maximumElements);
    EXPECT_EQ(failureOf([] { OfficeXML::parse(tags(OfficeXML::maximumElements + 1)); }), Case::malformed);
}

// The check keeps nothing, so a long document's body (styled text passes 100,000 elements near
// 200 pages) is only bounded by its bytes.
TEST(OfficeXML, TheCheckTakesAnyNumberOfElementsUpToItsBytes) {
    // Five times the element limit passes because check keeps no elements. Three times
    // maximumBytes passes because check's ceiling is maximumCheckedBytes, not maximumBytes.
    EXPECT_NO_THROW(OfficeXML::check(tags(OfficeXML::maximumElements * 5)));
    EXPECT_NO_THROW(OfficeXML::check(partOfSize(OfficeXML::maximumBytes * 3)));
    // Refused by its size before a byte is read: the memory is never touched.
    const std::size_t over = OfficeXML::maximumCheckedBytes + 1;
    const auto untouched = std::make_unique_for_overwrite<std::uint8_t[]>(over);
    EXPECT_EQ(failureOf([&] { OfficeXML::check(std::span<const std::uint8_t>(untouched.get(), over)); }),
              Case::unsupported);
    // A structural error still reaches the check and is malformed, as in parse.
    EXPECT_EQ(failureOf([] { OfficeXML::check(bytesOf("<a><b></a>")); }), Case::malformed);
}

// Runs f in a child process whose address space is capped, and returns its exit status: what the
// parse answered, or a crash or an exhausted memory.
int inChildWithCappedMemory(const std::function<int()>& f) {
    // The fork keeps a failed allocation or a crash inside the child, so the test process survives
    // either.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 256 MiB as both soft and hard limit, set only in the child after the fork.
        const rlimit cap{256u << 20, 256u << 20};
        ::setrlimit(RLIMIT_AS, &cap);
        // 99 marks a code never set and 98 an escaped exception; callers' own codes must stay
        // clear of both.
        int code = 99;
        try {
            code = f();
        } catch (...) {
            code = 98;
        }
        ::_exit(code);
    }
    int status = 0;
    // Retries when a signal interrupts the wait; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal reads as -1, which matches no code a caller compares against.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OfficeXML, AnEntityBombIsRefusedWithoutExpansion) {
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    // Twelve levels, each entity holding ten references to the one below, so lol12 would expand to
    // 10^12 copies of the three-letter base. That is far beyond the child's 256 MiB cap.
    for (int i = 1; i <= 12; ++i) {
        bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
        // Level 1 refers to the base entity lol, hence the empty suffix.
        for (int k = 0; k < 10; ++k) bomb += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        bomb += "\">";
    }
    bomb += "]><lolz>&lol12;</lolz>";
    const Bytes bytes = bytesOf(bomb);
    const auto code = [&](auto parse) {
        return inChildWithCappedMemory([&] {
            const auto failure = failureOf([&] { parse(bytes); });
            // Adding 1 keeps every failure case apart from 0, which means the parse returned
            // normally.
            return failure ? static_cast<int>(*failure) + 1 : 0;
        });
    };
    // parse stops at its doctype pre-check (unsupported), while parseMarkup reaches the parser
    // (malformed). Either answer arriving as an exit code shows the child finished inside the
    // memory cap.
    EXPECT_EQ(code([](const Bytes& b) { OfficeXML::parse(b); }), static_cast<int>(Case::unsupported) + 1);
    EXPECT_EQ(code([](const Bytes& b) { OfficeXML::parseMarkup(b); }), static_cast<int>(Case::malformed) + 1);
}

}  // namespace
}  // namespace zorvane
