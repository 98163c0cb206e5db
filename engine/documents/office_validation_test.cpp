#include "engine/documents/office_validation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stop_token>

#include "engine/documents/document_zip_writer.h"
#include "engine/formats/documents/iwork_data_references.h"
#include "engine/formats/documents/office_test_tools.h"
#include "engine/files/file_version.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/plist/plist_error.h"
#include "platform/runtime/task_context.h"
#include "tests/support/image_fixtures.h"

namespace zorvane {
namespace {

using archive_test::failureOf;
using office_test::bytesOf;
using office_test::Members;
using testing_support::TempDir;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Refusal = OfficeInspector::Failure::Case;

std::optional<Refusal> refusalOf(const fs::path& url, OfficeFormat format) {
    try {
        OfficeInspector::inspect(url, format);
        return std::nullopt;
    } catch (const OfficeInspector::Failure& failure) {
        return failure.kind();
    }
}

std::string extraTypes(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::string text;
    for (const auto& [part, type] : overrides)
        text += R"(<Override PartName=")" + part + R"(" ContentType=")" + type + R"("/>)";
    return text;
}

Members word(Members more = {}, const std::vector<std::pair<std::string, std::string>>& overrides = {}) {
    return office_test::openXML(office_test::kWordMain, "word/document.xml", std::move(more),
                                extraTypes(overrides));
}

const std::string kEMF = "word/media/a.emf";

// A Word document with pictures, a picture known only by an override, and names whose composed
// order differs from their byte order.
Members pictureMembers() {
    return word({{"word/media/image1.PNG", bytesOf("png bytes")},
                 {kEMF, bytesOf("emf bytes")},
                 {"word/media/b.png", bytesOf("capital type")},
                 {"word/media/cafe\xCC\x81.jpeg", bytesOf("decomposed")},
                 {"word/media/caff.jpeg", bytesOf("plain")},
                 {"word/media/clip.mp4", bytesOf("video")},
                 {"docProps/thumbnail.bin", bytesOf("other")}},
                {{"//" + kEMF, "image/x-emf"},
                 {"/word/media/b.png", "IMAGE/PNG"},
                 {"/word/media/clip.mp4", "video/mp4"},
                 {"/word/media/cafe\xCC\x81.jpeg", "image/jpeg"},
                 {"/word/media/caff.jpeg", "image/jpeg"}});
}

// The fingerprint as python3's hashlib computes it from the archive.
std::string pythonFingerprint(const fs::path& file, const TempDir& dir) {
    const auto out = dir / "fingerprint";
    archive_test::python(R"(
import hashlib, sys, unicodedata, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = [n for n in z.namelist() if not n.endswith('/')]
names.sort(key=lambda n: (unicodedata.normalize('NFC', n), n.encode()))
h = hashlib.sha256()
for n in names:
    h.update(n.encode() + b'\0' + hashlib.sha256(z.read(n)).digest())
open(sys.argv[2], 'w').write(h.hexdigest())
)",
                         {file.string(), out.string()});
    const auto text = testing_support::readFile(out);
    return std::string(text.begin(), text.end());
}

TEST(OfficeInspector, DescribesAnOpenXMLDocument) {
    TempDir dir;
    const auto file = dir / "letter.docx";
    office_test::writeZip(file, pictureMembers());
    const auto d = OfficeInspector::inspect(file, OfficeFormat::docx);
    EXPECT_EQ(d.url, file);
    EXPECT_EQ(d.format, OfficeFormat::docx);
    EXPECT_FALSE(d.package);
    EXPECT_EQ(d.bytes, static_cast<std::int64_t>(fs::file_size(file)));
    EXPECT_EQ(d.hashes.size(), 10u);
    EXPECT_EQ(d.hashes.at("word/media/b.png"), platform::crypto::Sha256::of(bytesOf("capital type")));
    // Extensions are lower-cased for the Default lookup, every leading "/" of an Override's part
    // name goes, and the media prefixes are case-sensitive.
    EXPECT_EQ(d.media, (std::set<std::string, MemberNameOrder>{
                           "word/media/image1.PNG", kEMF, "word/media/cafe\xCC\x81.jpeg",
                           "word/media/caff.jpeg", "word/media/clip.mp4"}));
    EXPECT_EQ(d.fingerprint, pythonFingerprint(file, dir));
    EXPECT_EQ(d.fingerprint, OfficeInspector::fingerprint(d.hashes));
}

TEST(OfficeInspector, TheFingerprintDependsOnNamesAndContentsAlone) {
    TempDir dir;
    office_test::ZipWriter zips;
    Members members = pictureMembers();
    zips.add(dir / "a.docx", members);
    std::reverse(members.begin(), members.end());
    zips.add(dir / "b.docx", members, false, "a comment");
    zips.write();
    // zip(1) with other dates, both storing and at its strongest.
    const auto staging = dir / "staging";
    office_test::writePackage(staging, pictureMembers());
    for (const auto& entry : fs::recursive_directory_iterator(staging)) {
        const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
        ::utimensat(AT_FDCWD, entry.path().c_str(), times, 0);
    }
    for (const char* level : {"-0", "-9"}) {
        const auto out = dir / (std::string("zip") + level + ".docx");
        ASSERT_EQ(archive_test::run({"sh", "-c", "cd \"$1\" && zip -q -r \"$2\" \"$3\" .", "sh",
                                     staging.string(), out.string(), level}),
                  0);
    }
    // The same members as a package: equal digests, another storage.
    const auto package = dir / "Letter.pages";
    office_test::writePackage(package, pictureMembers());

    const auto reference = OfficeInspector::inspect(dir / "a.docx", OfficeFormat::docx);
    for (const char* name : {"b.docx", "zip-0.docx", "zip-9.docx", "Letter.pages"}) {
        SCOPED_TRACE(name);
        const auto other = OfficeInspector::inspect(dir / name, OfficeFormat::docx);
        EXPECT_EQ(other.fingerprint, reference.fingerprint);
        EXPECT_EQ(other.hashes, reference.hashes);
        EXPECT_EQ(other.media, reference.media);
    }
    EXPECT_NE(fs::file_size(dir / "zip-0.docx"), fs::file_size(dir / "zip-9.docx"));
    EXPECT_EQ(OfficeInspector::inspect(dir / "zip-0.docx", OfficeFormat::docx).bytes,
              static_cast<std::int64_t>(fs::file_size(dir / "zip-0.docx")));
    const auto described = OfficeInspector::inspect(package, OfficeFormat::docx);
    EXPECT_TRUE(described.package);
    std::int64_t sum = 0;
    for (const auto& entry : fs::recursive_directory_iterator(package))
        if (entry.is_regular_file()) sum += static_cast<std::int64_t>(entry.file_size());
    EXPECT_EQ(described.bytes, sum) << "a package's size is its members' sum";
}

TEST(OfficeInspector, OpenXMLRefusals) {
    TempDir dir;
    const auto signatureType = "application/vnd.openxmlformats-package.Digital-Signature-XMLSignature+xml";
    const std::vector<std::tuple<const char*, Members, OfficeFormat, std::optional<Refusal>>> rows{
        {"sig.docx", word({{"_XMLSignatures/sig1.xml", bytesOf("<s/>")}}), OfficeFormat::docx,
         Refusal::signedDocument},
        {"sig-type.docx", word({{"sig/origin.sigs", bytesOf("")}}, {{"/sig/origin.sigs", signatureType}}),
         OfficeFormat::docx, Refusal::signedDocument},
        {"both.docx", word({{"_xmlsignatures/a.xml", bytesOf("<s/>")}, {"x.iwph", bytesOf("")}}),
         OfficeFormat::docx, Refusal::signedDocument},
        {"slides.pptx", office_test::openXML(office_test::kSlidesMain, "ppt/presentation.xml"),
         OfficeFormat::docx, Refusal::unsupported},
        {"macros.docx", office_test::openXML("application/vnd.ms-word.document.macroEnabled.main+xml"),
         OfficeFormat::docx, Refusal::unsupported},
        {"plain.docx", word(), OfficeFormat::docx, std::nullopt},
    };
    office_test::ZipWriter zips;
    for (const auto& [name, members, format, refusal] : rows) zips.add(dir / name, members);
    zips.write();
    for (const auto& [name, members, format, refusal] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusalOf(dir / name, format), refusal);
    }
}

