/*
 * Tests the EBML primitives and WebMFailure through tables of bytes and expected results. concat
 * and text build inputs, and failureOf runs a body and reports which failure case it threw, or
 * none when it returned. The tests cover reading IDs and sizes, flat element lists and their
 * limits, unsigned and string payloads, the document-type probe and its child limit, and the size,
 * integer and element encoders, including round trips where encoded sizes are read back.
 */
#include "engine/formats/video-containers/ebml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zorvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Only the failure's case is returned, so tests here check malformed against resourceLimit but not
// the reason text.
std::optional<WebMFailure::Case> failureOf(auto&& body) {
    try {
        body();
    } catch (const WebMFailure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

constexpr auto malformed = WebMFailure::Case::malformed;
constexpr auto resourceLimit = WebMFailure::Case::resourceLimit;

// what() puts "unsupported: " before the reason, and equality compares the reason too, so two
// unsupported failures with different reasons differ.
TEST(WebMFailure, CarriesItsReasonOnlyWhenUnsupported) {
    auto failure = WebMFailure::unsupported("lacing");
    EXPECT_EQ(failure.kind(), WebMFailure::Case::unsupported);
    EXPECT_EQ(failure.reason(), "lacing");
    EXPECT_STREQ(failure.what(), "unsupported: lacing");
    EXPECT_EQ(failure, WebMFailure::unsupported("lacing"));
    EXPECT_FALSE(failure == WebMFailure::unsupported("other"));
    EXPECT_STREQ(WebMFailure::malformed().what(), "malformed");
    EXPECT_FALSE(WebMFailure::malformed() == WebMFailure::resourceLimit());
}

struct VarIntCase {
    Bytes bytes;
    bool asID;
    std::optional<EBML::VariableInteger> expected;  // none: malformed
};

TEST(EBMLReadVariableInteger, Table) {
    // The same bytes can read differently as ID and as size: 0xFF as a size is unknown with value
    // 0x7F, as an ID it is 0xFF; IDs over four bytes are refused; eight-byte all-ones is unknown
    // while ending in 0xFE is not.
    const std::vector<VarIntCase> cases{
        {{0x1A, 0x45, 0xDF, 0xA3}, true, EBML::VariableInteger{0x1A45DFA3, 4, false}},
        {{0x42, 0x82}, true, EBML::VariableInteger{0x4282, 2, false}},
        {{0xEC}, true, EBML::VariableInteger{0xEC, 1, false}},
        {{0x00, 0x81}, true, std::nullopt},  // no length marker in the first byte
        {{0x00, 0x81}, false, std::nullopt},
        {{0x08, 0, 0, 0, 0}, true, std::nullopt},           // a 5-byte ID
        {{0x01, 0, 0, 0, 0, 0, 0, 0}, true, std::nullopt},  // an 8-byte ID
        {{0x10, 0, 0, 1}, true, EBML::VariableInteger{0x10000001, 4, false}},
        {{0x1A, 0x45, 0xDF}, true, std::nullopt},  // cut short
        {{0x85}, false, EBML::VariableInteger{5, 1, false}},
        {{0x40, 0x02}, false, EBML::VariableInteger{2, 2, false}},  // longer than needed is fine
        {{0xFF}, false, EBML::VariableInteger{0x7F, 1, true}},
        {{0x7F, 0xFF}, false, EBML::VariableInteger{0x3FFF, 2, true}},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         false,
         EBML::VariableInteger{0xFFFFFFFFFFFFFF, 8, true}},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
         false,
         EBML::VariableInteger{0xFFFFFFFFFFFFFE, 8, false}},
        {{0xFF}, true, EBML::VariableInteger{0xFF, 1, false}},  // IDs have no unknown size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes) + (c.asID ? " as ID" : " as size"));
        // Each row either matches the value, length and unknown flag exactly or must throw
        // malformed.
        if (c.expected) {
            EXPECT_EQ(
                EBML::readVariableInteger(c.bytes, 0, static_cast<std::int64_t>(c.bytes.size()), c.asID),
                *c.expected);
        } else {
            EXPECT_EQ(failureOf([&] {
                          EBML::readVariableInteger(c.bytes, 0, static_cast<std::int64_t>(c.bytes.size()),
                                                    c.asID);
                      }),
                      malformed);
        }
    }
}

