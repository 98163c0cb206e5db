// Office and iWork documents through the production wiring: compression through the service as the
// application builds it, and the fingerprint of a package version from the production checks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/documents/office_media_test_tools.h"
#include "engine/documents/office_validation.h"
#include "engine/documents/pdf_compressor.h"
#include "engine/files/file_version.h"
#include "engine/formats/documents/iwork_archive.h"
#include "engine/formats/documents/office_test_tools.h"
#include "engine/images/webp/webp_codec.h"
#include "engine/service/compression_service_test_support.h"
#include "engine/service/file_replacer_factory.h"
#include "engine/service/standard_compression_service.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using office_test::bytesOf;
using Bytes = std::vector<std::uint8_t>;
using Result = CompressionOutcome::Result;

CompressionService::ProgressCallback noProgress() {
    return [](const fs::path&, const FileCompressionProgress&) {};
}
CompressionService::OutcomeCallback noOutcome() {
    return [](const CompressionOutcome&) {};
}

// The service as the application builds it, except that its pictures go to these codecs.
std::unique_ptr<CompressionService> serviceWith(const CodecRegistry& registry, bool commits = true) {
    auto neighbours = CompressionService::Neighbours::production();
    neighbours.compressOfficeDocument = nullptr;  // the service's own registry
    return std::make_unique<CompressionService>(registry, std::make_shared<PDFCompressor>(), nullptr,
                                                makeFileReplacer(nullptr, nullptr, commits), neighbours);
}

// What a program prints, as text.
std::string printed(const std::vector<std::string>& argv, const fs::path& scratch) {
    const Bytes out = archive_test::outputOf(argv, scratch);
    return {out.begin(), out.end()};
}

std::string attribute(const fs::path& url, const char* name) {
    char value[256];
    const ssize_t n = ::lgetxattr(url.c_str(), name, value, sizeof value);
    return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
}