TEST(OfficeInspector, AnIllFormedPartRefusesTheWholeDocument) {
    TempDir dir;
    office_test::ZipWriter zips;
    zips.add(dir / "custom.docx", word({{"customXml/item1.xml", bytesOf("<item><open></item>")}}));
    zips.add(dir / "rels.docx", word({{"word/_rels/document.xml.rels", bytesOf("<!DOCTYPE r><r/>")}}));
    zips.add(dir / "binary.docx", word({{"word/media/x.bin", bytesOf("<not xml")}}));
    // The members are worked on together, but the first failure in member order is the one seen.
    zips.add(dir / "two.docx", word({{"z.xml", bytesOf("<z>")}, {"a.xml", bytesOf("<!DOCTYPE a><a/>")}}));
    zips.write();
    EXPECT_EQ(failureOf([&] { OfficeInspector::inspect(dir / "two.docx", OfficeFormat::docx); }),
              DocumentZIP::Failure::Case::malformed);
    EXPECT_EQ(failureOf([&] { OfficeInspector::inspect(dir / "custom.docx", OfficeFormat::docx); }),
              DocumentZIP::Failure::Case::malformed);
    EXPECT_EQ(failureOf([&] { OfficeInspector::inspect(dir / "rels.docx", OfficeFormat::docx); }),
              DocumentZIP::Failure::Case::unsupported);
    EXPECT_NO_THROW(OfficeInspector::inspect(dir / "binary.docx", OfficeFormat::docx));
}