TEST(EBMLReadVariableInteger, OffsetAndBoundMustLieInsideTheBuffer) {
    // A one-byte size 0x81 followed by the size 2 written over two bytes at offset 1.
    const Bytes bytes{0x81, 0x40, 0x02};
    EXPECT_EQ(EBML::readVariableInteger(bytes, 1, 3, false).value, 2u);
    // The two-byte size at offset 1 needs byte 2, which lies past the bound of 2.
    EXPECT_EQ(failureOf([&] { EBML::readVariableInteger(bytes, 1, 2, false); }),
              malformed);  // ends past bound
    EXPECT_EQ(failureOf([&] { EBML::readVariableInteger(bytes, 3, 3, false); }),
              malformed);  // offset at bound
    EXPECT_EQ(failureOf([&] { EBML::readVariableInteger(bytes, -1, 3, false); }), malformed);
    EXPECT_EQ(failureOf([&] { EBML::readVariableInteger(bytes, 0, 4, false); }),
              malformed);  // bound past buffer
    // A bound before the offset is refused like one at the offset.
    EXPECT_EQ(failureOf([&] { EBML::readVariableInteger(bytes, 2, 1, false); }), malformed);
}

TEST(EBMLReadElements, ReadsAFlatListAndItsRanges) {
    // Two elements inside a 3-byte prefix: an empty one and one with a 2-byte payload.
    const Bytes bytes = concat({{0xAA, 0xBB, 0xCC}, {0xEC, 0x80}, {0x42, 0x82, 0x82, 'h', 'i'}});
    const auto elements = EBML::readElements(bytes, 3, static_cast<std::int64_t>(bytes.size()), 64);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0], (EBML::Element{0xEC, {3, 5}, {5, 5}, false}));
    EXPECT_EQ(elements[1], (EBML::Element{0x4282, {5, 10}, {8, 10}, false}));
    // Empty and inverted ranges give no elements.
    EXPECT_TRUE(EBML::readElements(bytes, 5, 5, 64).empty());
    EXPECT_TRUE(EBML::readElements(bytes, 7, 5, 64).empty());
}