timespec modified(const fs::path& url) {
    struct stat status {};
    EXPECT_EQ(::lstat(url.c_str(), &status), 0) << url;
    return status.st_mtim;
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A photo-like picture: gradients under grain, RGBA and opaque.
Bytes texture(int width, int height) {
    Bytes pixels;
    std::uint32_t seed = 12345;
    const auto grain = [&] {
        seed = seed * 1664525 + 1013904223;
        return static_cast<int>(seed >> 28);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels.insert(pixels.end(),
                          {std::uint8_t(x * 200 / width + grain()), std::uint8_t(y * 200 / height + grain()),
                           std::uint8_t(120 + grain()), 255});
    return pixels;
}

class OfficeCompression : public service_testing::ServiceTestBase {
protected:
    // Where the outside tools' output goes.
    testing_support::TempDir tools;
    std::shared_ptr<office_media_test::CodecLog> log = std::make_shared<office_media_test::CodecLog>();
    // PNG and JPEG pictures go to the table's codecs, WebP pictures to the real one.
    CodecRegistry registry = [this] {
        std::vector<std::shared_ptr<const ImageCodec>> codecs;
        for (const auto format : {ImageFormat::png, ImageFormat::jpeg})
            codecs.push_back(office_media_test::tableRegistry(log).codec(format));
        codecs.push_back(CodecRegistry::standard().codec(ImageFormat::webp));
        return CodecRegistry(codecs);
    }();
    std::unique_ptr<CompressionService> service = serviceWith(registry);

    CompressionOutcome compress(const fs::path& url, CompressionLevel level) {
        return service
            ->compressWithProgress({url}, level, CompressionEffort::standard, false, recorder.progress(),
                                   recorder.outcome())
            .at(0);
    }
    static std::string describe(const CompressionOutcome& outcome) {
        return std::string(outcome.result.caseName()) + " " +
               (outcome.result.error() ? outcome.result.error()->what() : "") + " " +
               (outcome.result.reason() ? std::string(outcome.result.reason()->caseName()) : "");
    }
};

TEST_F(OfficeCompression, ADocxWithPicturesIsCompressedInPlaceOnceAtEachLevel) {
    const auto& p = office_media_test::pictures();
    const Bytes webp = WebPCodec::encodeSimple(256, 192, texture(256, 192), {100, true});
    const office_test::Members members = office_test::openXML(
        office_test::kWordMain, "word/document.xml",
        {{"word/media/image1.png", p.largePNG},
         {"word/media/image2.jpg", p.largeJPEG},
         {"word/media/image3.webp", webp},
         {"docProps/app.xml", bytesOf("<Properties/>")}},
        R"(<Default Extension="jpg" ContentType="image/jpeg"/><Default Extension="webp" ContentType="image/webp"/>)");
    const auto url = dir / "letter.docx";
    office_test::writeZip(url, members);
    const auto listed = printed({"unzip", "-Z1", url.string()}, tools.path());

    const auto outcome = compress(url, CompressionLevel::optimal);
    ASSERT_EQ(outcome.result.kind(), Result::Case::compressed) << describe(outcome);
    EXPECT_FALSE(outcome.pixelsUntouched);
    ASSERT_TRUE(outcome.revert.has_value());
    EXPECT_EQ(outcome.revert->trashedURL.parent_path(), home.dataHome() / "Trash" / "files");

    // The same members; every one but the pictures byte for byte as it was.
    EXPECT_EQ(printed({"unzip", "-Z1", url.string()}, tools.path()), listed);
    for (const auto& [name, bytes] : members) {
        // unzip takes the name as a pattern: "[[]" is a literal "[".
        std::string pattern;
        for (const char c : name) pattern += c == '[' ? std::string("[[]") : std::string(1, c);
        const Bytes now = archive_test::outputOf({"unzip", "-p", url.string(), pattern}, tools.path());
        if (name == "word/media/image1.png") {
            EXPECT_EQ(now, p.smallPNG);
        } else if (name == "word/media/image2.jpg") {
            EXPECT_EQ(now, p.smallJPEG);
        } else if (name == "word/media/image3.webp") {
            EXPECT_LT(now.size(), webp.size()) << "recompressed by the WebP codec";
        } else {
            EXPECT_EQ(now, bytes) << name;
        }
    }

    // Marked at optimal for this very content, in the archive comment and the attribute.
    const std::string mark = "optimal:" + OfficeInspector::inspect(url, OfficeFormat::docx).fingerprint;
    const Bytes document = testing_support::readFile(url);
    const std::string record = "\nBrimvalerOffice1:" + mark;
    EXPECT_EQ(std::string(document.end() - static_cast<std::ptrdiff_t>(record.size()), document.end()),
              record);
    EXPECT_EQ(attribute(url, "user.com.brimvaler.officeOptimization"), mark);

    // Done at optimal: left alone at optimal, done again at hard (the new pictures get jobs).
    const auto size = static_cast<std::int64_t>(fs::file_size(url));
    EXPECT_EQ(compress(url, CompressionLevel::optimal).result,
              Result::unchanged(size, CodecDeclineReason::alreadyProcessed()));
    const auto before = log->snapshot().size();
    const auto again = compress(url, CompressionLevel::hard);
    EXPECT_NE(again.result, Result::unchanged(size, CodecDeclineReason::alreadyProcessed()))
        << describe(again);
    EXPECT_EQ(log->snapshot().size(), before + 2);
}

// The message of a one-object metadata archive (after its length-prefixed header).
Bytes metadataMessage(const Bytes& iwa) {
    const Bytes stream = IWorkArchive::decompress(iwa);
    std::size_t cursor = 0;
    const auto header = IWorkArchive::readVarint(stream, cursor);
    return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cursor + header), stream.end());
}

