/*
 * Tests the strict DocumentZIP reader against three kinds of input: archives built in memory with
 * the archive_test builders, files written by Python's zipfile and the zip tool, and sparse or
 * shrinking files on disk. A table of crafted archives gives each one the failure case it must
 * raise, or none, and every table archive that reads must also extract what unzip -p extracts.
 * Other tests check several things: refused features name their kind of archive, listing a huge
 * file reads only its tail, every truncation fails, random damage is survived, cancellation is
 * tested per record, and the bounded-read helpers stay within their data.
 */
#include "engine/formats/documents/document_zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <stop_token>
#include <system_error>

#include "engine/formats/documents/archive_test_tools.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace archive_test;
using Case = DocumentZIP::Failure::Case;
using testing_support::TempDir;

// Parses the bytes and reads every member; none when all of it worked, else the failure's case.
std::optional<Case> readWhole(const Bytes& bytes) {
    // Calling contents on each entry runs the inflation, size and CRC-32 checks, so the result
    // covers extracting every member as well as listing them.
    return failureOf([&] {
        const auto archive = DocumentZIP::parse(bytes);
        for (const auto& entry : archive.entries()) archive.contents(entry);
    });
}

// Goes through open rather than parse, so the checks on the path itself (regular file, 22 bytes to
// 2 GiB) run before any parsing.
std::optional<Case> failureOpening(const std::filesystem::path& file) {
    return failureOf([&] { DocumentZIP::open(file); });
}

// size copies of one byte, used for long comments and member data.
Bytes text(std::size_t size, char fill = 'x') {
    return Bytes(size, static_cast<std::uint8_t>(fill));
}

Archive one(Member m) {
    return Archive{{std::move(m)}};
}

Archive two(Member a, Member b) {
    return Archive{{std::move(a), std::move(b)}};
}

// Takes the member by value, lets the lambda edit the copy and returns it, so one table row can
// change a single field inline.
Member with(Member m, auto change) {
    change(m);
    return m;
}

// An empty stored member whose external attributes carry a mode in their high 16 bits, as the link
// and device rows of the table do; callers give it a name ending in "/".
Member folder(std::string name) {
    Member m = stored(std::move(name), "");
    m.external = 0x41ED0000;
    return m;
}

// An archive with no members is only the 22-byte end record, the smallest input the table expects
// to read.
Bytes emptyArchive() {
    return Archive{}.build();
}

// An archive whose member "inner" lies inside the stored data of member "outer".
Bytes nestedMembers() {
    // The inner member's whole local header and data become the outer member's stored data, so a
    // second central record can point into them.
    const Member inner = stored("inner", "inside");
    Bytes innerBytes = localHeader(inner);
    put(innerBytes, inner.data);
    Member outer = stored("outer", "");
    outer.data = innerBytes;
    // pointer is a central record only: writeLocal false keeps the builder from writing another
    // local header for it. localOffset is the size of outer's local header, which is where outer's
    // data, and so inner's copy, begins when outer sits at offset 0.
    Member pointer = inner;
    pointer.writeLocal = false;
    pointer.localOffset = static_cast<std::uint32_t>(localHeader(outer).size());
    return two(outer, pointer).build();
}

// Rewrites count bytes at offsetInEnd inside the end record of a valid two-member archive, so each
// row tests one end-record field alone; layout.endOffset is where the builder put that record.
Bytes withEndField(std::uint64_t offsetInEnd, std::uint64_t value, int count) {
    Layout layout;
    Bytes bytes = two(stored("a", "1"), stored("b", "2")).build(&layout);
    patch(bytes, layout.endOffset + offsetInEnd, value, count);
    return bytes;
}

// count empty stored members named f0, f1, …, to test the entry limit at 19,999 and one past it.
Bytes entries(std::size_t count) {
    Archive archive;
    for (std::size_t i = 0; i < count; ++i) archive.members.push_back(stored("f" + std::to_string(i), ""));
    return archive.build();
}

// name is what SCOPED_TRACE prints when a row fails.
struct TableCase {
    std::string name;
    Bytes bytes;
    std::optional<Case> failure;  // none: parses and every member reads
    bool unzipAgrees = true;      // false: unzip reads this archive otherwise
};