TEST(EBMLReadElements, Bounds) {
    Bytes sixtyFour;
    // Sixty-four empty elements of two bytes each, exactly at the count limit.
    for (int i = 0; i < 64; ++i) sixtyFour.insert(sixtyFour.end(), {0xEC, 0x80});
    const auto end64 = static_cast<std::int64_t>(sixtyFour.size());
    EXPECT_EQ(EBML::readElements(sixtyFour, 0, end64, 64).size(), 64u);
    Bytes sixtyFive = concat({sixtyFour, {0xEC, 0x80}});
    // The sixty-fifth element is well formed but over the limit, so it throws resourceLimit
    // instead of malformed.
    EXPECT_EQ(failureOf([&] { EBML::readElements(sixtyFive, 0, end64 + 2, 64); }), resourceLimit);

    const Bytes overrun{0xEC, 0x83, 1, 2};  // payload ends one byte past the bound
    // Size 3 promises three payload bytes but only two remain.
    EXPECT_EQ(failureOf([&] { EBML::readElements(overrun, 0, 4, 64); }), malformed);
    const Bytes unknown{0xEC, 0xFF, 1};
    EXPECT_EQ(failureOf([&] { EBML::readElements(unknown, 0, 3, 64); }), malformed);
    const Bytes unknown8{0xEC, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(failureOf([&] { EBML::readElements(unknown8, 0, 9, 64); }), malformed);
    const Bytes idOnly{0xEC};
    // The ID ends at the bound, so the size read starts at end and throws.
    EXPECT_EQ(failureOf([&] { EBML::readElements(idOnly, 0, 1, 64); }), malformed);
    // A payload that fits the buffer but not the bound given.
    const Bytes fits{0xEC, 0x82, 1, 2};
    // Size 2 ends at byte 4, past the bound of 3 although still inside the buffer.
    EXPECT_EQ(failureOf([&] { EBML::readElements(fits, 0, 3, 64); }), malformed);
}

TEST(EBMLReadUnsignedAndString, PayloadLimits) {
    const Bytes nine(9, 0x01);
    // An empty range is 0, not an error.
    EXPECT_EQ(EBML::readUnsigned(nine, 0, 0), 0u);
    EXPECT_EQ(EBML::readUnsigned(nine, 0, 8), 0x0101010101010101u);
    EXPECT_EQ(EBML::readUnsigned(Bytes{0x12, 0x34}, 0, 2), 0x1234u);
    // Nine bytes exceed the eight a 64-bit value can hold.
    EXPECT_EQ(failureOf([&] { EBML::readUnsigned(nine, 0, 9); }), malformed);
    EXPECT_EQ(failureOf([&] { EBML::readUnsigned(nine, 5, 10); }), malformed);  // past the buffer

    EXPECT_EQ(EBML::readString(text(std::string("webm\0\0", 6)), 0, 6), "webm");
    // NULs are trimmed from both ends only; the one between 'we' and 'bm' stays.
    EXPECT_EQ(EBML::readString(text(std::string("\0we\0bm\0", 7)), 0, 7), std::string("we\0bm", 5));
    EXPECT_EQ(EBML::readString(Bytes{}, 0, 0), "");
    EXPECT_EQ(EBML::readString(text("h\xC3\xA9"), 0, 3), "h\xC3\xA9");
    // 0xC3 opens a two-byte sequence that the payload cuts off.
    EXPECT_EQ(failureOf([&] { EBML::readString(Bytes{'a', 0xC3}, 0, 2); }), malformed);
    EXPECT_EQ(failureOf([&] { EBML::readString(Bytes{0xED, 0xA0, 0x80}, 0, 3); }), malformed);  // a surrogate
    EXPECT_EQ(failureOf([&] { EBML::readString(Bytes{0xC0, 0x80}, 0, 2); }), malformed);        // overlong

    const Bytes big(65537, 'a');
    // Exactly the string limit is accepted, one byte more is malformed.
    EXPECT_EQ(EBML::readString(big, 0, 65536).size(), 65536u);
    EXPECT_EQ(failureOf([&] { EBML::readString(big, 0, 65537); }), malformed);
}

Bytes header(const Bytes& payload) {
    // A header element built by hand from its ID bytes and the payload's shortest size.
    return concat({{0x1A, 0x45, 0xDF, 0xA3}, EBML::encodeSize(payload.size(), 0, true), payload});
}

Bytes docType(const Bytes& value) {
    return EBML::encodeElement(EBML::docTypeID, value);
}

TEST(EBMLDocumentType, Table) {
    const Bytes version = EBML::encodeElement(0x4286, Bytes{1});
    // A header whose DocType is not its first child, so the probe must scan past another element.
    const Bytes webm = header(concat({version, docType(text("webm"))}));
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<std::string> expected;
    };
    // Every failure, whether a cut header, a broken child, bad UTF-8 or duplicate DocTypes, must
    // come back as none because documentType never throws; bytes after a complete header are
    // ignored.
    const std::vector<Case> cases{
        {"webm", webm, "webm"},
        {"matroska", header(docType(text("matroska"))), "matroska"},
        {"padded with NULs", header(docType(text(std::string("webm\0\0\0", 7)))), "webm"},
        {"followed by other data", concat({webm, {0x18, 0x53, 0x80, 0x67, 0xFF}}), "webm"},
        {"cut inside the header", Bytes(webm.begin(), webm.end() - 1), std::nullopt},
        {"magic only", {0x1A, 0x45, 0xDF, 0xA3}, std::nullopt},
        {"no DocType", header(version), std::nullopt},
        {"empty header", header({}), std::nullopt},
        {"two DocTypes", header(concat({docType(text("webm")), docType(text("webm"))})), std::nullopt},
        {"DocType not UTF-8", header(docType(Bytes{0xFF, 0xFE})), std::nullopt},
        {"unknown header size", concat({{0x1A, 0x45, 0xDF, 0xA3, 0xFF}, docType(text("webm"))}),
         std::nullopt},
        {"broken child", header({0xEC, 0x85, 1}), std::nullopt},
        {"other magic", concat({{0x1A, 0x45, 0xDF, 0xA4}, Bytes(webm.begin() + 4, webm.end())}),
         std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EBML::documentType(c.bytes), c.expected);
    }
}

TEST(EBMLDocumentType, ReadsAtMostSixtyFourHeaderChildren) {
    Bytes children = docType(text("webm"));
    // DocType plus 63 empty children gives exactly the 64 that documentType reads.
    for (int i = 0; i < 63; ++i) children = concat({children, {0xEC, 0x80}});
    EXPECT_EQ(EBML::documentType(header(children)), "webm");
    children = concat({children, {0xEC, 0x80}});
    // A sixty-fifth child makes readElements throw resourceLimit, so the probe gives none even
    // though the DocType comes first.
    EXPECT_EQ(EBML::documentType(header(children)), std::nullopt);
}

