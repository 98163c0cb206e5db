#include "engine/documents/document_zip_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stop_token>
#include <system_error>

#include "engine/formats/documents/archive_test_tools.h"
#include "engine/formats/documents/office_test_tools.h"
#include "platform/runtime/task_context.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

using namespace archive_test;
using Case = DocumentZIP::Failure::Case;
using testing_support::TempDir;

Bytes storedData(const DocumentZIP& zip, const DocumentZIP::Entry& entry) {
    return zip.bytes().read(entry.compressed.lowerBound, entry.compressed.count());
}

using office_test::entryNamed;

Member member(std::string name, Bytes data, std::uint16_t method = 0) {
    Member m;
    m.name = std::move(name);
    m.data = std::move(data);
    m.method = method;
    return m;
}

// The central records as written: version needed and internal attributes of each.
std::vector<std::pair<std::uint64_t, std::uint64_t>> centralVersionsAndInternals(const Bytes& archive,
                                                                                 std::size_t commentLength) {
    const std::size_t end = archive.size() - 22 - commentLength;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    auto at = static_cast<std::int64_t>(
        DocumentZIP::readLittleEndian(static_cast<std::int64_t>(end) + 16, 4, archive));
    while (at < static_cast<std::int64_t>(end)) {
        out.emplace_back(DocumentZIP::readLittleEndian(at + 6, 2, archive),
                         DocumentZIP::readLittleEndian(at + 36, 2, archive));
        at += 46 + static_cast<std::int64_t>(DocumentZIP::readLittleEndian(at + 28, 2, archive) +
                                             DocumentZIP::readLittleEndian(at + 30, 2, archive) +
                                             DocumentZIP::readLittleEndian(at + 32, 2, archive));
    }
    return out;
}

void writeUnchanged(const DocumentZIP& source, const std::filesystem::path& destination) {
    DocumentZIPWriter::write(source, destination, {}, false, false, {});
}

TEST(DocumentZIPWriter, CarriesEverythingOverWithoutChanges) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tree/sub");
    testing_support::writeFile(dir / "tree/sub/one.xml", std::string(5000, 'q'));
    testing_support::writeFile(dir / "tree/two.txt", "two");
    ASSERT_EQ(run({"sh", "-c", "cd \"$1\" && zip -q -r tool.zip tree", "sh", dir.path().string()}), 0);
    python(R"(
import sys, zipfile
class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(sys.argv[1], 'wb') as f, zipfile.ZipFile(Unseekable(f), 'w') as z:
    z.comment = b'archive comment'
    info = zipfile.ZipInfo('word/document.xml', (2020, 5, 17, 10, 30, 8))
    info.comment = b'member comment'
    info.external_attr = 0o100640 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, b'<w:t>text</w:t>' * 400)
    z.writestr('media/\u00e9t\u00e9.png', b'not really a picture', compress_type=zipfile.ZIP_STORED)
    z.writestr('empty', b'')
)",
           {(dir / "python.zip").string()});

    for (const char* name : {"tool.zip", "python.zip"}) {
        SCOPED_TRACE(name);
        const auto source = DocumentZIP::open(dir / name);
        const auto first = dir / "first.zip";
        const auto second = dir / "second.zip";
        writeUnchanged(source, first);
        writeUnchanged(source, second);
        const Bytes written = testing_support::readFile(first);
        EXPECT_TRUE(written == testing_support::readFile(second)) << "writing twice gives the same bytes";
        EXPECT_EQ(run({"unzip", "-tq", first.string()}), 0);

        const auto result = DocumentZIP::parse(written);
        ASSERT_EQ(result.entries().size(), source.entries().size());
        EXPECT_EQ(result.comment(), source.comment());
        std::uint64_t expectedOffset = 0;
        for (std::size_t i = 0; i < source.entries().size(); ++i) {
            const auto& before = source.entries()[i];
            const auto& after = result.entries()[i];
            SCOPED_TRACE(before.name);
            DocumentZIP::Entry expected = before;
            expected.flags = before.flags & 0x0800;
            expected.compressed = after.compressed;
            EXPECT_EQ(after, expected);
            EXPECT_TRUE(storedData(result, after) == storedData(source, before));
            // Members follow each other with no descriptor between; the local extra is the central one.
            const std::uint64_t header = 30 + after.nameBytes.size() + after.extra.size();
            EXPECT_EQ(after.compressed.lowerBound, expectedOffset + header);
            EXPECT_EQ(
                DocumentZIP::readLittleEndian(static_cast<std::int64_t>(expectedOffset) + 4, 2, written),
                20u);
            EXPECT_TRUE(result.bytes().read(expectedOffset + 30 + after.nameBytes.size(),
                                            after.extra.size()) == before.extra);
            expectedOffset = after.compressed.upperBound;
        }
        for (const auto& [version, internal] :
             centralVersionsAndInternals(written, source.comment().size())) {
            EXPECT_EQ(version, 20u);
            EXPECT_EQ(internal, 0u);
        }
        EXPECT_EQ(
            DocumentZIP::readLittleEndian(
                static_cast<std::int64_t>(written.size() - 22 - source.comment().size()) + 16, 4, written),
            expectedOffset)
            << "the central directory follows the last member";
    }
}

