#include "engine/vocabulary/compression_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace zorvane {
namespace {

using E = CompressionError;
using Blocker = CompressionError::ReplaceBlocker;
using Failure = CompressionError::ExportFailure;

const std::filesystem::path kUrl = "/photos/a.jpg";
const std::filesystem::path kOther = "/photos/b.jpg";

// One error of every case, in case order.
std::vector<std::pair<E, std::string_view>> oneOfEachCase() {
    return {
        {E::audioCompressionFailed(kUrl, "r"), "audioCompressionFailed"},
        {E::resultAudioChanged(kUrl, "r"), "resultAudioChanged"},
        {E::documentCompressionFailed(kUrl, "r"), "documentCompressionFailed"},
        {E::resultDocumentChanged(kUrl, "r"), "resultDocumentChanged"},
        {E::sourceChanged(kUrl), "sourceChanged"},
        {E::alreadyInTrash(kUrl), "alreadyInTrash"},
        {E::unreadable(kUrl, "r"), "unreadable"},
        {E::cloudDownloadFailed(kUrl), "cloudDownloadFailed"},
        {E::unsupportedFormat(kUrl, std::nullopt), "unsupportedFormat"},
        {E::workspaceUnavailable(kUrl, "r"), "workspaceUnavailable"},
        {E::cannotReplace(kUrl, Blocker::locked), "cannotReplace"},
        {E::insufficientDiskSpace(kUrl, 10, 5), "insufficientDiskSpace"},
        {E::codecFailed(kUrl, ImageFormat::png, "r"), "codecFailed"},
        {E::exportFailed(kUrl, ExportFormat::heic, Failure::tooLarge), "exportFailed"},
        {E::pdfCompressionFailed(kUrl, "r"), "pdfCompressionFailed"},
        {E::videoCompressionFailed(kUrl, "r"), "videoCompressionFailed"},
        {E::resultVideoChanged(kUrl, "r"), "resultVideoChanged"},
        {E::resultVideoUnreadable(kUrl), "resultVideoUnreadable"},
        {E::pdfProtected(kUrl), "pdfProtected"},
        {E::pdfSigned(kUrl), "pdfSigned"},
        {E::resultMissing(kUrl), "resultMissing"},
        {E::resultEmpty(kUrl), "resultEmpty"},
        {E::resultUnreadable(kUrl), "resultUnreadable"},
        {E::resultFormatChanged(kUrl, ImageFormat::jpeg, std::nullopt), "resultFormatChanged"},
        {E::resultPixelSizeChanged(kUrl, {10, 20}, {10, 21}), "resultPixelSizeChanged"},
        {E::resultAnimationChanged(kUrl), "resultAnimationChanged"},
        {E::resultPDFUnreadable(kUrl), "resultPDFUnreadable"},
        {E::resultPDFStructureChanged(kUrl, "r"), "resultPDFStructureChanged"},
        {E::disposalFailed(kUrl, "r"), "disposalFailed"},
        {E::replacementFailed(kUrl, std::nullopt, "r"), "replacementFailed"},
        {E::installationIncomplete(kUrl, "/opt/b/libexec/brimvaler/w"), "installationIncomplete"},
    };
}

TEST(CompressionError, EveryCaseHasItsPositionAndName) {
    const auto errors = oneOfEachCase();
    ASSERT_EQ(errors.size(), 31u);
    for (std::size_t i = 0; i < errors.size(); ++i) {
        const auto& [error, name] = errors[i];
        EXPECT_EQ(static_cast<std::size_t>(error.kind()), i) << name;
        EXPECT_EQ(error.caseName(), name);
        EXPECT_EQ(error.url(), kUrl);
        const std::string description = error.what();
        EXPECT_EQ(description.rfind(std::string(name), 0), 0u) << description;
        EXPECT_NE(description.find(kUrl.string()), std::string::npos) << description;
        // Errors of different cases never compare equal, even with the same URL and payload text.
        for (std::size_t j = 0; j < errors.size(); ++j) {
            EXPECT_EQ(error == errors[j].first, i == j) << name << " vs " << errors[j].second;
        }
    }
}

TEST(CompressionError, EqualityComparesEveryPayloadField) {
    struct Case {
        const char* what;
        E a;
        E b;
        bool equal;
    };
    const Case cases[] = {
        {"same reason", E::unreadable(kUrl, "gone"), E::unreadable(kUrl, "gone"), true},
        {"different reasons", E::unreadable(kUrl, "gone"), E::unreadable(kUrl, "busy"), false},
        {"different urls", E::unreadable(kUrl, "gone"), E::unreadable(kOther, "gone"), false},
        {"detected absent vs empty", E::unsupportedFormat(kUrl, std::nullopt), E::unsupportedFormat(kUrl, ""),
         false},
        {"detected both absent", E::unsupportedFormat(kUrl, std::nullopt),
         E::unsupportedFormat(kUrl, std::nullopt), true},
        {"detected equal", E::unsupportedFormat(kUrl, "bmp"), E::unsupportedFormat(kUrl, "bmp"), true},
        {"detected different", E::unsupportedFormat(kUrl, "bmp"), E::unsupportedFormat(kUrl, "psd"), false},
        {"disposed original absent vs present", E::replacementFailed(kUrl, std::nullopt, "r"),
         E::replacementFailed(kUrl, std::filesystem::path("/trash/a.jpg"), "r"), false},
        {"disposed original equal", E::replacementFailed(kUrl, std::filesystem::path("/trash/a.jpg"), "r"),
         E::replacementFailed(kUrl, std::filesystem::path("/trash/a.jpg"), "r"), true},
        {"disposed original different",
         E::replacementFailed(kUrl, std::filesystem::path("/trash/a.jpg"), "r"),
         E::replacementFailed(kUrl, std::filesystem::path("/trash/a 2.jpg"), "r"), false},
        {"produced absent vs equal to expected", E::resultFormatChanged(kUrl, ImageFormat::png, std::nullopt),
         E::resultFormatChanged(kUrl, ImageFormat::png, ImageFormat::png), false},
        {"produced equal", E::resultFormatChanged(kUrl, ImageFormat::png, ImageFormat::jpeg),
         E::resultFormatChanged(kUrl, ImageFormat::png, ImageFormat::jpeg), true},
        {"expected different", E::resultFormatChanged(kUrl, ImageFormat::png, ImageFormat::jpeg),
         E::resultFormatChanged(kUrl, ImageFormat::webp, ImageFormat::jpeg), false},
        {"blockers", E::cannotReplace(kUrl, Blocker::locked), E::cannotReplace(kUrl, Blocker::readOnlyFolder),
         false},
        {"required bytes", E::insufficientDiskSpace(kUrl, 10, 5), E::insufficientDiskSpace(kUrl, 11, 5),
         false},
        {"available bytes", E::insufficientDiskSpace(kUrl, 10, 5), E::insufficientDiskSpace(kUrl, 10, 6),
         false},
        {"codec format", E::codecFailed(kUrl, ImageFormat::png, "r"),
         E::codecFailed(kUrl, ImageFormat::gif, "r"), false},
        {"codec reason", E::codecFailed(kUrl, ImageFormat::png, "r"),
         E::codecFailed(kUrl, ImageFormat::png, "s"), false},
        {"export target", E::exportFailed(kUrl, ExportFormat::png, Failure::tooLarge),
         E::exportFailed(kUrl, ExportFormat::apng, Failure::tooLarge), false},
        {"export failure", E::exportFailed(kUrl, ExportFormat::png, Failure::tooLarge),
         E::exportFailed(kUrl, ExportFormat::png, Failure::cannotSave), false},
        {"export equal", E::exportFailed(kUrl, ExportFormat::png, Failure::tooLarge),
         E::exportFailed(kUrl, ExportFormat::png, Failure::tooLarge), true},
        {"pixel size original", E::resultPixelSizeChanged(kUrl, {10, 20}, {10, 21}),
         E::resultPixelSizeChanged(kUrl, {11, 20}, {10, 21}), false},
        {"pixel size result", E::resultPixelSizeChanged(kUrl, {10, 20}, {10, 21}),
         E::resultPixelSizeChanged(kUrl, {10, 20}, {10, 22}), false},
        {"pixel sizes equal", E::resultPixelSizeChanged(kUrl, {10, 20}, {10, 21}),
         E::resultPixelSizeChanged(kUrl, {10, 20}, {10, 21}), true},
        {"plain cases", E::sourceChanged(kUrl), E::sourceChanged(kUrl), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    }
}

TEST(CompressionError, PayloadsAndTechnicalDetail) {
    const auto full = E::insufficientDiskSpace(kUrl, 2048, 1024);
    EXPECT_EQ(full.requiredBytes(), 2048);
    EXPECT_EQ(full.availableBytes(), 1024);
    const auto changed = E::resultFormatChanged(kUrl, ImageFormat::png, ImageFormat::jpeg);
    EXPECT_EQ(changed.expected(), ImageFormat::png);
    EXPECT_EQ(changed.produced(), ImageFormat::jpeg);
    const auto failed = E::replacementFailed(kUrl, std::filesystem::path("/t/a.jpg"), "gone");
    EXPECT_EQ(failed.disposedOriginal(), std::filesystem::path("/t/a.jpg"));
    EXPECT_EQ(failed.reason(), "gone");
    // The export failure's raw value is the technical detail of a failed conversion.
    EXPECT_EQ(E::exportFailed(kUrl, ExportFormat::mp4, Failure::noAudioTrack).technicalDetail(),
              "noAudioTrack");
    EXPECT_EQ(E::cannotReplace(kUrl, Blocker::unsupportedVolume).technicalDetail(), "unsupportedVolume");
    EXPECT_EQ(E::sourceChanged(kUrl).technicalDetail(), "");
}

TEST(CompressionError, ReplaceBlockerRawValues) {
    const std::string_view words[] = {"locked", "readOnlyFolder", "unsupportedVolume", "otherOwner",
                                      "noTrash"};
    ASSERT_EQ(Blocker::allCases.size(), 5u);
    for (std::size_t i = 0; i < Blocker::allCases.size(); ++i) {
        const Blocker blocker = Blocker::allCases[i];
        EXPECT_EQ(static_cast<std::size_t>(blocker.value), i);
        EXPECT_EQ(blocker.rawValue(), words[i]);
        EXPECT_EQ(Blocker::fromRawValue(words[i]), blocker);
    }
    EXPECT_EQ(Blocker::fromRawValue("Locked"), std::nullopt);
    EXPECT_EQ(Blocker::fromRawValue(""), std::nullopt);
}

TEST(CompressionError, ExportFailureRawValues) {
    const std::string_view words[] = {
        "unsupportedFormat", "animated",           "highDynamicRange", "transparencyUnsupported",
        "noAudioTrack",      "unsupportedVariant", "tooLarge",         "insufficientDiskSpace",
        "sourceChanged",     "unreadable",         "cannotConvert",    "cannotSave",
    };
    ASSERT_EQ(Failure::allCases.size(), 12u);
    for (std::size_t i = 0; i < Failure::allCases.size(); ++i) {
        const Failure failure = Failure::allCases[i];
        EXPECT_EQ(static_cast<std::size_t>(failure.value), i);
        EXPECT_EQ(failure.rawValue(), words[i]);
        EXPECT_STREQ(failure.what(), std::string(words[i]).c_str());
        auto parsed = Failure::fromRawValue(words[i]);
        ASSERT_TRUE(parsed.has_value()) << words[i];
        EXPECT_EQ(parsed->value, failure.value);
    }
    EXPECT_EQ(Failure::fromRawValue("cannotSave")->value, Failure::cannotSave);
    EXPECT_FALSE(Failure::fromRawValue("CannotSave").has_value());
    EXPECT_FALSE(Failure::fromRawValue("").has_value());
}

TEST(CompressionError, ExportFailureIsThrownAndCaughtAsItself) {
    try {
        throw Failure(Failure::transparencyUnsupported);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "transparencyUnsupported");
    }
}

}  // namespace
}  // namespace zorvane
