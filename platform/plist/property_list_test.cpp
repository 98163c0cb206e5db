#include "platform/plist/property_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace platform::plist {
namespace {

using testing_support::Bytes;
using testing_support::bytesOf;

// A binary list put together by hand, so that each field can be made wrong on its own.
struct Layout {
    std::uint8_t offsetSize = 1;
    std::uint8_t refSize = 1;
    std::optional<std::uint64_t> count = {};
    std::uint64_t top = 0;
    std::optional<std::uint64_t> table = {};
    // Replaces the computed offset of one object.
    std::optional<std::pair<std::size_t, std::uint64_t>> offset = {};
    std::string magic = "bplist00";
};

void appendBig(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes bplist(const std::vector<Bytes>& objects, const Layout& layout = {}) {
    Bytes out(layout.magic.begin(), layout.magic.end());
    std::vector<std::uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    if (layout.offset) offsets[layout.offset->first] = layout.offset->second;
    const std::uint64_t table = out.size();
    for (auto offset : offsets) appendBig(out, offset, layout.offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(layout.offsetSize);
    out.push_back(layout.refSize);
    appendBig(out, layout.count.value_or(objects.size()), 8);
    appendBig(out, layout.top, 8);
    appendBig(out, layout.table.value_or(table), 8);
    return out;
}

// n arrays, each holding the next; the last one is empty.
Bytes nestedArrays(std::size_t n) {
    std::vector<Bytes> objects;
    for (std::size_t i = 0; i + 1 < n; ++i)
        objects.push_back({0xA1, static_cast<std::uint8_t>((i + 1) >> 8), static_cast<std::uint8_t>(i + 1)});
    objects.push_back({0xA0});
    return bplist(objects, {.offsetSize = 2, .refSize = 2});
}

std::string nestedXml(std::size_t n) {
    std::string text = "<plist>";
    for (std::size_t i = 0; i < n; ++i) text += "<array>";
    for (std::size_t i = 0; i < n; ++i) text += "</array>";
    return text + "</plist>";
}

Value readText(std::string_view text) {
    return read(bytesOf(text));
}

std::string errorOf(const Bytes& bytes) {
    try {
        read(bytes);
    } catch (const PlistError& e) {
        return e.what();
    }
    return "(no error)";
}

struct Refused {
    const char* name;
    Bytes bytes;
    const char* message;
};

TEST(PlistBinary, MalformedListsAreRefusedWithTheirReason) {
    const std::vector<Refused> cases = {
        {"too short", bytesOf("bplist00"), "too short"},
        {"other version", bplist({{0x09}}, {.magic = "bplist01"}), "version \"bplist01\""},
        {"offset size 0", bplist({{0x09}}, {.offsetSize = 0}), "offset size 0"},
        {"offset size 9", bplist({{0x09}}, {.offsetSize = 9}), "offset size 9"},
        {"reference size 0", bplist({{0x09}}, {.refSize = 0}), "reference size 0"},
        {"no objects", bplist({{0x09}}, {.count = 0}), "counts no objects"},
        {"top past the objects", bplist({{0x09}}, {.top = 1}), "top object 1"},
        {"table past the end", bplist({{0x09}}, {.table = 1u << 20}), "offset table at"},
        {"table inside the header", bplist({{0x09}}, {.table = 4}), "offset table at"},
        {"table entries past the trailer", bplist({{0x09}}, {.count = std::uint64_t{1} << 62}),
         "runs past the trailer"},
        {"offset past the objects", bplist({{0x09}}, {.offset = {{0, 200}}}), "lies outside the object area"},
        {"offset into the header", bplist({{0x09}}, {.offset = {{0, 3}}}), "lies outside the object area"},
        {"string past the end", bplist({{0x5F, 0x10, 0xFF, 'a'}}), "runs past the end"},
        {"array count past the end", bplist({{0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}),
         "runs past the end"},
        {"length that is no integer", bplist({{0x5F, 0x23, 0, 0, 0, 0, 0, 0, 0, 1}}), "length marker 0x23"},
        {"reference to a missing object", bplist({{0xA1, 0x05}}), "reference to object 5"},
        {"array holding itself", bplist({{0xA1, 0x00}}), "cycle"},
        {"dictionary value holding its ancestor", bplist({{0xA1, 0x01}, {0xD1, 0x02, 0x00}, {0x51, 'k'}}),
         "cycle"},
        {"integer key", bplist({{0xD1, 0x01, 0x02}, {0x10, 0x05}, {0x09}}), "key object 1 is not a string"},
        {"array key", bplist({{0xD1, 0x00, 0x01}, {0x09}}), "key object 0 is not a string"},
        {"non-ASCII byte in an ASCII string", bplist({{0x51, 0xC3}}), "holds byte 0xC3"},
        {"lone high surrogate", bplist({{0x62, 0xD8, 0x00, 0x00, 0x41}}), "unpaired surrogate"},
        {"high surrogate at the end", bplist({{0x61, 0xDB, 0xFF}}), "unpaired surrogate"},
        {"lone low surrogate", bplist({{0x62, 0x00, 0x41, 0xDC, 0x00}}), "unpaired surrogate"},
        {"integer of 32 bytes", bplist({{0x15, 0x01}}), "width code 5"},
        {"integer past 64 bits", bplist({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
         "does not fit"},
        {"integer cut short", bplist({{0x13, 0x01}}), "runs past the end"},
        {"null", bplist({{0x00}}), "unsupported marker 0x00"},
        {"fill", bplist({{0x0F}}), "unsupported marker 0x0F"},
        {"one-byte real", bplist({{0x20, 0x01}}), "unsupported marker 0x20"},
        {"date of four bytes", bplist({{0x32, 0, 0, 0, 0}}), "unsupported marker 0x32"},
        {"UTF-8 string", bplist({{0x71, 'a'}}), "unsupported marker 0x71"},
        {"UID", bplist({{0x80, 0x01}}), "unsupported marker 0x80"},
        {"set", bplist({{0xC0}}), "unsupported marker 0xC0"},
        {"nesting past the limit", nestedArrays(maxDepth + 1), "nested deeper than 256"},
    };
    for (const auto& c : cases) EXPECT_THAT(errorOf(c.bytes), testing::HasSubstr(c.message)) << c.name;
}

TEST(PlistBinary, EveryCutOfAListIsRefused) {
    const Bytes whole = writeBinary(Dictionary{{"exportPNG", Array{"/a.png", "/b c.png"}}, {"n", 300}});
    ASSERT_NO_THROW(read(whole));
    for (std::size_t size = 0; size < whole.size(); ++size)
        EXPECT_THROW(read(Bytes(whole.begin(), whole.begin() + size)), PlistError) << size;
}

TEST(PlistBinary, SharedObjectsAreReadAtEachReferenceWithinABudget) {
    // One string and one array referred to twice each, as writers that share equal objects do.
    const Bytes shared = bplist(
        {{0xD2, 0x01, 0x02, 0x03, 0x03}, {0x51, 'a'}, {0x51, 'b'}, {0xA2, 0x04, 0x04}, {0x52, '/', 'x'}});
    const Array paths{"/x", "/x"};
    EXPECT_EQ(read(shared), Value(Dictionary{{"a", paths}, {"b", paths}}));

    // 48 arrays, each holding the next one twice, would expand to 2^48 values.
    std::vector<Bytes> doubling;
    for (std::uint8_t i = 0; i < 48; ++i)
        doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
    doubling.push_back({0x09});
    EXPECT_THAT(errorOf(bplist(doubling)), testing::HasSubstr("expand past"));
}

TEST(PlistBinary, ReadsTheFormsOtherWritersUse) {
    const struct {
        const char* name;
        Bytes bytes;
        Value value;
    } cases[] = {
        {"float real", bplist({{0x22, 0x40, 0x20, 0x00, 0x00}}), 2.5},
        {"small 16-byte integer", bplist({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}), 7},
        {"negative 16-byte integer",
         bplist({{0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFE}}),
         -2},
        {"UTF-16 pair", bplist({{0x62, 0xD8, 0x3D, 0xDE, 0x00}}), "\xF0\x9F\x98\x80"},
        {"later duplicate key wins", bplist({{0xD2, 0x01, 0x01, 0x02, 0x03}, {0x51, 'k'}, {0x08}, {0x09}}),
         Dictionary{{"k", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.bytes), c.value) << c.name;
}

Value everyKind() {
    Array many;
    for (int i = 0; i < 300; ++i) many.push_back(i * 1000);
    Data bytes(70000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    return Dictionary{
        {"strings", Array{"", "/tmp/a b.png", "a string longer than fifteen bytes", "\xC3\xA4\xE2\x82\xAC",
                          "\xF0\x9F\x98\x80 emoji", std::string("nul\0inside", 10)}},
        {"integers",
         Array{0, 14, 15, 255, 256, 65535, 65536, 4294967295LL, 4294967296LL,
               std::numeric_limits<std::int64_t>::max(), -1, std::numeric_limits<std::int64_t>::min()}},
        {"reals", Array{0.0, -1.5, 1e300, std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()}},
        {"flags", Array{true, false}},
        {"dates", Array{Date{736672089.0}, Date{-978307200.5}}},
        {"data", Array{Data{}, Data{0, 1, 2, 255}, bytes}},
        {"empty", Array{Array{}, Dictionary{}}},
        {"many", many},
        {"\xC3\xBC key", Dictionary{{"inner", Dictionary{{"deeper", Array{1}}}}}},
    };
}

TEST(PlistBinaryWriter, WhatItWritesReadsBackTheSame) {
    const Value value = everyKind();
    const Bytes written = writeBinary(value);
    EXPECT_EQ(read(written), value);
    EXPECT_EQ(writeBinary(value), written);

    for (const Value& top : {Value(true), Value("/only"), Value(Array{}), Value(Data(20, 9))})
        EXPECT_EQ(read(writeBinary(top)), top);

    const Bytes deepest = writeBinary(read(nestedArrays(maxDepth)));
    EXPECT_EQ(read(deepest), read(nestedArrays(maxDepth)));
}

TEST(PlistBinaryWriter, RefusesWhatCannotBeReadBack) {
    for (const char* text :
         {"\xC3", "a\x80", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80"})
        EXPECT_THROW(writeBinary(Array{"fine", text}), PlistError) << text;
    Value deep = Array{};
    for (std::size_t i = 0; i < maxDepth; ++i) deep = Array{deep};
    EXPECT_THAT(
        [&] {
            try {
                writeBinary(deep);
            } catch (const PlistError& e) {
                return std::string(e.what());
            }
            return std::string();
        }(),
        testing::HasSubstr("nested deeper"));
    EXPECT_THROW((void)Value(std::numeric_limits<std::uint64_t>::max()), PlistError);
}

TEST(PlistXml, ReadsEveryKind) {
    const Value value = readText(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>hasExternalReferenceOrMissingOrUnmaterializedRemoteData</key>
	<true/>
	<key>integers</key>
	<array><integer> -42 </integer><integer>0x1F</integer><integer>-9223372036854775808</integer></array>
	<key>reals</key>
	<array><real>2.5</real><real>+1e3</real><real>-inf</real></array>
	<key>date</key>
	<date>2024-05-06T07:08:09Z</date>
	<key>data</key>
	<data>
	AAEC
	/w==
	</data>
	<key>string</key>
	<string>a &amp; b &#x1F600;<![CDATA[<c>]]></string>
	<key>empty</key>
	<string/>
	<!-- a comment --><?and a processing instruction?>
	<key>nested</key>
	<array><false/><array/><dict/><data></data></array>
</dict>
</plist>
)");
    const Value expected = Dictionary{
        {"hasExternalReferenceOrMissingOrUnmaterializedRemoteData", true},
        {"integers", Array{-42, 31, std::numeric_limits<std::int64_t>::min()}},
        {"reals", Array{2.5, 1000.0, -std::numeric_limits<double>::infinity()}},
        {"date", Date{736672089.0}},
        {"data", Data{0, 1, 2, 255}},
        {"string", "a & b \xF0\x9F\x98\x80<c>"},
        {"empty", ""},
        {"nested", Array{false, Array{}, Dictionary{}, Data{}}},
    };
    EXPECT_EQ(value, expected);
    EXPECT_NO_THROW(readText(nestedXml(maxDepth)));
}

TEST(PlistXml, MalformedOrHostileDocumentsAreRefused) {
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty input", "", "empty"},
        {"not XML", "hello", "XML error at line 1"},
        {"entity declared in the document type",
         R"(<!DOCTYPE plist [<!ENTITY x "y">]><plist><string>&x;</string></plist>)", "internal subset"},
        {"external entity",
         R"(<!DOCTYPE plist [<!ENTITY x SYSTEM "/etc/passwd">]><plist><string>&x;</string></plist>)",
         "internal subset"},
        {"empty internal subset", "<!DOCTYPE plist []><plist><true/></plist>", "internal subset"},
        {"undeclared entity beside an external DTD",
         R"(<!DOCTYPE plist SYSTEM "plist.dtd"><plist><string>&x;</string></plist>)", "&x; is not defined"},
        {"undeclared entity", "<plist><string>&x;</string></plist>", "undefined entity"},
        {"unknown encoding", R"(<?xml version="1.0" encoding="x-made-up"?><plist><true/></plist>)",
         "unknown encoding"},
        {"mismatched tags", "<plist><string>a</plist>", "mismatched tag"},
        {"cut short", "<plist><array><true/>", "no element found"},
        {"other top element", "<dict/>", "top element is <dict>"},
        {"no value", "<plist/>", "holds no value"},
        {"two values", "<plist><true/><false/></plist>", "more than one value"},
        {"unknown element", "<plist><set/></plist>", "unknown XML element <set>"},
        {"key in an array", "<plist><array><key>a</key></array></plist>", "<key> outside a dictionary"},
        {"member without key", "<plist><dict><string>a</string></dict></plist>", "where a <key> belongs"},
        {"key without value", "<plist><dict><key>a</key></dict></plist>", "\"a\" has no value"},
        {"two keys in a row", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>", "another <key>"},
        {"text in an array", "<plist><array>x</array></plist>", "text outside a value"},
        {"element in a string", "<plist><string><true/></string></plist>", "holds only text"},
        {"integer with letters", "<plist><integer>12x</integer></plist>", "not a number"},
        {"empty integer", "<plist><integer/></plist>", "not a number"},
        {"integer past 64 bits", "<plist><integer>9223372036854775808</integer></plist>", "does not fit"},
        {"real that is no number", "<plist><real>abc</real></plist>", "not a number"},
        {"real out of range", "<plist><real>1e400</real></plist>", "not a number in range"},
        {"date without time", "<plist><date>2024-01-01</date></plist>", "YYYY-MM-DD"},
        {"date on 30 February", "<plist><date>2024-02-30T00:00:00Z</date></plist>", "YYYY-MM-DD"},
        {"date on 29 February of 2023", "<plist><date>2023-02-29T00:00:00Z</date></plist>", "YYYY-MM-DD"},
        {"base64 cut short", "<plist><data>AAE</data></plist>", "cut short"},
        {"base64 padding inside", "<plist><data>AA=A</data></plist>", "not base64"},
        {"base64 with other characters", "<plist><data>AA*A</data></plist>", "not base64"},
        {"true holding text", "<plist><true>yes</true></plist>", "holds text"},
        {"nesting past the limit", nestedXml(maxDepth + 1), "nested deeper than 256"},
    };
    for (const auto& c : cases)
        EXPECT_THAT(errorOf(bytesOf(c.text)), testing::HasSubstr(c.message)) << c.name;
}

// The same value in Python; "write DIR" writes it in both forms, "check FILE" compares a file with it.
constexpr std::string_view interopScript = R"(
import datetime, plistlib, sys
shared = ["/a.png", "/b.png"]
value = {
    "paths": ["/tmp/\u00e4 b.png", "/emoji/\U0001F600", "x" * 20, ""],
    "exportPNG": shared,
    "again": shared,
    "ints": [0, 255, 256, 65535, 65536, 2**32, 2**63 - 1, -1, -2**63],
    "many": list(range(300)),
    "real": 2.5,
    "flags": [True, False],
    "date": datetime.datetime(2024, 5, 6, 7, 8, 9),
    "data": bytes(range(20)),
    "empty": {},
    "nested": {"list": [[]]},
}
if sys.argv[1] == "write":
    for name, fmt in (("python.bplist", plistlib.FMT_BINARY), ("python.xml", plistlib.FMT_XML)):
        with open(sys.argv[2] + "/" + name, "wb") as f:
            plistlib.dump(value, f, fmt=fmt)
else:
    with open(sys.argv[2], "rb") as f:
        loaded = plistlib.load(f)
    if loaded != value:
        print("python read back", loaded)
        sys.exit(1)
)";

Value interopValue() {
    Array many;
    for (int i = 0; i < 300; ++i) many.push_back(i);
    const Array shared{"/a.png", "/b.png"};
    return Dictionary{
        {"paths", Array{"/tmp/\xC3\xA4 b.png", "/emoji/\xF0\x9F\x98\x80", std::string(20, 'x'), ""}},
        {"exportPNG", shared},
        {"again", shared},
        {"ints", Array{0, 255, 256, 65535, 65536, 4294967296LL, std::numeric_limits<std::int64_t>::max(), -1,
                       std::numeric_limits<std::int64_t>::min()}},
        {"many", many},
        {"real", 2.5},
        {"flags", Array{true, false}},
        {"date", Date{736672089.0}},
        {"data", Data{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"empty", Dictionary{}},
        {"nested", Dictionary{{"list", Array{Array{}}}}},
    };
}

int runPython(const std::filesystem::path& script, const std::string& mode,
              const std::filesystem::path& arg) {
    const std::string command = "python3 '" + script.string() + "' " + mode + " '" + arg.string() + "'";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlistInterop, ReadsWhatPythonWritesAndPythonReadsWhatWeWrite) {
    testing_support::TempDir dir;
    const auto script = dir / "interop.py";
    testing_support::writeFile(script, interopScript);
    ASSERT_EQ(runPython(script, "write", dir.path()), 0) << "python3 with plistlib is needed (scripts/setup)";

    EXPECT_EQ(read(testing_support::readFile(dir / "python.bplist")), interopValue());
    EXPECT_EQ(read(testing_support::readFile(dir / "python.xml")), interopValue());

    testing_support::writeFile(dir / "ours.bplist", writeBinary(interopValue()));
    EXPECT_EQ(runPython(script, "check", dir / "ours.bplist"), 0);
}

}  // namespace
}  // namespace platform::plist