TEST_F(OfficeCompression, APagesPackageFollowsItsPictureInTheMetadataAndKeepsMemberDatesAndAttributes) {
    const auto& p = office_media_test::pictures();
    const auto package = dir / "Report.pages";
    office_test::writePackage(
        package, office_test::iWork(10000, {{"Data/photo.png", p.largePNG},
                                            {"Index/Metadata.iwa",
                                             office_test::metadataArchive({{"photo.png", p.largePNG}})}}));
    const auto photo = package / "Data/photo.png";
    ASSERT_EQ(::lsetxattr(photo.c_str(), "user.note", "kept", 4, 0), 0);
    const timespec past[2] = {{1'600'000'000, 0}, {1'600'000'000, 123'000'000}};
    for (const auto& item : {photo, package / "Data"})
        ASSERT_EQ(::utimensat(AT_FDCWD, item.c_str(), past, 0), 0);
    const auto photoDate = modified(photo);
    const auto folderDate = modified(package / "Data");

    const auto outcome = compress(package, CompressionLevel::optimal);
    ASSERT_EQ(outcome.result.kind(), Result::Case::compressed) << describe(outcome);
    EXPECT_EQ(testing_support::readFile(photo), p.smallPNG);
    EXPECT_EQ(attribute(photo, "user.note"), "kept");
    EXPECT_TRUE(modified(photo) == photoDate);
    EXPECT_TRUE(modified(package / "Data") == folderDate);

    // An independent reader sees the new picture's digest and size in the metadata.
    const auto decoded = [&](const Bytes& message) {
        testing_support::writeFile(tools / "message", message);
        return printed({"sh", "-c", "protoc --decode_raw < \"$1\"", "sh", (tools / "message").string()},
                       tools.path());
    };
    const auto now = decoded(metadataMessage(testing_support::readFile(package / "Index/Metadata.iwa")));
    EXPECT_EQ(now, decoded(metadataMessage(office_test::metadataArchive({{"photo.png", p.smallPNG}}))));
    EXPECT_NE(now.find("18: " + std::to_string(p.smallPNG.size())), std::string::npos) << now;
}

TEST(OfficeDocuments, RefusedDocumentsEndUnchangedWithTheirReasons) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const std::string flag = "hasExternalReferenceOrMissingOrUnmaterializedRemoteData";
    office_test::ZipWriter zips;
    zips.add(dir / "signed.docx",
             office_test::openXML(office_test::kWordMain, "word/document.xml",
                                  {{"_xmlsignatures/sig1.xml", bytesOf("<Signature/>")}}));
    zips.add(dir / "locked.pages", office_test::iWork(10000, {{"Index/Document.iwph", bytesOf("")}}));
    zips.add(dir / "linked.numbers", office_test::iWork(1, {}, office_test::plist("{'" + flag + "': True}")));
    zips.add(dir / "notes.docx", {{"a.jpg", bytesOf("not a document")}});
    zips.write();

    auto service = makeStandardCompressionService(true);
    const std::vector<fs::path> urls{dir / "signed.docx", dir / "locked.pages", dir / "linked.numbers",
                                     dir / "notes.docx"};
    const auto outcomes = service->compressWithProgress(
        urls, CompressionLevel::optimal, CompressionEffort::standard, false, noProgress(), noOutcome());
    ASSERT_EQ(outcomes.size(), 4u);
    using Result = CompressionOutcome::Result;
    const auto size = [&](std::size_t i) { return static_cast<std::int64_t>(fs::file_size(urls[i])); };
    EXPECT_EQ(outcomes[0].result, Result::unchanged(size(0), CodecDeclineReason::signedDocument()));
    EXPECT_EQ(outcomes[1].result, Result::unchanged(size(1), CodecDeclineReason::protectedDocument()));
    EXPECT_EQ(outcomes[2].result, Result::unchanged(size(2), CodecDeclineReason::unsupportedDocument()));
    EXPECT_EQ(outcomes[3].result, Result::unsupported(std::nullopt));
}

// Archives the ZIP reader refuses for a feature are unsupported files of that kind, not damaged
// ones; a dropped package in which no document is recognised gets its outcome too.
TEST(OfficeDocuments, RefusedArchivesAreUnsupportedAndSayWhich) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    using archive_test::Archive;
    using archive_test::Member;
    const auto with = [](Member m, const std::function<void(Member&)>& change) {
        change(m);
        return m;
    };
    Archive zip64({archive_test::stored("word/document.xml", "<w/>")});
    zip64.members[0].extra = {1, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::pair<std::string, Bytes>> archives{
        {"zip64.docx", zip64.build()},
        {"encrypted.docx",
         Archive({with(archive_test::stored("word/document.xml", "<w/>"), [](Member& m) { m.flags = 1; })})
             .build()},
        {"linked.docx", Archive({with(archive_test::stored("word/document.xml", "/etc/passwd"),
                                      [](Member& m) { m.external = 0xA1FF0000; })})
                            .build()},
    };
    std::vector<fs::path> urls;
    for (const auto& [name, bytes] : archives) {
        testing_support::writeFile(dir / name, bytes);
        urls.push_back(dir / name);
    }
    office_test::writePackage(dir / "Unreadable.pages", {{"photo.png", bytesOf("not a document")}});
    urls.push_back(dir / "Unreadable.pages");

    auto service = makeStandardCompressionService(true);
    const auto outcomes = service->compressWithProgress(
        urls, CompressionLevel::optimal, CompressionEffort::standard, false, noProgress(), noOutcome());
    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_EQ(outcomes[0].result, Result::unsupported("ZIP64"));
    EXPECT_EQ(outcomes[1].result, Result::unsupported("encrypted ZIP"));
    EXPECT_EQ(outcomes[2].result, Result::unsupported("ZIP with symbolic links"));
    EXPECT_EQ(outcomes[3].url, dir / "Unreadable.pages");
    EXPECT_EQ(outcomes[3].result, Result::unsupported(std::nullopt));
}