TEST(EBMLEncodeSize, Table) {
    struct Case {
        std::uint64_t value;
        int width;
        bool shortest;
        std::optional<Bytes> expected;  // none: resourceLimit
    };
    // The shortest width changes where a value reaches the pattern of the smaller width: 126 and
    // 0x3FFE stay short, 127 and 0x3FFF each take one byte more; widths outside 1 to 8 are refused
    // when shortest is off.
    const std::vector<Case> cases{
        {0, 0, true, Bytes{0x80}},
        {126, 0, true, Bytes{0xFE}},
        {127, 0, true, Bytes{0x40, 0x7F}},
        {0x3FFE, 0, true, Bytes{0x7F, 0xFE}},
        {0x3FFF, 0, true, Bytes{0x20, 0x3F, 0xFF}},
        {0xFFFFFFFFFFFFFE, 0, true, Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {0xFFFFFFFFFFFFFF, 0, true, std::nullopt},
        {5, 1, false, Bytes{0x85}},
        {5, 2, false, Bytes{0x40, 0x05}},
        {300, 2, false, Bytes{0x41, 0x2C}},
        {127, 1, false, std::nullopt},
        {0x3FFF, 2, false, std::nullopt},
        {0, 8, false, Bytes{0x01, 0, 0, 0, 0, 0, 0, 0}},
        {5, 9, false, std::nullopt},
        {5, 0, false, std::nullopt},
        {5, -1, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " width " + std::to_string(c.width));
        if (c.expected) {
            EXPECT_EQ(EBML::encodeSize(c.value, c.width, c.shortest), *c.expected);
        } else {
            EXPECT_EQ(failureOf([&] { EBML::encodeSize(c.value, c.width, c.shortest); }), resourceLimit);
        }
    }
}

TEST(EBMLEncodeSize, ReadsBackAsWritten) {
    // Values on either side of each width boundary must read back with the same value and length
    // and never as unknown size.
    for (std::uint64_t value :
         {0ull, 1ull, 126ull, 127ull, 16382ull, 16383ull, 1ull << 40, (1ull << 56) - 2}) {
        const auto encoded = EBML::encodeSize(value, 0, true);
        const auto read =
            EBML::readVariableInteger(encoded, 0, static_cast<std::int64_t>(encoded.size()), false);
        EXPECT_EQ(read.value, value);
        EXPECT_EQ(read.length, static_cast<std::int64_t>(encoded.size()));
        EXPECT_FALSE(read.unknownSize);
    }
}

TEST(EncodeBigEndianInteger, Table) {
    EXPECT_EQ(encodeBigEndianInteger(0, 0, true), (Bytes{0x00}));
    EXPECT_EQ(encodeBigEndianInteger(0x1A45DFA3, 0, true), (Bytes{0x1A, 0x45, 0xDF, 0xA3}));
    EXPECT_EQ(encodeBigEndianInteger(0xEC, 0, true), (Bytes{0xEC}));
    EXPECT_EQ(encodeBigEndianInteger(0x100, 0, true), (Bytes{0x01, 0x00}));
    EXPECT_EQ(encodeBigEndianInteger(~0ull, 0, true), Bytes(8, 0xFF));
    // A fixed width pads with leading zeros instead of using the fewest bytes.
    EXPECT_EQ(encodeBigEndianInteger(1, 8, false), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(encodeBigEndianInteger(0x0102, 10, false), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
    // Width 0 without shortest writes nothing at all.
    EXPECT_EQ(encodeBigEndianInteger(7, 0, false), Bytes{});
}

TEST(EBMLEncodeElement, WritesIDSizeAndPayload) {
    EXPECT_EQ(EBML::encodeElement(0xEC, Bytes{}), (Bytes{0xEC, 0x80}));
    EXPECT_EQ(EBML::encodeElement(0x4282, text("webm")), (Bytes{0x42, 0x82, 0x84, 'w', 'e', 'b', 'm'}));
    // 200 is at least 127, so its size takes two bytes: 0x40 0xC8.
    const Bytes payload(200, 7);
    const auto element = EBML::encodeElement(0x1A45DFA3, payload);
    ASSERT_EQ(element.size(), 4u + 2u + 200u);
    EXPECT_EQ((Bytes(element.begin(), element.begin() + 6)), (Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x40, 0xC8}));
    // A count limit of 1 is enough, since the single element ends exactly at the bound.
    const auto parsed = EBML::readElements(element, 0, static_cast<std::int64_t>(element.size()), 1);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].id, 0x1A45DFA3u);
    EXPECT_EQ(parsed[0].payload, (EBML::Range{6, 206}));
}

}  // namespace
}  // namespace zorvane