// A large part that passed once is known by its digest; its twin that differs in one byte of its
// closing tag is refused however often the two are inspected.
TEST(OfficeInspector, ALargePartThatPassedVouchesOnlyForItsOwnBytes) {
    TempDir dir;
    std::string good = "<sheet>";
    while (good.size() < (1 << 20) + 100) good += "<row><c>1</c></row>";
    good += "</sheet>";
    std::string bad = good;
    bad[bad.size() - 2] = 'x';
    office_test::ZipWriter zips;
    zips.add(dir / "good.docx", word({{"xl/big.xml", bytesOf(good)}}));
    zips.add(dir / "bad.docx", word({{"xl/big.xml", bytesOf(bad)}}));
    zips.write();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_NO_THROW(OfficeInspector::inspect(dir / "good.docx", OfficeFormat::docx));
        // The bad part inflated before is not known to pass, so it is inflated and checked again.
        const auto inflated = OfficeInspector::largeMembersInflated();
        EXPECT_EQ(failureOf([&] { OfficeInspector::inspect(dir / "bad.docx", OfficeFormat::docx); }),
                  DocumentZIP::Failure::Case::malformed);
        EXPECT_EQ(OfficeInspector::largeMembersInflated() - inflated, 1u);
    }
}

// The large members of a document inspected again are known by their stored bytes and not
// inflated again; small and stored members are read each time.
TEST(OfficeInspector, ALargeMemberIsInflatedOnceForItsStoredBytes) {
    TempDir dir;
    const auto sheet = "<sheet>" + std::string(3 << 20, 'r') + "</sheet>";
    const auto blob = archive_test::wordBytes(2 << 20, 8);
    const Members members = word({{"xl/sheet.xml", bytesOf(sheet)}, {"word/blob.bin", blob}});
    office_test::ZipWriter zips;
    zips.add(dir / "deflated.docx", members);
    zips.add(dir / "stored.docx", members, false);
    zips.write();
    const auto before = OfficeInspector::largeMembersInflated();
    const auto first = OfficeInspector::inspect(dir / "deflated.docx", OfficeFormat::docx);
    EXPECT_EQ(OfficeInspector::largeMembersInflated() - before, 2u);
    const auto second = OfficeInspector::inspect(dir / "deflated.docx", OfficeFormat::docx);
    EXPECT_EQ(OfficeInspector::largeMembersInflated() - before, 2u);
    EXPECT_EQ(second.hashes, first.hashes);
    EXPECT_EQ(second.fingerprint, first.fingerprint);
    EXPECT_EQ(second.bytes, first.bytes);
    EXPECT_EQ(first.hashes.at("word/blob.bin"), platform::crypto::Sha256::of(blob));
    EXPECT_EQ(first.hashes.at("xl/sheet.xml"), platform::crypto::Sha256::of(bytesOf(sheet)));
    const auto stored = OfficeInspector::inspect(dir / "stored.docx", OfficeFormat::docx);
    EXPECT_EQ(stored.hashes, first.hashes);
    EXPECT_EQ(OfficeInspector::largeMembersInflated() - before, 2u);
}

