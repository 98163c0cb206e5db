#include "engine/documents/pdf_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "engine/documents/pdf_compressor.h"
#include "engine/documents/pdf_descriptor_codec.h"
#include "engine/documents/pdf_validation.h"
#include "engine/documents/pdf_work_gate.h"
#include "platform/runtime/sleep.h"
#include "platform/runtime/task.h"
#include "platform/runtime/task_context.h"
#include "tests/support/eventually.h"
#include "tests/support/pdf/hostile_pdfs.h"
#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"
#include "tests/support/test_support.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
namespace pdf = testing_support::pdf;
using namespace std::chrono_literals;
using Case = PDFWorker::Failure::Case;

void photoPDF(const fs::path& path, const std::string& text = "A photo") {
    pdf::PDFBuilder b;
    QPDFObjectHandle photo = pdf::addImage(b, 600, 400, "/DeviceRGB", pdf::photoSamples(600, 400, 3));
    pdf::addXObject(b.addPage(pdf::drawXObject("/Im", 180, 120) + pdf::PDFBuilder::textContent(text)), "/Im",
                    photo);
    b.addPage(pdf::PDFBuilder::textContent("Second page"));
    pdf::writeAsIs(b.qpdf(), path);
}

// Runs work and answers the case of the PDFWorker::Failure it throws, or none.
template <class Work>
std::optional<Case> failureOf(Work work, std::string* reason = nullptr) {
    try {
        work();
    } catch (const PDFWorker::Failure& failure) {
        if (reason) *reason = failure.what();
        return failure.kind();
    }
    return std::nullopt;
}

// Limits so high that nothing is refused before poppler or qpdf run: only the kernel's limits and
// the time budgets are left.
PDFWorker::Budget withoutLimits(PDFWorker::Budget budget) {
    budget.limits = {~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, 0, 0};
    return budget;
}

TEST(PDFWorker, DescribesAndRewritesAsTheLibrariesDoInThisProcess) {
    testing_support::TempDir dir;
    const auto source = dir / "photo.pdf";
    photoPDF(source);
    EXPECT_EQ(PDFWorker::describe(source), PDFInspector::describe(source));

    const auto candidate = dir / "candidate.pdf";
    EXPECT_EQ(PDFWorker::optimize(source, candidate, 2, 0), PDFWorker::Written::written);
    EXPECT_LT(fs::file_size(candidate), fs::file_size(source));
    EXPECT_EQ(PDFInspector::compare(PDFWorker::describe(candidate), CompressionLevel::optimal,
                                    PDFInspector::describe(source)),
              std::nullopt);
}

TEST(PDFWorker, RefusalsAndFailuresCrossAsTheyAre) {
    testing_support::TempDir dir;
    const auto plain = dir / "plain.pdf";
    photoPDF(plain);
    const auto locked = dir / "locked.pdf";
    pdf::encrypt(plain, locked, "user");
    EXPECT_THROW(PDFWorker::describe(locked), PDFInspector::Failure);
    try {
        PDFWorker::describe(locked);
    } catch (const PDFInspector::Failure& failure) {
        EXPECT_EQ(failure, PDFInspector::Failure::encrypted());
    }
    const auto text = dir / "text.pdf";
    testing_support::writeFile(text, "Just words.");
    try {
        PDFWorker::describe(text);
        ADD_FAILURE() << "described a text file";
    } catch (const PDFInspector::Failure& failure) {
        EXPECT_EQ(failure, PDFInspector::Failure::notPDF());
    }

    // Owner restrictions only: described, but the optimiser does not rewrite it.
    const auto restricted = dir / "restricted.pdf";
    pdf::encrypt(plain, restricted, "");
    EXPECT_EQ(PDFWorker::describe(restricted).pages.size(), 2u);
    EXPECT_EQ(PDFWorker::optimize(restricted, dir / "out.pdf", 2, 0), PDFWorker::Written::encrypted);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));

    std::string reason;
    pdf::PDFBuilder().write(dir / "empty.pdf");
    EXPECT_EQ(failureOf([&] { PDFWorker::optimize(dir / "empty.pdf", dir / "out.pdf", 2, 0); }, &reason),
              Case::failed);
    EXPECT_EQ(reason, "PDF has no pages");
}

