// Office and iWork documents through the production wiring: detection by content in the service,
// and the fingerprint of a package version from the production checks.

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/documents/formats/office_test_tools.h"
#include "engine/files/file_version.h"
#include "engine/service/file_replacer_factory.h"
#include "engine/service/standard_compression_service.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using office_test::bytesOf;

TEST(OfficeDocuments, TheServiceRecognisesDocumentsByContentAndLeavesThemUnsupportedForNow) {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    office_test::ZipWriter zips;
    zips.add(dir / "letter.docx", office_test::openXML());
    zips.add(dir / "renamed.zip", office_test::openXML(office_test::kSheetMain, "xl/workbook.xml"));
    zips.add(dir / "photos.docx", {{"a.jpg", bytesOf("not a document")}});
    zips.write();
    office_test::writePackage(dir / "Report.pages", office_test::iWork(10000));

    auto service = makeStandardCompressionService(false);
    const auto outcomes = service->compressWithProgress(
        {dir / "letter.docx", dir / "renamed.zip", dir / "photos.docx", dir / "Report.pages"},
        CompressionLevel::optimal, CompressionEffort::standard, false,
        [](const fs::path&, const FileCompressionProgress&) {}, [](const CompressionOutcome&) {});
    ASSERT_EQ(outcomes.size(), 4u);
    using Result = CompressionOutcome::Result;
    EXPECT_EQ(outcomes[0].result, Result::unsupported("docx"));
    EXPECT_EQ(outcomes[1].result, Result::unsupported("xlsx"));
    EXPECT_EQ(outcomes[2].result, Result::unsupported(std::nullopt));
    EXPECT_EQ(outcomes[3].result, Result::unsupported("pages"));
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