TEST(DocumentZIPWriter, RedeflationAndReplacements) {
    TempDir dir;
    const Bytes text = wordBytes(1 << 20, 1);
    const Bytes random = randomBytes(1 << 20, 2);
    const Bytes large = wordBytes(3 << 20, 3);
    const Bytes zopfliSized = wordBytes(262'144, 4);
    const Bytes zlibSized = wordBytes(262'145, 5);
    const Bytes weaklyDeflated = wordBytes(30'000, 6);
    Member bigDeflated = member("large.xml", large, 8);
    bigDeflated.compressed = rawDeflate(large, 1);
    Member weak = member("weak.xml", weaklyDeflated, 8);
    weak.compressed = rawDeflate(weaklyDeflated, 1);
    const Archive archive(
        {member("text.txt", text), member("random.bin", random), bigDeflated, member("empty.txt", {}),
         member("zopfli.txt", zopfliSized), member("zlib.txt", zlibSized), weak,
         member("replaced-stored.bin", randomBytes(5000, 7)),
         member("replaced-deflated.xml", wordBytes(5000, 8), 8)},
        testing_support::bytesOf("kept"));
    const auto source = DocumentZIP::parse(archive.build());
    const Bytes newStored = randomBytes(3000, 9);
    const Bytes newDeflated = wordBytes(3000, 10);
    testing_support::writeFile(dir / "stored.new", newStored);
    testing_support::writeFile(dir / "deflated.new", newDeflated);
    const auto destination = dir / "out.zip";
    DocumentZIPWriter::write(source, destination,
                             {{"replaced-stored.bin", dir / "stored.new"},
                              {"replaced-deflated.xml", dir / "deflated.new"},
                              {"not-a-member", dir / "missing"}},
                             true, true, {});
    EXPECT_EQ(run({"unzip", "-tq", destination.string()}), 0);
    const auto result = DocumentZIP::open(destination);
    EXPECT_EQ(result.comment(), testing_support::bytesOf("kept"));

    struct Row {
        const char* name;
        std::uint16_t method;
        Bytes data;  // as written
    };
    const Bytes zopfliStream = DocumentZIPWriter::deflateRaw(zopfliSized, true);
    ASSERT_NE(zopfliStream, DocumentZIPWriter::deflateRaw(zopfliSized, false))
        << "the two roads can be told apart";
    const std::vector<Row> rows{
        {"text.txt", 8, DocumentZIPWriter::deflateRaw(text, false)},
        {"random.bin", 0, random},
        {"large.xml", 8, *bigDeflated.compressed},
        {"empty.txt", 0, {}},
        {"zopfli.txt", 8, zopfliStream},
        {"zlib.txt", 8, DocumentZIPWriter::deflateRaw(zlibSized, false)},
        {"weak.xml", 8, DocumentZIPWriter::deflateRaw(weaklyDeflated, true)},
        {"replaced-stored.bin", 0, newStored},
        {"replaced-deflated.xml", 8, DocumentZIPWriter::deflateRaw(newDeflated, false)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto& entry = entryNamed(result, row.name);
        EXPECT_EQ(entry.method, row.method);
        EXPECT_TRUE(storedData(result, entry) == row.data);
        EXPECT_EQ(entry.crc, crcOf(result.extract(row.name)));
    }
    EXPECT_TRUE(result.extract("replaced-stored.bin") == newStored);
    EXPECT_TRUE(result.extract("replaced-deflated.xml") == newDeflated);
    EXPECT_TRUE(result.extract("text.txt") == text);
}

// Members are deflated side by side, many at a time; they still come out in their order, each as
// deflateRaw makes it, and the failure thrown is the first in member order.
TEST(DocumentZIPWriter, ManyMembersComeOutInOrderAndTheFirstFailureIsThrown) {
    TempDir dir;
    std::vector<Member> members;
    for (std::uint32_t i = 0; i < 150; ++i)
        members.push_back(member("part" + std::to_string(i) + ".xml", wordBytes(2000 + i, i)));
    const auto source = DocumentZIP::parse(Archive(members).build());
    DocumentZIPWriter::write(source, dir / "out.zip", {}, true, false, {});
    const auto result = DocumentZIP::open(dir / "out.zip");
    ASSERT_EQ(result.entries().size(), members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& entry = result.entries()[i];
        EXPECT_EQ(entry.name, members[i].name);
        EXPECT_TRUE(storedData(result, entry) == DocumentZIPWriter::deflateRaw(members[i].data, false))
            << entry.name;
    }

    struct Row {
        const char* what;
        std::size_t badChecksum;
        std::size_t longComment;
        Case expected;
    };
    for (const Row& row :
         {Row{"checksum first", 20, 120, Case::checksum}, Row{"comment first", 120, 20, Case::limitExceeded},
          Row{"both in one member", 90, 90, Case::limitExceeded}}) {
        auto broken = members;
        broken[row.badChecksum].crc = crcOf(broken[row.badChecksum].data) ^ 1;
        const auto archive = DocumentZIP::parse(Archive(broken).build());
        EXPECT_EQ(failureOf([&] {
                      DocumentZIPWriter::write(archive, dir / "out.zip", {}, true, false,
                                               {{members[row.longComment].name, Bytes(65'536, 'c')}});
                  }),
                  row.expected)
            << row.what;
    }
}

// Members deflated again before the write come out as the write itself makes them; a replacement
// still wins over what was prepared, members left out are done by the write, and a prepared error
// is thrown at its member's turn.
TEST(DocumentZIPWriter, MembersPreparedAheadComeOutAsTheWriteMakesThem) {
    TempDir dir;
    std::vector<Member> members{member("a.xml", wordBytes(3000, 1)),
                                member("media/p.bin", wordBytes(4000, 2)),
                                member("b.xml", wordBytes(5000, 3), 8), member("c.xml", wordBytes(6000, 4)),
                                member("big.xml", wordBytes(3 << 20, 5))};
    const auto source = DocumentZIP::parse(Archive(members).build());
    const auto leftOut = [](const std::string& name) { return name.starts_with("media/"); };
    auto ahead = DocumentZIPWriter::prepareUntouched(source, leftOut, false);
    std::set<std::string> prepared;
    for (const auto& [name, made] : ahead) prepared.insert(name);
    EXPECT_EQ(prepared, (std::set<std::string>{"a.xml", "b.xml", "c.xml"}))
        << "nothing left out, nothing too large";

    testing_support::writeFile(dir / "c.new", wordBytes(100, 6));
    const std::map<std::string, std::filesystem::path> replacements{{"c.xml", dir / "c.new"}};
    DocumentZIPWriter::write(source, dir / "plain.zip", replacements, true, false, {});
    DocumentZIPWriter::write(source, dir / "ahead.zip", replacements, true, false, {}, std::move(ahead));
    EXPECT_TRUE(testing_support::readFile(dir / "ahead.zip") == testing_support::readFile(dir / "plain.zip"));
    EXPECT_TRUE(DocumentZIP::open(dir / "ahead.zip").extract("c.xml") == wordBytes(100, 6));

    auto broken = members;
    broken[2].crc = crcOf(broken[2].data) ^ 1;
    const auto bad = DocumentZIP::parse(Archive(broken).build());
    const auto writeBad = [&](const std::map<std::string, Bytes>& comments) {
        return failureOf([&] {
            DocumentZIPWriter::write(bad, dir / "bad.zip", {}, true, false, comments,
                                     DocumentZIPWriter::prepareUntouched(bad, leftOut, false));
        });
    };
    EXPECT_EQ(writeBad({}), Case::checksum);
    EXPECT_EQ(writeBad({{"a.xml", Bytes(65'536, 'c')}}), Case::limitExceeded)
        << "an earlier member's failure first";
}

TEST(DocumentZIPWriter, Comments) {
    TempDir dir;
    const auto source = DocumentZIP::parse(Archive({stored("a", "1"), stored("b", "2")}).build());
    DocumentZIPWriter::write(source, dir / "out.zip", {}, false, false,
                             {{"b", Bytes(65'535, 'c')}, {"not-a-member", Bytes{1}}});
    const auto result = DocumentZIP::open(dir / "out.zip");
    EXPECT_EQ(result.entries()[0].comment, Bytes());
    EXPECT_EQ(result.entries()[1].comment, Bytes(65'535, 'c'));
    EXPECT_EQ(
        failureOf([&] {
            DocumentZIPWriter::write(source, dir / "out.zip", {}, false, false, {{"a", Bytes(65'536, 'c')}});
        }),
        Case::limitExceeded);
}

TEST(DocumentZIPWriter, NoMembersGiveALoneEndRecord) {
    TempDir dir;
    Archive empty;
    empty.comment = testing_support::bytesOf("just a comment");
    const Bytes bytes = empty.build();
    writeUnchanged(DocumentZIP::parse(bytes), dir / "out.zip");
    EXPECT_EQ(testing_support::readFile(dir / "out.zip"), bytes);
    EXPECT_EQ(bytes.size(), 22u + 14u);
}

TEST(DocumentZIPWriter, TheEndRecordMustHoldTheDirectory) {
    EXPECT_NO_THROW(DocumentZIPWriter::checkCentralDirectoryFits(4'294'967'294, 4'294'967'294));
    EXPECT_EQ(failureOf([] { DocumentZIPWriter::checkCentralDirectoryFits(4'294'967'295, 0); }),
              Case::limitExceeded);
    EXPECT_EQ(failureOf([] { DocumentZIPWriter::checkCentralDirectoryFits(0, 4'294'967'295); }),
              Case::limitExceeded);
}

TEST(DocumentZIPWriter, DestinationAndReplacementFiles) {
    TempDir dir;
    const auto source = DocumentZIP::parse(Archive({stored("a", "1")}).build());
    testing_support::writeFile(dir / "precious", "keep me");
    std::filesystem::create_symlink(dir / "precious", dir / "link.zip");
    EXPECT_THROW(writeUnchanged(source, dir / "link.zip"), std::system_error);
    EXPECT_EQ(testing_support::readFile(dir / "precious"), testing_support::bytesOf("keep me"));

    testing_support::writeFile(dir / "old.zip", Bytes(10'000, 'o'));
    writeUnchanged(source, dir / "old.zip");
    EXPECT_EQ(DocumentZIP::open(dir / "old.zip").extract("a"), testing_support::bytesOf("1"))
        << "emptied first";

    EXPECT_THROW(
        DocumentZIPWriter::write(source, dir / "out.zip", {{"a", dir / "missing"}}, false, false, {}),
        std::system_error);
}

TEST(DocumentZIPWriter, TestsForCancellation) {
    TempDir dir;
    const auto source = DocumentZIP::parse(Archive({stored("a", "1")}).build());
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(writeUnchanged(source, dir / "out.zip"), platform::Cancelled);
    EXPECT_THROW(DocumentZIPWriter::deflateRaw(Bytes{1, 2}, false), platform::Cancelled);
}

TEST(DocumentZIPWriter, DeflateRaw) {
    const Bytes text = wordBytes(100'000, 12);
    EXPECT_EQ(DocumentZIPWriter::deflateRaw(text, false), rawDeflate(text, 9, 9))
        << "zlib level 9, memLevel 9";
    EXPECT_EQ(DocumentZIPWriter::deflateRaw(Bytes(), false), rawDeflate(Bytes(), 9, 9));
    for (const bool zopfli : {false, true}) {
        SCOPED_TRACE(zopfli);
        const Bytes data = wordBytes(10'000, 11);
        EXPECT_EQ(DocumentZIP::inflateRaw(DocumentZIPWriter::deflateRaw(data, zopfli), 10'000), data);
        EXPECT_EQ(DocumentZIP::inflateRaw(DocumentZIPWriter::deflateRaw(Bytes(), zopfli), 0), Bytes());
    }
}

}  // namespace
}  // namespace zorvane