// Every hostile document ends at once with the limit it passes, in both kinds of work, and the
// original is never touched. Forms drawn past a page's budget say so apart, with the budget.
TEST(PDFWorker, HostileDocumentsEndOverTheirBudget) {
    testing_support::TempDir dir;
    for (const auto& hostile : pdf::hostilePDFs()) {
        const auto path = dir / "hostile.pdf";
        hostile.make(path);
        const auto before = testing_support::readFile(path);
        const bool forms = hostile.name.find("form") != std::string::npos;
        const Case expected = forms ? Case::pageTooComplex : Case::overBudget;
        std::string reason;
        EXPECT_EQ(failureOf([&] { PDFWorker::describe(path); }, &reason), expected) << hostile.name;
        EXPECT_FALSE(reason.empty());
        EXPECT_EQ(failureOf([&] { PDFWorker::optimize(path, dir / "out.pdf", 2, 0); }, &reason), expected)
            << hostile.name;
        if (forms) {
            EXPECT_EQ(reason,
                      "page 1 of the PDF draws its forms more than 50000 times or more than 10000000 operators, or "
                      "nests them too deeply or in a loop");
        }
        EXPECT_FALSE(fs::exists(dir / "out.pdf"));
        EXPECT_EQ(testing_support::readFile(path), before) << hostile.name;
    }
}