// Stored bytes other than those inflated before give their own digest or a failure, never the
// remembered digest: other content of the same size, the same content with one compressed byte
// changed, other content declaring the first's CRC-32.
TEST(OfficeInspector, ChangedStoredBytesAreInflatedAgain) {
    TempDir dir;
    const auto original = archive_test::wordBytes(2 << 20, 11);
    const auto other = archive_test::wordBytes(original.size(), 12);
    office_test::ZipWriter zips;
    zips.add(dir / "original.docx", word({{"word/blob.bin", original}}));
    zips.add(dir / "other.docx", word({{"word/blob.bin", other}}));
    zips.add(dir / "forged.docx", word({{"word/blob.bin", other}}));
    zips.write();
    const auto remembered = OfficeInspector::inspect(dir / "original.docx", OfficeFormat::docx);
    EXPECT_EQ(remembered.hashes.at("word/blob.bin"), platform::crypto::Sha256::of(original));

    // One byte in the middle of the compressed data, the file's size and declared CRC-32 unchanged.
    const auto corrupted = dir / "corrupted.docx";
    fs::copy_file(dir / "original.docx", corrupted);
    {
        const auto zip = DocumentZIP::open(corrupted);
        const auto& entry = office_test::entryNamed(zip, "word/blob.bin");
        auto bytes = testing_support::readFile(corrupted);
        bytes[entry.compressed.lowerBound + entry.compressed.count() / 2] ^= 0x10;
        testing_support::writeFile(corrupted, bytes);
    }
    // The local and the central record declare the original's CRC-32.
    {
        auto bytes = testing_support::readFile(dir / "forged.docx");
        const auto crcBytes = [](std::uint32_t crc) {
            Bytes le;
            appendLittleEndian(crc, 4, le);
            return le;
        };
        const auto from = crcBytes(archive_test::crcOf(other));
        const auto to = crcBytes(archive_test::crcOf(original));
        int replaced = 0;
        for (auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end()); at != bytes.end();
             at = std::search(at + 4, bytes.end(), from.begin(), from.end())) {
            std::copy(to.begin(), to.end(), at);
            ++replaced;
        }
        ASSERT_EQ(replaced, 2);
        testing_support::writeFile(dir / "forged.docx", bytes);
    }

    EXPECT_EQ(OfficeInspector::inspect(dir / "other.docx", OfficeFormat::docx).hashes.at("word/blob.bin"),
              platform::crypto::Sha256::of(other));
    EXPECT_EQ(failureOf([&] { OfficeInspector::inspect(dir / "forged.docx", OfficeFormat::docx); }),
              DocumentZIP::Failure::Case::checksum);
    EXPECT_NE(failureOf([&] { OfficeInspector::inspect(corrupted, OfficeFormat::docx); }), std::nullopt);
    EXPECT_EQ(OfficeInspector::inspect(dir / "original.docx", OfficeFormat::docx).hashes,
              remembered.hashes);
}

TEST(OfficeInspector, StopsWhenCancelled) {
    TempDir dir;
    office_test::writeZip(dir / "letter.docx", word());
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(OfficeInspector::inspect(dir / "letter.docx", OfficeFormat::docx), platform::Cancelled);
}

// Whatever makes the recheck fail, it says the source changed: a fingerprint never taken, members
// changed, the document deleted or made unreadable meanwhile. A stop is still a stop.
TEST(OfficeInspector, TheRecheckSaysTheSourceChangedWhateverTheCause) {
    TempDir dir;
    const auto file = dir / "letter.docx";
    office_test::writeZip(file, word());
    const std::string taken = OfficeInspector::inspect(file, OfficeFormat::docx).fingerprint;
    EXPECT_NO_THROW(OfficeInspector::verifyUnchanged(file, OfficeFormat::docx, taken));
    const std::vector<std::pair<std::string, std::function<std::optional<std::string>()>>> cases{
        {"no fingerprint", [&]() -> std::optional<std::string> { return std::nullopt; }},
        {"members changed",
         [&]() -> std::optional<std::string> {
             Members changed = word();
             changed.push_back({"word/extra.xml", bytesOf("<x/>")});
             office_test::writeZip(file, changed);
             return taken;
         }},
        {"deleted",
         [&]() -> std::optional<std::string> {
             fs::remove(file);
             return taken;
         }},
        {"unreadable",
         [&]() -> std::optional<std::string> {
             testing_support::writeFile(file, "no longer a ZIP archive");
             return taken;
         }},
    };
    for (const auto& [name, prepare] : cases) {
        office_test::writeZip(file, word());
        const auto fingerprint = prepare();
        try {
            OfficeInspector::verifyUnchanged(file, OfficeFormat::docx, fingerprint);
            ADD_FAILURE() << name << " passed";
        } catch (const CompressionError& error) {
            EXPECT_EQ(error, CompressionError::resultDocumentChanged(
                                 file, "The source changed while it was being compressed"))
                << name;
        } catch (...) {
            ADD_FAILURE() << name << " threw another error";
        }
    }
    office_test::writeZip(file, word());
    std::stop_source stop;
    stop.request_stop();
    platform::StopTokenScope scope(stop.get_token());
    EXPECT_THROW(OfficeInspector::verifyUnchanged(file, OfficeFormat::docx, taken), platform::Cancelled);
}