TEST(OfficeDocuments, TwoDocumentsInTwoBatchesNeverOverlap) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    const auto& p = office_media_test::pictures();
    const auto letter = [](office_test::Members media) {
        return office_test::openXML(office_test::kWordMain, "word/document.xml", std::move(media),
                                    R"(<Default Extension="jpg" ContentType="image/jpeg"/>)");
    };
    office_test::ZipWriter zips;
    zips.add(dir / "first.docx", letter({{"word/media/a.png", p.largePNG}}));
    zips.add(dir / "second.docx",
             letter({{"word/media/b.jpg", p.largeJPEG}, {"word/media/c.jpg", p.largeJPEG}}));
    zips.write();

    // Each encode leaves time for the other document's work to slip in, were it let through.
    std::mutex mutex;
    std::vector<std::string> documents;
    const auto note = [&](const Bytes& input) {
        std::lock_guard lock(mutex);
        documents.push_back(input == p.largePNG ? "first" : "second");
    };
    const auto log = std::make_shared<office_media_test::CodecLog>();
    const auto service =
        serviceWith(office_media_test::tableRegistry(log,
                                                     [&](const Bytes& input) {
                                                         note(input);
                                                         platform::sleepFor(std::chrono::milliseconds(100));
                                                         note(input);
                                                     }),
                    false);
    const auto batch = [&](const fs::path& url) {
        return platform::Task::unstructured([&, url] {
            const auto outcomes =
                service->compressWithProgress({url}, CompressionLevel::optimal, CompressionEffort::standard,
                                              false, noProgress(), noOutcome());
            EXPECT_NE(outcomes.at(0).result.kind(), CompressionOutcome::Result::Case::failed);
        });
    };
    auto one = batch(dir / "first.docx");
    auto two = batch(dir / "second.docx");
    one.wait();
    two.wait();
    ASSERT_EQ(documents.size(), 6u);
    // One document's work, then the other's: the label changes once.
    const auto changes = std::inner_product(documents.begin() + 1, documents.end(), documents.begin(), 0,
                                            std::plus<>(), std::not_equal_to<>());
    EXPECT_EQ(changes, 1) << testing::PrintToString(documents);
}

TEST(OfficeDocuments, AVersionOfAPackageSeesAChangedMember) {
    testing_support::TempDir dir;
    const auto package = dir / "Report.pages";
    office_test::writePackage(package, office_test::iWork(10000, {{"Data/photo.jpg", bytesOf("photo")}}));
    const auto checks = productionReplacementChecks();
    const PackageFingerprint fingerprint = [&](const fs::path& url, OfficeFormat format) {
        return checks.inspectOffice(url, format).fingerprint;
    };
    const auto version = FileVersion::capture(package, fingerprint);
    EXPECT_EQ(version.digest, checks.inspectOffice(package, OfficeFormat::pages).fingerprint);
    EXPECT_NO_THROW(FileVersion::ensureUnchanged(package, version, fingerprint));

    testing_support::writeFile(package / "Data/photo.jpg", "another photo");
    try {
        FileVersion::ensureUnchanged(package, version, fingerprint);
        ADD_FAILURE() << "the change went unseen";
    } catch (const CompressionError& error) {
        EXPECT_EQ(error, CompressionError::sourceChanged(package));
    }
}

}  // namespace
}  // namespace zorvane