// Builds the crafted archives and the outcome readWhole must give for each; the inputs that need
// several steps are made first.
std::vector<TableCase> tableCases() {
    const std::string text1k(1000, 'z');
    // A comment that begins like an end record: the signature, 16 zero bytes, and then a comment
    // length of 0x1234 that the 4 bytes after it cannot fill. The table expects the reader to pass
    // over it and find the real record; unzip takes the fake one.
    Bytes fakeEnd;
    put(fakeEnd, 0x06054B50, 4);
    put(fakeEnd, Bytes(16, 0));
    put(fakeEnd, 0x1234, 2);  // a comment length that does not reach the end
    put(fakeEnd, "tail");
    // A comment of the largest length plus one extra byte, so the end record's comment length
    // misses the file's end by one.
    Bytes junkAfterComment = Archive{{}, text(65'535)}.build();
    junkAfterComment.push_back('!');

    Bytes flippedStored = one(stored("a", "some stored text")).build();
    // Offset 30 + 1 + 3 is past the 30-byte local header and the 1-byte name "a", at the fourth
    // data byte; the size is unchanged, so only the CRC-32 can catch the flip.
    flippedStored[30 + 1 + 3] ^= 0x01;
    Member levelZero = deflated("a", "text kept in a stored deflate block");
    // Level 0 keeps the text in a stored deflate block, so a flipped data byte still inflates to
    // the declared length and only the checksum differs.
    levelZero.compressed = rawDeflate(levelZero.data, 0);
    Bytes flippedDeflated = one(levelZero).build();
    flippedDeflated[30 + 1 + 5 + 3] ^= 0x01;  // past the 5-byte stored-block header

    Member early = deflated("a", text1k);
    early.compressed = rawDeflate(early.data);
    // A stream one byte short cannot produce all 1,000 bytes. The zero appended to the next stream
    // is left over as unused input, which inflateRaw refuses because it must use all its input.
    early.compressed->pop_back();
    Member trailing = deflated("a", text1k);
    trailing.compressed = rawDeflate(trailing.data);
    trailing.compressed->push_back(0);

    Layout layout;
    Bytes sharedHeader = two(stored("a", "1"), stored("b", "2")).build(&layout);
    // Offset 42 in a central record holds the local-header offset; zeroing b's points it at a's
    // local header.
    patch(sharedHeader, layout.centralOffsets[1] + 42, 0, 4);

    Archive zip64Extra = one(stored("a", "1"));
    // These three rows edit the central extra field. A block whose declared length of 9 runs past
    // the 3 bytes that follow it is unsupported, while 3 bytes, too few for a block's 4-byte
    // header, are malformed.
    zip64Extra.members[0].extra = {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    Archive extraPastField = one(stored("a", "1"));
    extraPastField.members[0].extra = {0x55, 0x54, 9, 0, 1, 2, 3};
    Archive strayExtra = one(stored("a", "1"));
    strayExtra.members[0].extra = {0x55, 0x54, 0};
    Archive shortDirectory = two(stored("a", "1"), stored("b", "2"));
    // Four bytes between the last central record and the end record, so the directory does not run
    // right up to it.
    shortDirectory.afterDirectory = {0, 0, 0, 0};
    Archive fewerDeclared = two(stored("a", "1"), stored("b", "2"));
    // The end record claims one entry while two central records are written.
    fewerDeclared.declaredEntries = 1;

    // Sizes patched after building: no buffer that long is made, or the data must stay put.
    Layout single;
    const Bytes oneMember = one(stored("a", "1")).build(&single);
    Bytes allOnes = oneMember;
    // Offset 20 in a central record is the compressed size; all ones there is the ZIP64 marker, so
    // the row expects unsupported rather than a failed size check.
    patch(allOnes, single.centralOffsets[0] + 20, 0xFFFFFFFF, 4);
    Bytes runsIn = oneMember;  // a compressed size one byte too long, locally and centrally
    // Offset 18 is the local compressed size. Giving the 1-byte member 2 in both headers makes its
    // data reach one byte into the central directory that follows it.
    patch(runsIn, 18, 2, 4);
    patch(runsIn, single.centralOffsets[0] + 20, 2, 4);
    Bytes localCrc = oneMember;
    // Offset 14 is the local CRC-32; the central one keeps the right value, so only the two
    // headers disagree.
    patch(localCrc, 14, 7, 4);

    std::vector<TableCase> cases{
        {"exactly the 22-byte end record", emptyArchive(), std::nullopt},
        {"21 bytes", Bytes(21, 0), Case::limitExceeded},
        {"a 65,535-byte comment", Archive{{stored("a", "1")}, text(65'535)}.build(), std::nullopt},
        {"one byte of junk after that comment", junkAfterComment, Case::malformed},
        // unzip takes the last signature it finds, so it sees an empty archive here.
        {"an end-record signature inside the comment", Archive{{stored("a", "1")}, fakeEnd}.build(),
         std::nullopt, false},
        {"bit 3 with zero local fields",
         one(with(deflated("a", text1k),
                  [](Member& m) { m.flags = 0x08, m.zeroLocalFields = true, m.dataDescriptor = true; }))
             .build(),
         std::nullopt},
        {"bit 3 clear with zero local fields",
         one(with(deflated("a", text1k), [](Member& m) { m.zeroLocalFields = true; })).build(),
         Case::malformed},
        {"a and a/b", two(stored("a", "1"), stored("a/b", "2")).build(), Case::malformed},
        {"a/ and a/b", two(folder("a/"), stored("a/b", "2")).build(), std::nullopt},
        {"x/a and x/a/b/c", two(stored("x/a", "1"), stored("x/a/b/c", "2")).build(), Case::malformed},
        {"a composed and a decomposed name",
         two(stored("\xC3\xA9.txt", "1"), stored("e\xCC\x81.txt", "2")).build(), Case::malformed},
        {"one name twice", two(stored("a", "1"), stored("a", "2")).build(), Case::malformed},
        {"an overlong UTF-8 name", one(stored("\xC0\xAF", "1")).build(), Case::malformed},
        {"a surrogate in the name", one(stored("\xED\xA0\x80", "1")).build(), Case::malformed},
        {"method 12", one(with(stored("a", "1"), [](Member& m) { m.method = 12; })).build(),
         Case::unsupported},
        {"bit 0 (encryption)", one(with(stored("a", "1"), [](Member& m) { m.flags = 1; })).build(),
         Case::unsupported},
        {"bit 4", one(with(stored("a", "1"), [](Member& m) { m.flags = 0x10; })).build(), Case::unsupported},
        {"bits 1, 2 and 11", one(with(deflated("a", "1"), [](Member& m) { m.flags = 0x0806; })).build(),
         std::nullopt},
        {"mode 0xA000 (a link)",
         one(with(stored("a", "b"), [](Member& m) { m.external = 0xA1FF0000; })).build(), Case::unsupported},
        {"mode 0x2000 (a device)",
         one(with(stored("a", "b"), [](Member& m) { m.external = 0x21FF0000; })).build(), Case::unsupported},
        {"no Unix mode", one(with(stored("a", "b"), [](Member& m) { m.external = 0x20; })).build(),
         std::nullopt},
        {"19,999 entries", entries(19'999), std::nullopt},
        {"20,000 entries", entries(20'000), Case::limitExceeded},
        {"a deflate stream that ends early", one(early).build(), Case::malformed},
        {"a deflate stream with trailing bytes", one(trailing).build(), Case::malformed},
        {"a flipped byte in a stored member", flippedStored, Case::checksum},
        {"a flipped byte that still inflates", flippedDeflated, Case::checksum},
        {"a stored member of 0 bytes", one(stored("empty", "")).build(), std::nullopt},
        {"a stored member longer than its size",
         one(with(stored("a", "12"), [](Member& m) { m.size = 1; })).build(), Case::malformed},
        {"two central records sharing one local header", sharedHeader, Case::malformed},
        {"a member inside another's data", nestedMembers(), Case::unsupported},
        {"a central directory that stops short of the end record", shortDirectory.build(), Case::malformed},
        {"fewer records declared than written", fewerDeclared.build(), Case::malformed},
        {"a ZIP64 extra block", zip64Extra.build(), Case::unsupported},
        {"an extra block past its field", extraPastField.build(), Case::unsupported},
        {"three stray extra bytes", strayExtra.build(), Case::malformed},
        {"a nonzero disk number", withEndField(4, 1, 2), Case::unsupported},
        {"the directory on another disk", withEndField(6, 1, 2), Case::unsupported},
        {"entry counts that differ", withEndField(8, 1, 2), Case::unsupported},
        {"a directory size that misses the end record", withEndField(12, 1, 4), Case::unsupported},
        {"a compressed size of all ones (ZIP64)", allOnes, Case::unsupported},
        {"local flags that differ",
         one(with(stored("a", "1"), [](Member& m) { m.localFlags = 0x0800; })).build(), Case::malformed},
        {"a local method that differs",
         one(with(stored("a", "1"), [](Member& m) { m.localMethod = 8; })).build(), Case::malformed},
        {"a local name that differs",
         one(with(stored("a", "1"), [](Member& m) { m.localName = "b"; })).build(), Case::malformed},
        {"a local CRC that differs", localCrc, Case::malformed},
        {"a CRC that does not match the data",
         one(with(stored("a", "1"), [](Member& m) { m.crc = 7; })).build(), Case::checksum},
        {"member data running into the directory", runsIn, Case::malformed},
        {"a member of 512 MiB declared, without its data",
         one(with(stored("a", ""), [](Member& m) { m.size = 536'870'912; })).build(), Case::malformed},
        {"a member of 512 MiB and one byte declared",
         one(with(stored("a", ""), [](Member& m) { m.size = 536'870'913; })).build(), Case::limitExceeded},
        {"members declaring more than 2 GiB together",
         Archive{{with(stored("a", ""), [](Member& m) { m.size = 536'870'912; }),
                  with(stored("b", ""), [](Member& m) { m.size = 536'870'912; }),
                  with(stored("c", ""), [](Member& m) { m.size = 536'870'912; }),
                  with(stored("d", ""), [](Member& m) { m.size = 536'870'912; }),
                  with(stored("e", ""), [](Member& m) { m.size = 1; })}}
             .build(),
         Case::limitExceeded},
    };
    // Each name breaks one rule of isSafeEntryName: an empty part, a "." or ".." part, an absolute
    // path, a backslash, a colon, or no name at all.
    for (const char* unsafe : {"a//b", "../a", "a/../b", "a/..", "./a", "/a", "a\\b", "a:b", ""}) {
        cases.push_back({std::string("the unsafe name \"") + unsafe + "\"", one(stored(unsafe, "1")).build(),
                         Case::malformed});
    }
    // The explicit length keeps the NUL, which a C string would treat as its end.
    cases.push_back({"a name with a NUL", one(stored(std::string("a\0b", 3), "1")).build(), Case::malformed});
    return cases;
}

// Archives refused for a feature say which, so the file's outcome can name its kind.
TEST(DocumentZIPParse, RefusedFeaturesNameTheKindOfArchive) {
    Archive zip64 = one(stored("a", "1"));
    // The same ZIP64 extra block as the table row, here checked for its kind rather than its case.
    zip64.members[0].extra = {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // 1,024 repeated letters deflate to a few bytes. Declaring 20,000,000 puts the member above
    // the 16,777,216 floor and far beyond the 19,380 compressed bytes that 1,032 to 1 would need,
    // so it is refused as a bomb before anything is inflated.
    const std::string text1k(1024, 'x');
    const std::vector<std::pair<Bytes, std::string>> cases{
        {zip64.build(), "ZIP64"},
        {one(with(stored("a", "1"), [](Member& m) { m.flags = 1; })).build(), "encrypted ZIP"},
        {one(with(stored("a", "b"), [](Member& m) { m.external = 0xA1FF0000; })).build(),
         "ZIP with symbolic links"},
        {nestedMembers(), "ZIP with overlapping entries"},
        {one(with(deflated("a", text1k), [](Member& m) { m.size = 20'000'000; })).build(), "ZIP bomb"},
    };
    // Each case must throw a Failure of kind unsupported whose refusedKind names it; if parse
    // returns normally, the test fails.
    for (const auto& [bytes, kind] : cases) {
        try {
            DocumentZIP::parse(bytes);
            ADD_FAILURE() << kind << " was read";
        } catch (const DocumentZIP::Failure& failure) {
            EXPECT_EQ(failure.kind(), DocumentZIP::Failure::Case::unsupported) << kind;
            EXPECT_EQ(failure.refusedKind(), kind);
        }
    }
    // Up to the floor, any ratio is read: small parts of real documents can be very repetitive.
    const std::string zeros(DocumentZIP::compressionRatioFloor, '\0');
    EXPECT_NO_THROW(DocumentZIP::parse(one(deflated("zeros", zeros)).build()));
}

// A large table of repeated rows deflates nearly 300 to 1, as real documents' tables do; it is
// read, and only what deflate cannot make is refused as a bomb.
TEST(DocumentZIPParse, ALargeRepetitiveMemberIsRead) {
    const std::string row =
        "<w:tr><w:tc><w:p><w:r><w:t>0</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>Total</w:t></w:r></w:p>"
        "</w:tc></w:tr>";
    // Rows repeat until the text passes 20,000,000 bytes, above the floor, so the ratio check does
    // apply to this member.
    std::string table = "<w:tbl>";
    while (table.size() < 20'000'000) table += row;
    table += "</w:tbl>";
    const Bytes bytes = one(deflated("word/document.xml", table)).build();
    // The whole archive, headers included, must be more than 256 times smaller than the text, so
    // the test really reads a member near real tables' ratios, yet one still within what deflate
    // can make.
    ASSERT_GT(table.size() / bytes.size(), 256u);
    const DocumentZIP archive = DocumentZIP::parse(bytes);
    EXPECT_EQ(archive.extract("word/document.xml"), Bytes(table.begin(), table.end()));
}

TEST(DocumentZIPParse, Table) {
    TempDir dir;
    for (const auto& c : tableCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readWhole(c.bytes), c.failure);
        // Rows that must fail stop here; only archives that read are compared with unzip.
        if (c.failure) continue;
        // Every archive that parses extracts what unzip -p extracts.
        const auto file = dir / "case.zip";
        testing_support::writeFile(file, c.bytes);
        // unzip is skipped where the row says it reads the archive otherwise, and for the bare
        // 22-byte end record.
        if (c.unzipAgrees && c.bytes.size() > 22)
            expectSameAsUnzip(DocumentZIP::parse(c.bytes), file, dir.path());
    }
}

// Entry must keep the central record's fields as written. The local extra field here differs from
// the central one, and only the central one may appear in extra.
TEST(DocumentZIPParse, KeepsEveryCentralField) {
    Member m = deflated("word/document.xml", "<w:document/>");
    m.flags = 0x0802;
    m.external = 0x81B60000;
    m.madeBy = 0x0314;
    m.time = 0x1234;
    m.date = 0x5678;
    m.extra = {0x55, 0x54, 1, 0, 7};
    m.localExtra = {0x75, 0x78, 0, 0};
    m.comment = {'c'};
    Archive archive = two(folder("word/"), m);
    archive.comment = {'z', 'i', 'p'};
    Layout layout;
    const Bytes bytes = archive.build(&layout);
    const auto zip = DocumentZIP::parse(bytes);
    ASSERT_EQ(zip.entries().size(), 2u);
    const auto& e = zip.entries()[1];
    // The data begin after the 30-byte local header, the name and the local extra field: 30 + 17 +
    // 4 = 51 bytes past the member's local offset.
    const auto dataStart = layout.localOffsets[1] + 30 + m.name.size() + m.localExtra.size();
    const DocumentZIP::Entry expected{m.name,
                                      Bytes(m.name.begin(), m.name.end()),
                                      8,
                                      0x0802,
                                      0x1234,
                                      0x5678,
                                      crcOf(m.data),
                                      static_cast<std::int64_t>(m.data.size()),
                                      {dataStart, dataStart + rawDeflate(m.data).size()},
                                      0x81B60000,
                                      0x0314,
                                      m.extra,
                                      m.comment};
    EXPECT_EQ(e, expected);
    EXPECT_EQ(zip.comment(), archive.comment);
    EXPECT_EQ(zip.extract("word/document.xml"), m.data);
    // A folder entry extracts to no bytes; a name with no member throws.
    EXPECT_EQ(zip.extract("word/"), Bytes());
    EXPECT_THROW(zip.extract("word/missing.xml"), DocumentZIP::Failure);
}

TEST(DocumentZIPParse, ArchivesOfPythonAndZip) {
    TempDir dir;
    // The script writes four archives, in argument order. The first has comments and a composed
    // UTF-8 name, the second forces its one member to ZIP64 and the third lowers ZIP64_LIMIT; the
    // fourth is written through an object without seek, so zipfile must follow each member with a
    // data descriptor.
    python(R"(
import sys, zipfile, random
random.seed(5)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.comment = b'archive comment'
    z.writestr('mimetype', b'application/test', compress_type=zipfile.ZIP_STORED)
    z.writestr('word/', b'')
    info = zipfile.ZipInfo('word/document.xml')
    info.comment = b'member comment'
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, b'<w:document>' * 5000)
    z.writestr('media/random.bin', bytes(random.getrandbits(8) for _ in range(70000)), compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('empty.txt', b'')
    z.writestr('caf\u00e9/na\u00efve.txt', 'composed'.encode())
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[4], 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w') as z:
    z.writestr('a.xml', b'<a/>' * 300, compress_type=zipfile.ZIP_DEFLATED)
    z.writestr('b.txt', b'stored', compress_type=zipfile.ZIP_STORED)
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    with z.open('a.txt', 'w', force_zip64=True) as f:
        f.write(b'hello')
zipfile.ZIP64_LIMIT = 2
with zipfile.ZipFile(sys.argv[3], 'w') as z:
    z.writestr('a.txt', b'hello')
)",
           {(dir / "python.zip").string(), (dir / "local64.zip").string(), (dir / "zip64.zip").string(),
            (dir / "streamed.zip").string()});
    std::filesystem::create_directories(dir / "tree/sub");
    testing_support::writeFile(dir / "tree/sub/one.txt", std::string(3000, 'q'));
    testing_support::writeFile(dir / "tree/two.txt", "two");
    // zip -r packs the small tree; the second zip takes its one member from standard input through
    // "-".
    ASSERT_EQ(run({"sh", "-c", "cd \"$1\" && zip -q -r tool.zip tree && printf streamed | zip -q fifo.zip -",
                   "sh", dir.path().string()}),
              0);

    const auto fromPython = DocumentZIP::open(dir / "python.zip");
    // The six members are mimetype, word/, word/document.xml (index 2, with the member comment),
    // media/random.bin, empty.txt and the composed name.
    EXPECT_EQ(fromPython.entries().size(), 6u);
    EXPECT_EQ(fromPython.comment(), testing_support::bytesOf("archive comment"));
    EXPECT_EQ(fromPython.entries()[2].comment, testing_support::bytesOf("member comment"));
    expectSameAsUnzip(fromPython, dir / "python.zip", dir.path());

    const auto streamed = DocumentZIP::open(dir / "streamed.zip");
    for (const auto& entry : streamed.entries())
        EXPECT_NE(entry.flags & 0x08, 0) << "a data descriptor follows";
    expectSameAsUnzip(streamed, dir / "streamed.zip", dir.path());

    const auto fromZip = DocumentZIP::open(dir / "tool.zip");
    EXPECT_EQ(fromZip.extract("tree/two.txt"), testing_support::bytesOf("two"));
    expectSameAsUnzip(fromZip, dir / "tool.zip", dir.path());

    // zip records what it read from standard input as a FIFO.
    EXPECT_EQ(failureOpening(dir / "fifo.zip"), Case::unsupported);

    // A member forced to ZIP64: newer zipfile versions leave all ones in the local sizes, which
    // contradict the central record; older ones write the real sizes and a ZIP64 block only in the
    // local extra field, which is not read (as no local extra field is), so the archive is sound.
    const Bytes local64 = testing_support::readFile(dir / "local64.zip");
    // The first local header's compressed size, at offset 18, shows which zipfile behaviour wrote
    // the file, and so which outcome to expect.
    if (DocumentZIP::readLittleEndian(18, 4, local64) == 0xFFFFFFFF) {
        EXPECT_EQ(failureOpening(dir / "local64.zip"), Case::malformed);
    } else {
        EXPECT_EQ(DocumentZIP::open(dir / "local64.zip").extract("a.txt"), testing_support::bytesOf("hello"));
    }
    // With the limit lowered, zipfile writes ZIP64 records even for the 5-byte member, and the
    // reader refuses them.
    EXPECT_EQ(failureOpening(dir / "zip64.zip"), Case::unsupported);
}

TEST(DocumentZIPOpen, RefusesWhatIsNoRegularFileOfTheRightSize) {
    TempDir dir;
    const auto archive = dir / "a.zip";
    testing_support::writeFile(archive, one(stored("a", "1")).build());
    testing_support::writeFile(dir / "short.zip", Bytes(21, 0));
    std::filesystem::create_symlink(archive, dir / "link.zip");
    std::filesystem::create_directory(dir / "folder.zip");
    ASSERT_EQ(::mkfifo((dir / "fifo.zip").c_str(), 0600), 0);
    // A symlink to a valid archive is refused like a short file, a folder or a FIFO: all of them
    // count as limitExceeded. A missing path passes on the file system's std::system_error
    // instead.
    for (const char* name : {"short.zip", "link.zip", "folder.zip", "fifo.zip"})
        EXPECT_EQ(failureOpening(dir / name), Case::limitExceeded) << name;
    EXPECT_THROW(DocumentZIP::open(dir / "missing.zip"), std::system_error);
    EXPECT_EQ(DocumentZIP::open(archive).extract("a"), testing_support::bytesOf("1"));
}

TEST(DocumentZIPOpen, AFileThatShrankIsMalformed) {
    TempDir dir;
    const auto file = dir / "a.zip";
    Member big = stored("big", "");
    big.data = text(100'000);
    testing_support::writeFile(file, one(big).build());
    const auto zip = DocumentZIP::open(file);
    // The ByteSource keeps the size found at open. Cutting the file to 50,000 bytes leaves the
    // 100,000-byte member reaching past the real end, and the read must fail as malformed rather
    // than return fewer bytes.
    std::filesystem::resize_file(file, 50'000);
    try {
        zip.extract("big");
        ADD_FAILURE() << "read past the end";
    } catch (const DocumentZIP::Failure& failure) {
        EXPECT_EQ(failure.kind(), Case::malformed);
    }
}

// Three stored members of 500 MiB over holes: listing reads the end record's window, the central
// directory and three local headers, never the members.
TEST(DocumentZIPOpen, ListingALargeArchiveReadsOnlyItsTail) {
    TempDir dir;
    // Each member is 524,288,000 bytes of unwritten file, which reads back as zeros.
    const std::uint64_t memberSize = 500ull << 20;
    std::uint32_t crc = 0;
    {
        // zlib's crc32 runs over a mebibyte of zeros at a time to get the CRC-32 of 500 MiB
        // without holding it all.
        const Bytes zeros(1 << 20, 0);
        for (std::uint64_t done = 0; done < memberSize; done += zeros.size())
            crc = static_cast<std::uint32_t>(crc32(crc, zeros.data(), static_cast<uInt>(zeros.size())));
    }
    Archive archive;
    std::uint64_t offset = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> pieces;
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
        Member m = stored(name, "");
        m.crc = crc;
        m.size = static_cast<std::uint32_t>(memberSize);
        // The builder needs no data to write the header. Afterwards the local compressed size, at
        // 18, is set to memberSize, since the builder took it from the empty bytes.
        m.compressed = Bytes();  // only for the header; the data are the holes
        Bytes header = localHeader(m);
        patch(header, 18, memberSize, 4);
        pieces.emplace_back(offset, header);
        // The member becomes a central record only, pointing at the header written by hand at
        // offset.
        m.writeLocal = false;
        m.localOffset = static_cast<std::uint32_t>(offset);
        archive.members.push_back(m);
        // "one.bin" makes a 37-byte header, so "two.bin" starts at 37 + 524,288,000 = 524,288,037.
        offset += header.size() + memberSize;
    }
    // The central directory as the builder writes it, moved to follow the holes.
    Layout layout;
    Bytes tail = archive.build(&layout);
    // The built archive has no member data, so cutting it at directoryOffset leaves just the
    // directory and the end record; every layout offset then moves back by directoryOffset.
    tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(layout.directoryOffset));
    for (std::size_t i = 0; i < 3; ++i)
        patch(tail, layout.centralOffsets[i] - layout.directoryOffset + 20, memberSize, 4);
    patch(tail, layout.endOffset - layout.directoryOffset + 16, offset, 4);

    const auto file = dir / "sparse.zip";
    {
        platform::fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(fd);
        // Only the three headers and the tail are written, leaving the gaps between them as holes.
        for (const auto& [at, bytes] : pieces)
            platform::fs::writeAllAt(fd.get(), bytes.data(), bytes.size(), at);
        platform::fs::writeAllAt(fd.get(), tail.data(), tail.size(), offset);
    }
    ASSERT_EQ(std::filesystem::file_size(file), offset + tail.size());

    const auto zip = DocumentZIP::open(file);
    ASSERT_EQ(zip.entries().size(), 3u);
    EXPECT_EQ(zip.entries()[2].name, "three.bin");
    EXPECT_EQ(zip.entries()[2].size, static_cast<std::int64_t>(memberSize));
    // 70,000 bytes is enough for the end-record search window of up to 65,535 comment bytes, the
    // directory and three local headers; reading any member would take far more.
    EXPECT_LE(zip.bytes().bytesRead(), 70'000u);
    EXPECT_EQ(zip.bytes().size(), offset + tail.size());
}

TEST(DocumentZIPParse, EveryTruncationFails) {
    Archive archive{{deflated("word/document.xml", "<w:document>text</w:document>"), folder("media/"),
                     stored("media/a.bin", "abc")},
                    {'c'}};
    const Bytes bytes = archive.build();
    // Every prefix from zero bytes up to one short of the whole archive must fail in some way,
    // since readWhole returns a case only on failure.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(readWhole(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length))));
    }
}

TEST(DocumentZIPParse, RandomDamageNeverCrashes) {
    const Bytes bytes =
        Archive{{deflated("a.xml", std::string(500, 'a')), stored("b", "bbbb"), folder("c/")}, {'c'}}.build();
    // The fixed seed gives the same damage on every run. Each round overwrites one to four bytes
    // at random places, and nothing is asserted about the outcome.
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = bytes;
        for (int flips = 1 + round % 4; flips > 0; --flips)
            damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
        readWhole(damaged);
    }
}

TEST(DocumentZIPParse, TestsForCancellationPerRecord) {
    std::stop_source stop;
    // The stop is requested before the scope is entered, so zip is parsed normally first.
    stop.request_stop();
    const Bytes bytes = one(stored("a", "1")).build();
    const auto zip = DocumentZIP::parse(bytes);
    platform::StopTokenScope scope(stop.get_token());
    // Inside the scope, an archive with no records still parses, while one record or one extract
    // throws Cancelled; so the check runs per record, not on entry.
    EXPECT_NO_THROW(DocumentZIP::parse(emptyArchive()));
    EXPECT_THROW(DocumentZIP::parse(bytes), platform::Cancelled);
    EXPECT_THROW(zip.extract("a"), platform::Cancelled);
}

TEST(DocumentZIPInflateRaw, TakesExactlyTheDeclaredSize) {
    const Bytes data = text(5000, 'k');
    const Bytes stream = rawDeflate(data);
    EXPECT_EQ(DocumentZIP::inflateRaw(stream, 5000), data);
    const auto failure = [&](std::int64_t size) {
        return failureOf([&] { DocumentZIP::inflateRaw(stream, size); });
    };
    // One byte fewer or more than the stream makes is malformed. A size one past maximumMemberSize
    // is limitExceeded, so the limit takes precedence over the size mismatch.
    EXPECT_EQ(failure(4999), Case::malformed);
    EXPECT_EQ(failure(5001), Case::malformed);
    EXPECT_EQ(failure(536'870'913), Case::limitExceeded);
    EXPECT_EQ(DocumentZIP::inflateRaw(rawDeflate(Bytes()), 0), Bytes());
    // The standard CRC-32 check value of "123456789"; empty input gives 0.
    EXPECT_EQ(DocumentZIP::crc32(testing_support::bytesOf("123456789")), 0xCBF43926u);
    EXPECT_EQ(DocumentZIP::crc32(Bytes()), 0u);
}

TEST(DocumentZIPBoundedReads, RefuseAnythingOutsideTheData) {
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(DocumentZIP::readLittleEndian(0, 2, data), 0x0201u);
    // Eight bytes from offset 1 are read low byte first and give 0x0908070605040302.
    EXPECT_EQ(DocumentZIP::readLittleEndian(1, 8, data), 0x0908070605040302u);
    EXPECT_EQ(DocumentZIP::readLittleEndian(8, 1, data), 9u);
    EXPECT_EQ(DocumentZIP::slice(7, 2, data), (Bytes{8, 9}));
    // An empty slice at the very end is allowed, while reading one byte there is not.
    EXPECT_EQ(DocumentZIP::slice(9, 0, data), Bytes());
    EXPECT_THROW(DocumentZIP::readLittleEndian(-1, 1, data), DocumentZIP::Failure);
    EXPECT_THROW(DocumentZIP::readLittleEndian(8, 2, data), DocumentZIP::Failure);
    EXPECT_THROW(DocumentZIP::readLittleEndian(9, 1, data), DocumentZIP::Failure);
    EXPECT_THROW(DocumentZIP::slice(-1, 1, data), DocumentZIP::Failure);
    EXPECT_THROW(DocumentZIP::slice(5, 5, data), DocumentZIP::Failure);
    EXPECT_THROW(DocumentZIP::slice(0, -1, data), DocumentZIP::Failure);
    Bytes into;
    // Only the low three bytes of 0x0102030405 are kept, low first: 5, 4, 3.
    appendLittleEndian(0x0102030405, 3, into);
    EXPECT_EQ(into, (Bytes{5, 4, 3}));
}

}  // namespace
}  // namespace zorvane