Members iWorkWith(std::uint64_t type, const std::string& properties, bool binary, Members more = {}) {
    return office_test::iWork(type, std::move(more), office_test::plist(properties, binary));
}

TEST(OfficeInspector, IWorkDocuments) {
    TempDir dir;
    const std::string flag = "hasExternalReferenceOrMissingOrUnmaterializedRemoteData";
    struct Row {
        const char* name;
        Members members;
        OfficeFormat format;
        std::optional<Refusal> refusal;
        bool package = false;
    };
    const Members media{{"Data/x.png", bytesOf("x")}, {"data/y.png", bytesOf("y")}};
    office_test::preparePlists({{"{'" + flag + "': True}", true},
                                {"{'" + flag + "': True}", false},
                                {"{'" + flag + "': False}", true},
                                {"{'" + flag + "': False}", false},
                                {"{'" + flag + "': 'true'}", true},
                                {"['a']", true},
                                {"{}", true},
                                {"{'revision': 'x'}", true}});
    const std::vector<Row> rows{
        {"flag-true.numbers", iWorkWith(1, "{'" + flag + "': True}", true), OfficeFormat::numbers,
         Refusal::unsupported},
        {"flag-true-xml.numbers", iWorkWith(1, "{'" + flag + "': True}", false), OfficeFormat::numbers,
         Refusal::unsupported, true},
        {"flag-false.numbers", iWorkWith(1, "{'" + flag + "': False}", true, media), OfficeFormat::numbers,
         std::nullopt},
        {"flag-false-xml.numbers", iWorkWith(1, "{'" + flag + "': False}", false), OfficeFormat::numbers,
         std::nullopt, true},
        {"flag-text.numbers", iWorkWith(1, "{'" + flag + "': 'true'}", true), OfficeFormat::numbers,
         std::nullopt},
        {"array.pages", iWorkWith(10000, "['a']", true), OfficeFormat::pages, Refusal::unsupported},
        {"collaboration.key", iWorkWith(1, "{}", true, {{"Index/ActivityStream.iwa", bytesOf("")}}),
         OfficeFormat::keynote, Refusal::unsupported},
        {"operations.key", iWorkWith(1, "{}", true, {{"Index/OperationStorage.iwa", bytesOf("")}}),
         OfficeFormat::keynote, Refusal::unsupported, true},
        {"protected.pages", iWorkWith(10000, "{}", true, {{"Index/Document.IWPH", bytesOf("")}}),
         OfficeFormat::pages, Refusal::protectedDocument, true},
        {"protected2.pages", iWorkWith(10000, "{}", true, {{"x.iwpv2", bytesOf("")}}), OfficeFormat::pages,
         Refusal::protectedDocument},
        {"as-keynote.pages", iWorkWith(10000, "{}", true), OfficeFormat::keynote, Refusal::unsupported},
    };
    office_test::writeDocuments(dir.path(), rows);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(refusalOf(dir / row.name, row.format), row.refusal);
    }
    const auto d = OfficeInspector::inspect(dir / "flag-false.numbers", OfficeFormat::numbers);
    EXPECT_EQ(d.media, (std::set<std::string, MemberNameOrder>{"Data/x.png"}))
        << "the media folder is case-sensitive";

    auto broken = office_test::iWork(10000);
    broken.front().second = bytesOf("bplist00 broken");
    office_test::writePackage(dir / "broken.pages", broken);
    EXPECT_THROW(OfficeInspector::inspect(dir / "broken.pages", OfficeFormat::pages),
                 platform::plist::PlistError)
        << "the reader's own error";
}

