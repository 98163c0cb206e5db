#include "engine/vocabulary/compression_outcome.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace zorvane {
namespace {

using Result = CompressionOutcome::Result;

const std::filesystem::path kPNGUrl = "/photos/a.png";

// A conversion object with nothing in it: outcomes only hold and compare it by identity.
std::shared_ptr<ImageConversion> stubConversion() {
    return ImageConversion::makeForTesting("/a.png", "/a.jpg", ImageFormat::jpeg, 100, 50);
}

FileStamp stamp(std::int64_t size, std::optional<timespec> modified = timespec{100, 5}) {
    return {"2049:17", size, modified};
}

RevertTicket ticket() {
    return {"/photos/a.png", "/photos/a.jpg", "/trash/a.png", stamp(1000), stamp(800)};
}

CompressionOutcome outcome(Result result) {
    return CompressionOutcome::withResult(kPNGUrl, std::move(result));
}

TEST(CompressionOutcome, SavedBytesAndFraction) {
    struct Case {
        const char* what;
        Result result;
        std::int64_t savedBytes;
        double savedFraction;
    };
    const Case cases[] = {
        {"compressed", Result::compressed(1000, 750), 250, 0.25},
        {"would compress", Result::wouldCompress(400, 100), 300, 0.75},
        {"grew", Result::wouldCompress(100, 150), 0, 0.0},
        {"compressed and grew", Result::compressed(100, 101), 0, 0.0},
        {"same size", Result::compressed(100, 100), 0, 0.0},
        {"empty original", Result::compressed(0, 0), 0, 0.0},
        {"empty original, larger result", Result::compressed(0, 10), 0, 0.0},
        {"negative original", Result::compressed(-5, -10), 5, 0.0},
        {"converted", Result::converted("/photos/a.jpg", 10), 0, 0.0},
        {"already optimal", Result::alreadyOptimal(1000), 0, 0.0},
        {"unchanged", Result::unchanged(1000, CodecDeclineReason::alreadyProcessed()), 0, 0.0},
        {"unsupported", Result::unsupported("bmp"), 0, 0.0},
        {"failed", Result::failed(CompressionError::resultEmpty(kPNGUrl)), 0, 0.0},
        {"cancelled", Result::cancelled(), 0, 0.0},
    };
    for (const auto& c : cases) {
        const auto o = outcome(c.result);
        EXPECT_EQ(o.savedBytes(), c.savedBytes) << c.what;
        EXPECT_DOUBLE_EQ(o.savedFraction(), c.savedFraction) << c.what;
        EXPECT_FALSE(std::isnan(o.savedFraction())) << c.what;
    }
}

TEST(CompressionOutcome, ResultEquality) {
    struct Case {
        const char* what;
        Result a;
        Result b;
        bool equal;
    };
    const auto reason = CodecDeclineReason::animated(ImageFormat::gif);
    const Case cases[] = {
        {"compressed sizes", Result::compressed(10, 5), Result::compressed(10, 5), true},
        {"compressed vs would compress", Result::compressed(10, 5), Result::wouldCompress(10, 5), false},
        {"new bytes", Result::compressed(10, 5), Result::compressed(10, 6), false},
        {"unchanged, different reasons", Result::unchanged(10, reason),
         Result::unchanged(10, CodecDeclineReason::animated(ImageFormat::webp)), false},
        {"unchanged, same reason", Result::unchanged(10, reason), Result::unchanged(10, reason), true},
        {"unchanged, different sizes", Result::unchanged(10, reason), Result::unchanged(11, reason), false},
        {"already optimal vs converted", Result::alreadyOptimal(10), Result::converted({}, 10), false},
        {"destinations", Result::converted("/a.jpg", 10), Result::converted("/b.jpg", 10), false},
        {"subtitles left out", Result::converted("/a.mp4", 10),
         Result::converted("/a.mp4", 10, false, {{2, "fre", "PGS"}}), false},
        {"other subtitles left out", Result::converted("/a.mp4", 10, false, {{2, "fre", "PGS"}}),
         Result::converted("/a.mp4", 10, false, {{2, std::nullopt, "PGS"}}), false},
        {"detected absent vs empty", Result::unsupported(std::nullopt), Result::unsupported(""), false},
        {"detected equal", Result::unsupported("psd"), Result::unsupported("psd"), true},
        {"errors", Result::failed(CompressionError::unreadable(kPNGUrl, "a")),
         Result::failed(CompressionError::unreadable(kPNGUrl, "b")), false},
        {"same error", Result::failed(CompressionError::unreadable(kPNGUrl, "a")),
         Result::failed(CompressionError::unreadable(kPNGUrl, "a")), true},
        {"cancelled", Result::cancelled(), Result::cancelled(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(outcome(c.a) == outcome(c.b), c.equal) << c.what;
    }
}

TEST(CompressionOutcome, EqualityOfTheOtherFields) {
    const auto base = outcome(Result::compressed(1000, 500));
    EXPECT_EQ(base, base);

    auto otherUrl = base;
    otherUrl.url = "/photos/b.png";
    EXPECT_NE(otherUrl, base);

    auto untouched = base;
    untouched.pixelsUntouched = true;
    EXPECT_NE(untouched, base);

    // Quality: absent equals absent, numbers compare numerically, NaN equals nothing.
    auto q1 = base;
    auto q2 = base;
    q1.quality = 0.8;
    EXPECT_NE(q1, base);
    q2.quality = 0.8;
    EXPECT_EQ(q1, q2);
    q2.quality = 0.7;
    EXPECT_NE(q1, q2);
    q1.quality = std::numeric_limits<double>::quiet_NaN();
    q2.quality = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(q1 == q2);
    EXPECT_FALSE(q1 == q1);

    // Conversion: by identity, never by contents.
    auto c1 = base;
    auto c2 = base;
    c1.conversion = stubConversion();
    c2.conversion = stubConversion();
    EXPECT_NE(c1, c2);
    EXPECT_NE(c1, base);
    c2.conversion = c1.conversion;
    EXPECT_EQ(c1, c2);
    const auto copy = c1;
    EXPECT_EQ(copy.conversion.get(), c1.conversion.get());

    // Revert: present never equals absent.
    auto r1 = base;
    r1.revert = ticket();
    EXPECT_NE(r1, base);
    auto r2 = r1;
    EXPECT_EQ(r1, r2);
    r2.revert->currentStamp.size = 801;
    EXPECT_NE(r1, r2);
}

TEST(CompressionOutcome, CancelledAndFailedOutcomesCarryDefaults) {
    const auto cancelled = CompressionOutcome::cancelledOutcome(kPNGUrl);
    EXPECT_EQ(cancelled.result.kind(), Result::Case::cancelled);
    EXPECT_EQ(cancelled.url, kPNGUrl);
    EXPECT_FALSE(cancelled.quality || cancelled.conversion || cancelled.revert || cancelled.pixelsUntouched);
    const auto failed = CompressionOutcome::failedOutcome(kPNGUrl, CompressionError::pdfSigned(kPNGUrl));
    EXPECT_EQ(failed.result.kind(), Result::Case::failed);
    ASSERT_TRUE(failed.result.error());
    EXPECT_EQ(*failed.result.error(), CompressionError::pdfSigned(kPNGUrl));
    EXPECT_EQ(failed.result.caseName(), "failed");
}

TEST(FileStamp, Equality) {
    EXPECT_EQ(stamp(10), stamp(10));
    EXPECT_NE(stamp(10), stamp(11));
    EXPECT_NE(stamp(10), stamp(10, std::nullopt));
    EXPECT_EQ(stamp(10, std::nullopt), stamp(10, std::nullopt));
    EXPECT_NE(stamp(10, timespec{100, 5}), stamp(10, timespec{100, 6}));
    auto other = stamp(10);
    other.identity = "2049:18";
    EXPECT_NE(other, stamp(10));
}

TEST(RevertTicket, ChainedTicketLeadsBackToTheFirstOriginal) {
    const RevertTicket older{"/p/a.png", "/p/a.jpg", "/trash/a.png", stamp(1000), stamp(800)};
    const RevertTicket newer{"/p/a.jpg", "/p/a.jpg", "/trash/a.jpg", stamp(800), stamp(600)};
    const RevertTicket chained = newer.chained(older);
    EXPECT_EQ(chained.originalURL, older.originalURL);
    EXPECT_EQ(chained.currentURL, newer.currentURL);
    EXPECT_EQ(chained.trashedURL, older.trashedURL);
    EXPECT_EQ(chained.trashedStamp, older.trashedStamp);
    EXPECT_EQ(chained.currentStamp, newer.currentStamp);
}

}  // namespace
}  // namespace zorvane