// The budget the page passed crosses with the failure; a rewrite that left pictures too large for
// the ceiling says so.
TEST(PDFWorker, SaysWhatADocumentWasTooMuchFor) {
    testing_support::TempDir dir;
    const auto marks = dir / "marks.pdf";
    pdf::repeatedFormPDF(marks, 1'001);
    auto budget = PDFWorker::Budget::standard();
    budget.limits.max_form_draws = 1'000;
    try {
        PDFWorker::optimize(marks, dir / "out.pdf", 2, 0, budget);
        ADD_FAILURE() << "a page over its budget was rewritten";
    } catch (const PDFWorker::Failure& failure) {
        EXPECT_EQ(failure.kind(), Case::pageTooComplex);
        EXPECT_EQ(failure.limit(), 1'000u);
    }
    budget.limits.max_form_draws = 1'001;
    EXPECT_EQ(PDFWorker::optimize(marks, dir / "out.pdf", 2, 0, budget), PDFWorker::Written::written);

    const auto photo = dir / "photo.pdf";
    photoPDF(photo);
    budget = PDFWorker::Budget::standard();
    EXPECT_EQ(PDFWorker::optimize(photo, dir / "out.pdf", 2, 0, budget), PDFWorker::Written::written);
    budget.maxDecodedBytes = 100'000;
    EXPECT_EQ(PDFWorker::optimize(photo, dir / "out.pdf", 2, 0, budget), PDFWorker::Written::picturesTooLarge);
}

// A damaged file that qpdf and poppler repair into different documents, found by the inspection's
// fuzz target: poppler, repairing on its own, drew nested forms the check (on qpdf's reading) never
// saw. It gets the answer of qpdf's repair written out as a sound file, even with a form-draw budget
// of one: qpdf's page is damaged past drawing, and the document is refused at once.
TEST(PDFWorker, ADocumentRepairedDifferentlyIsDescribedAsTheCheckReadIt) {
    const auto input = testing_support::sourceFolder() / "tests/fixtures/pdf/nested-forms-repaired-differently.pdf";
    ASSERT_TRUE(fs::exists(input));
    testing_support::TempDir dir;
    const auto repaired = dir / "repaired.pdf";
    {
        QPDF qpdf;
        qpdf.setSuppressWarnings(true);
        qpdf.processFile(input.c_str());
        ASSERT_TRUE(qpdf.anyWarnings());
        pdf::writeAsIs(qpdf, repaired);
    }
    auto budget = PDFWorker::Budget::standard();
    budget.limits.max_form_draws = 1;
    using Outcome = std::variant<PDFDescriptor, PDFInspector::Failure>;
    const auto outcome = [&](const fs::path& path) -> Outcome {
        try {
            return PDFWorker::describe(path, budget);
        } catch (const PDFInspector::Failure& refused) {
            return refused;
        }
    };
    const Outcome expected = outcome(repaired);
    EXPECT_EQ(expected, Outcome(PDFInspector::Failure::pageUnavailable(0)));
    EXPECT_EQ(outcome(input), expected);
}

// Past the checks, the kernel's limits and the clock still hold: memory runs out inside the child,
// a runaway page is killed when its time is up, and a child that cannot even start is a failure.
TEST(PDFWorker, TheChildsOwnLimitsHoldWithoutTheChecks) {
    testing_support::TempDir dir;
    const auto bomb = dir / "bomb.pdf";
    pdf::flateBombPDF(bomb, std::uint64_t{384} << 20);
    auto budget = withoutLimits(PDFWorker::Budget::standard());
    budget.memoryBytes = std::uint64_t{512} << 20;
    std::string reason;
    EXPECT_EQ(failureOf([&] { PDFWorker::optimize(bomb, dir / "out.pdf", 2, 0, budget); }, &reason),
              Case::outOfMemory)
        << reason;
    EXPECT_NE(reason.find("more memory than its budget"), std::string::npos) << reason;

    const auto repeated = dir / "repeated.pdf";
    pdf::repeatedFormPDF(repeated, 1'000'000);
    budget = withoutLimits(PDFWorker::Budget::standard());
    budget.fileTime = 500ms;
    budget.pageTime = 500ms;
    EXPECT_EQ(failureOf([&] { PDFWorker::describe(repeated, budget); }), Case::timedOut);

    const auto ordinary = dir / "ordinary.pdf";
    photoPDF(ordinary);
    budget = PDFWorker::Budget::standard();
    budget.memoryBytes = 1 << 20;
    const auto failure = failureOf([&] { PDFWorker::describe(ordinary, budget); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(*failure == Case::crashed || *failure == Case::outOfMemory);
}

// A stop kills the child at once, and the PDF gate it held goes to the next PDF, which compresses.
TEST(PDFWorker, AStoppedRunawayFreesTheGateForTheNextPDF) {
    testing_support::TempDir dir;
    const auto runaway = dir / "runaway.pdf";
    pdf::repeatedFormPDF(runaway, 2'000'000);
    const auto normal = dir / "normal.pdf";
    photoPDF(normal);

    std::atomic<bool> holding{false};
    std::atomic<bool> stopped{false};
    auto first = platform::Task::unstructured([&] {
        try {
            PDFWorkGate::withPermit([&] {
                holding = true;
                PDFWorker::describe(runaway, withoutLimits(PDFWorker::Budget::standard()));
            });
        } catch (const platform::Cancelled&) {
            stopped = true;
        }
    });
    ASSERT_TRUE(testing_support::eventually([&] { return holding.load(); }));

    std::atomic<bool> compressed{false};
    auto second = platform::Task::unstructured([&] {
        const auto output = PDFCompressor().compress(normal, dir / "candidate.pdf", CompressionLevel::optimal,
                                                     CompressionEffort::standard);
        compressed = output.isWrote();
    });
    platform::sleepForUncancellable(300ms);
    EXPECT_FALSE(compressed.load());  // queued behind the runaway
    first.cancel();
    first.wait();
    EXPECT_TRUE(stopped.load());
    second.wait();
    EXPECT_TRUE(compressed.load());
    EXPECT_FALSE(PDFWorkGate::isOccupied());
}

TEST(PDFDescriptorCodec, RoundTripsAndRefusesDamage) {
    testing_support::TempDir dir;
    const auto source = dir / "photo.pdf";
    photoPDF(source);
    PDFDescriptor descriptor = PDFInspector::describe(source);
    descriptor.outline = {
        {"Top", "0:72.0:720.0", std::nullopt, {{"Child", std::nullopt, "url:https://x", {}}}}};
    descriptor.pages[0].annotations.push_back(
        {"Link", {1, 2, 3, 4}, "c", "f", "v", "Tx", "goto:1:0.0:0.0", false, true});
    const auto bytes = PDFDescriptorCodec::encode(descriptor);
    EXPECT_EQ(PDFDescriptorCodec::decode(bytes), descriptor);
    // Every cut, and one byte too many, is refused without reading past the end.
    for (std::size_t length = 0; length < bytes.size(); length += 1 + length / 64) {
        EXPECT_THROW(PDFDescriptorCodec::decode(std::span(bytes).first(length)),
                     PDFDescriptorCodec::Malformed);
    }
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_THROW(PDFDescriptorCodec::decode(longer), PDFDescriptorCodec::Malformed);
    std::vector<std::uint8_t> huge(8, 0xFF);
    EXPECT_THROW(PDFDescriptorCodec::decode(huge), PDFDescriptorCodec::Malformed);
}

}  // namespace
}  // namespace zorvane