// ---- validate and rewriteIWorkIndex

// How validate ends: passes, or a refusal.
enum class Verdict { passes, changed, unsupported, invalidMedia };

class OfficeValidation : public ::testing::Test {
protected:
    TempDir dir;
    int comparisons = 0;
    // Accepts every picture and counts how often it is asked.
    OfficeInspector::MediaComparer counting = [this](std::span<const std::uint8_t>,
                                                     std::span<const std::uint8_t>) { ++comparisons; };

    Verdict verdict(const OfficeDescriptor& original, const fs::path& candidate,
                    const OfficeInspector::MediaComparer& compare) {
        try {
            OfficeInspector::validate(original, candidate, CompressionLevel::optimal, compare);
            return Verdict::passes;
        } catch (const OfficeInspector::Failure& failure) {
            switch (failure.kind()) {
                case Refusal::changed:
                    return Verdict::changed;
                case Refusal::unsupported:
                    return Verdict::unsupported;
                case Refusal::invalidMedia:
                    return Verdict::invalidMedia;
                default:
                    ADD_FAILURE() << failure.what();
                    return Verdict::changed;
            }
        }
    }
    Verdict verdict(const fs::path& original, OfficeFormat format, const fs::path& candidate) {
        return verdict(OfficeInspector::inspect(original, format), candidate, counting);
    }
};

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
    const char* names[] = {"passes", "changed", "unsupported", "invalidMedia"};
    return out << names[static_cast<int>(verdict)];
}

const Bytes kPicture =
    testing_support::pngFile({testing_support::pngHeader(1, 1, 8, 2),
                              testing_support::pngChunk("IDAT", testing_support::pngImageData({1, 2, 3}, 3)),
                              testing_support::pngChunk("IEND", {})});

Members wordWithPictures(Bytes first = kPicture, Bytes text = bytesOf("<document/>")) {
    auto members = word({{"word/media/image1.png", std::move(first)}, {"word/media/image2.png", kPicture}});
    members[2].second = std::move(text);
    return members;
}

TEST_F(OfficeValidation, AnOpenXMLCandidateMayDifferOnlyInItsPictures) {
    office_test::ZipWriter zips;
    const auto original = dir / "letter.docx";
    zips.add(original, wordWithPictures());
    auto reordered = wordWithPictures();
    std::reverse(reordered.begin(), reordered.end());
    zips.add(dir / "same.docx", reordered, false, "another comment");
    auto missing = wordWithPictures();
    missing.pop_back();
    zips.add(dir / "missing.docx", missing);
    auto extra = wordWithPictures();
    extra.push_back({"word/extra.xml", bytesOf("<extra/>")});
    zips.add(dir / "extra.docx", extra);
    zips.add(dir / "text.docx", wordWithPictures(kPicture, bytesOf("<document>changed</document>")));
    zips.add(dir / "picture.docx", wordWithPictures(bytesOf("a smaller picture")));
    zips.write();

    const struct {
        const char* candidate;
        Verdict verdict;
        int comparisons;
    } cases[] = {
        {"same.docx", Verdict::passes, 0},      // comment, order and method aside, identical
        {"missing.docx", Verdict::changed, 0},  //
        {"extra.docx", Verdict::changed, 0},    //
        {"text.docx", Verdict::changed, 0},     // the main part
        {"picture.docx", Verdict::passes, 1},   // only the changed picture is compared
    };
    for (const auto& c : cases) {
        comparisons = 0;
        EXPECT_EQ(verdict(original, OfficeFormat::docx, dir / c.candidate), c.verdict) << c.candidate;
        EXPECT_EQ(comparisons, c.comparisons) << c.candidate;
    }

    // A picture that no longer decodes fails the real comparison.
    office_test::writeZip(dir / "broken.docx", wordWithPictures(bytesOf("not a picture")));
    EXPECT_EQ(verdict(OfficeInspector::inspect(original, OfficeFormat::docx), dir / "broken.docx",
                      &OfficeMedia::compareMedia),
              Verdict::invalidMedia);
}

TEST_F(OfficeValidation, AnOriginalChangedSinceItsInspectionFailsBeforeTheCandidateIsRead) {
    const auto original = dir / "letter.docx";
    office_test::writeZip(original, wordWithPictures());
    const auto described = OfficeInspector::inspect(original, OfficeFormat::docx);
    office_test::writeZip(original, wordWithPictures(kPicture, bytesOf("<document>edited</document>")));
    EXPECT_EQ(verdict(described, dir / "no such candidate.docx", counting), Verdict::changed);
}

