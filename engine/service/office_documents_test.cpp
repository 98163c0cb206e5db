// Office and iWork documents through the production wiring: compression through the service as the
// application builds it, and the fingerprint of a package version from the production checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include "engine/documents/formats/office_test_tools.h"
#include "engine/documents/office_media_test_tools.h"
#include "engine/files/file_version.h"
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

CompressionService::ProgressCallback noProgress() {
    return [](const fs::path&, const FileCompressionProgress&) {};
}
CompressionService::OutcomeCallback noOutcome() {
    return [](const CompressionOutcome&) {};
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
    const auto outcomes = service->compressWithProgress(urls, CompressionLevel::optimal, CompressionEffort::standard,
                                                        false, noProgress(), noOutcome());
    ASSERT_EQ(outcomes.size(), 4u);
    using Result = CompressionOutcome::Result;
    const auto size = [&](std::size_t i) { return static_cast<std::int64_t>(fs::file_size(urls[i])); };
    EXPECT_EQ(outcomes[0].result, Result::unchanged(size(0), CodecDeclineReason::signedDocument()));
    EXPECT_EQ(outcomes[1].result, Result::unchanged(size(1), CodecDeclineReason::protectedDocument()));
    EXPECT_EQ(outcomes[2].result, Result::unchanged(size(2), CodecDeclineReason::unsupportedDocument()));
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
    zips.add(dir / "second.docx", letter({{"word/media/b.jpg", p.largeJPEG}, {"word/media/c.jpg", p.largeJPEG}}));
    zips.write();

    // Each encode leaves time for the other document's work to slip in, were it let through.
    std::mutex mutex;
    std::vector<std::string> documents;
    const auto note = [&](const Bytes& input) {
        std::lock_guard lock(mutex);
        documents.push_back(input == p.largePNG ? "first" : "second");
    };
    const auto log = std::make_shared<office_media_test::CodecLog>();
    auto neighbours = CompressionService::Neighbours::production();
    neighbours.compressOfficeDocument = nullptr;  // the service's own registry
    CompressionService service(office_media_test::tableRegistry(log,
                                                                [&](const Bytes& input) {
                                                                    note(input);
                                                                    platform::sleepFor(std::chrono::milliseconds(100));
                                                                    note(input);
                                                                }),
                               nullptr, nullptr, makeFileReplacer(nullptr, nullptr, false), neighbours);
    const auto batch = [&](const fs::path& url) {
        return platform::Task::unstructured([&, url] {
            const auto outcomes = service.compressWithProgress(
                {url}, CompressionLevel::optimal, CompressionEffort::standard, false, noProgress(), noOutcome());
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