// A photo and its smaller stand-in, the metadata archive that lists the photo, and that archive
// rewritten for the stand-in.
struct PhotoRewrite {
    Bytes before, after, metadata, rewritten;
};
const PhotoRewrite& photoRewrite() {
    static const PhotoRewrite made = [] {
        PhotoRewrite r{bytesOf("the photo as it was"), bytesOf("smaller photo"), {}, {}};
        r.metadata = office_test::metadataArchive({{"photo.png", r.before}});
        r.rewritten = IWorkArchive::encode(r.metadata,
                                           {{"Data/photo.png", IWorkArchive::sha1Digest(r.before, r.after)}})
                          .bytes;
        return r;
    }();
    return made;
}

// An iWork document whose metadata lists photo.png, with an unlisted picture beside it.
Members pagesMembers(const Bytes& photo, const Bytes& metadata, const Bytes& unlisted = bytesOf("unlisted")) {
    return office_test::iWork(
        10000,
        {{"Index/Metadata.iwa", metadata}, {"Data/photo.png", photo}, {"Data/unlisted.png", unlisted}});
}

TEST_F(OfficeValidation, IWorkPicturesMustBeFollowedByTheirDataReferences) {
    const auto& [before, after, metadata, rewritten] = photoRewrite();
    ASSERT_NE(rewritten, metadata);

    office_test::ZipWriter zips;
    const auto original = dir / "Report.pages";
    zips.add(original, pagesMembers(before, metadata));
    zips.add(dir / "rewritten.pages", pagesMembers(after, rewritten));
    zips.add(dir / "stale.pages", pagesMembers(after, metadata));
    zips.add(dir / "unreferenced.pages", pagesMembers(before, metadata, bytesOf("other")));
    zips.write();
    EXPECT_EQ(verdict(original, OfficeFormat::pages, dir / "rewritten.pages"), Verdict::passes);
    EXPECT_EQ(verdict(original, OfficeFormat::pages, dir / "stale.pages"), Verdict::changed);
    EXPECT_EQ(verdict(original, OfficeFormat::pages, dir / "unreferenced.pages"), Verdict::unsupported);
}

TEST_F(OfficeValidation, AKeynoteIndexArchiveMustBeExactlyTheRewrittenOne) {
    const auto& [before, after, metadata, rewritten] = photoRewrite();
    office_test::ZipWriter zips;
    zips.add(dir / "inner.zip",
             {{"Index/Document.iwa", office_test::documentArchive(1)}, {"Index/Metadata.iwa", metadata}});
    // The same members, stored rather than deflated.
    zips.add(dir / "rezipped.zip",
             {{"Index/Document.iwa", office_test::documentArchive(1)}, {"Index/Metadata.iwa", rewritten}},
             false);
    zips.write();
    // The inner archive as the archive writer gives it back with only the metadata replaced.
    testing_support::writeFile(dir / "metadata", rewritten);
    DocumentZIPWriter::write(DocumentZIP::open(dir / "inner.zip"), dir / "exact.zip",
                             {{"Index/Metadata.iwa", dir / "metadata"}}, false, false, {});

    const auto keynote = [&](const char* name, const Bytes& photo, const fs::path& index) {
        auto members = office_test::iWork(1, {{"Data/photo.png", photo}});
        members.erase(members.begin() + 2);  // the document archive lives in Index.zip
        members.push_back({"Index.zip", testing_support::readFile(index)});
        office_test::writePackage(dir / name, members);
        return dir / name;
    };
    const auto original = keynote("Talk.key", before, dir / "inner.zip");
    fs::create_directory(dir / "tmp");
    testing_support::ScopedEnvVar tmp("TMPDIR", (dir / "tmp").string());
    EXPECT_EQ(verdict(original, OfficeFormat::keynote, keynote("exact.key", after, dir / "exact.zip")),
              Verdict::passes);
    EXPECT_EQ(verdict(original, OfficeFormat::keynote, keynote("rezipped.key", after, dir / "rezipped.zip")),
              Verdict::changed);
    EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the rewrite's temporary folder is gone";
}

}  // namespace
}  // namespace zorvane
