/*
 * Exercises the optimiser's C entry points through the OptimizerTest fixture, with its input,
 * output and dir, and its helpers. The tests cover argument refusal and how the budget record is
 * filled, message copying into small or absent buffers, and named refusals. They also cover repair
 * of a damaged file, which must print nothing, and how hostile images and form bombs are handled.
 * The hostile cases run in a forked child under a time limit and an address-space cap, so a
 * runaway decode ends the child rather than the test run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qpdf/QPDF.hh>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "native/pdf/pdf_optimizer_test_support.h"

namespace brimvaler_pdf {
namespace {

namespace fs = std::filesystem;
using namespace test_pdfs;

class Optimizer : public OptimizerTest {
protected:
    void writeTextPages(int count) {
        PDFBuilder b;
        for (int n = 0; n < count; ++n) b.addPage(PDFBuilder::textContent("Page " + std::to_string(n + 1)));
        b.write(input);
    }
};

TEST_F(Optimizer, RefusesBadArgumentsAfterInitialisingTheBudget) {
    writeTextPages(1);
    struct Case {
        const char* name;
        const char* in;
        const char* out;
        int level;
    };
    const Case cases[] = {{"level 4", input.c_str(), output.c_str(), 4},
                          {"negative level", input.c_str(), output.c_str(), -1},
                          {"no input", nullptr, output.c_str(), 1},
                          {"no output", input.c_str(), nullptr, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zero ceilings and 7 in every counter, so the test sees both the defaults put in and the
        // counters reset.
        brimvaler_pdf_budget budget{0, 0, 7, 7, 7, 7, 7};
        char message[64];
        // Prefilled with 'x', so the string check proves the text was written and zero-terminated.
        std::memset(message, 'x', sizeof message);
        EXPECT_EQ(
            brimvaler_pdf_optimize_with_budget(c.in, c.out, c.level, 0, &budget, message, sizeof message), 0);
        EXPECT_STREQ(message, "invalid PDF optimizer arguments");
        EXPECT_EQ(budget.max_decoded_bytes, 268'435'456u);
        EXPECT_EQ(budget.dedupe_cache_bytes, 33'554'432u);
        EXPECT_EQ(budget.peak_decoded_bytes, 0u);
        EXPECT_EQ(budget.peak_cache_bytes, 0u);
        EXPECT_EQ(budget.skipped_over_budget, 0u);
        EXPECT_EQ(budget.cache_resets, 0u);
        EXPECT_EQ(budget.skipped_too_large, 0u);
        EXPECT_FALSE(fs::exists(output));
    }
}

TEST_F(Optimizer, KeepsGivenCeilingsAndWritesNoMessageWithoutARoomForIt) {
    writeTextPages(1);
    brimvaler_pdf_budget budget{1000, 2000, 0, 0, 0, 0, 0};
    char message[8];
    std::memset(message, 'x', sizeof message);
    // Level 9 is refused, and a length of 0 leaves all eight bytes as they were.
    EXPECT_EQ(brimvaler_pdf_optimize_with_budget(input.c_str(), output.c_str(), 9, 0, &budget, message, 0),
              0);
    EXPECT_EQ(std::string(message, sizeof message), std::string(8, 'x'));
    EXPECT_EQ(budget.max_decoded_bytes, 1000u);
    EXPECT_EQ(budget.dedupe_cache_bytes, 2000u);
    // A null message buffer with length 100 gets nothing written.
    EXPECT_EQ(brimvaler_pdf_optimize(input.c_str(), output.c_str(), 9, 0, nullptr, 100), 0);
    // A null buffer of length 0 on a valid call still succeeds.
    EXPECT_EQ(brimvaler_pdf_optimize(input.c_str(), output.c_str(), 1, 1, nullptr, 0), 1);
}

TEST_F(Optimizer, NamesWhyADocumentIsNotRewritten) {
    PDFBuilder().write(dir / "empty.pdf");
    EXPECT_EQ(optimizeFile(dir / "empty.pdf", output, 2).message, "PDF has no pages");

    writeTextPages(1);
    // An empty user password lets qpdf open the file, so the encryption check refuses it. With a
    // real password, opening fails and qpdf's text mentions the password.
    testing_support::pdf::encrypt(input, dir / "open.pdf", "");
    EXPECT_EQ(optimizeFile(dir / "open.pdf", output, 2).message, "encrypted PDFs are not rewritten");
    testing_support::pdf::encrypt(input, dir / "locked.pdf", "secret");
    const Optimized locked = optimizeFile(dir / "locked.pdf", output, 2);
    EXPECT_EQ(locked.result, 0);
    EXPECT_NE(locked.message.find("password"), std::string::npos) << locked.message;

    testing_support::writeFile(dir / "text.pdf", std::string_view("plainly not a PDF"));
    const Optimized foreign = optimizeFile(dir / "text.pdf", output, 2);
    EXPECT_EQ(foreign.result, 0);
    EXPECT_FALSE(foreign.message.empty());
}

TEST_F(Optimizer, CutsALongMessageToTheBuffer) {
    writeTextPages(1);
    fs::path far = dir.path();
    // Eight 200-character directories that do not exist make writing the output fail, with a
    // message longer than 15 bytes.
    for (int i = 0; i < 8; ++i) far /= std::string(200, static_cast<char>('a' + i));
    char message[16];
    EXPECT_EQ(brimvaler_pdf_optimize(input.c_str(), (far / "out.pdf").c_str(), 2, 0, message, sizeof message),
              0);
    // Cut to the 15 bytes that fit before the terminating zero.
    EXPECT_EQ(std::strlen(message), 15u);
}

// Runs body with standard error sent to a file and returns what was written there.
std::string standardErrorOf(const std::function<void()>& body, const fs::path& file) {
    // Flushes before redirecting, so earlier buffered output stays out of the file. The flush
    // after body sends the body's own output into the file before stderr is restored.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int sink = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(sink, STDERR_FILENO);
    ::close(sink);
    body();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(Optimizer, RepairsADamagedCrossReferenceTableSilently) {
    writeTextPages(3);
    std::string bytes;
    {
        std::ifstream in(input, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::size_t table = bytes.rfind("\nxref\n");
    ASSERT_NE(table, std::string::npos);
    // Every offset in the table now points at the wrong place.
    for (std::size_t at = bytes.find("00000", table); at != std::string::npos && at < bytes.rfind("trailer");
         at = bytes.find("00000", at + 20))
        bytes[at + 4] = '9';
    testing_support::writeFile(input, std::string_view(bytes));

    Optimized optimized;
    const std::string errors =
        standardErrorOf([&] { optimized = optimizeFile(input, output, 2); }, dir / "err");
    EXPECT_EQ(optimized.result, 1) << optimized.message;
    // No warnings at all, since optimize suppresses qpdf's warnings.
    EXPECT_EQ(errors, "");
    QPDF written;
    written.processFile(output.c_str());
    EXPECT_EQ(written.getAllPages().size(), 3u);
}

// Runs body in a forked child under a time limit and, when given, a cap on its address space
// above what the process holds now. The child's exit status, or -1 when it did not exit.
int inChild(const std::function<int()>& body, unsigned seconds, rlim_t extraAddressSpace = 0) {
    // Flushes all stdio buffers so the child cannot write parent output a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(seconds);
        if (extraAddressSpace > 0) {
            // VmSize is in kB, converted to bytes. The cap is what the process already holds plus
            // the extra, so existing mappings do not trip it at once.
            std::ifstream status("/proc/self/status");
            std::string line;
            rlim_t held = 0;
            while (std::getline(status, line))
                if (line.rfind("VmSize:", 0) == 0) held = std::stoull(line.substr(7)) * 1024;
            const rlimit limit{held + extraAddressSpace, held + extraAddressSpace};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::_exit(body());
    }
    int status = 0;
    // Retries on EINTR so the status is that of the child's real end.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 1 MiB ceiling for decoding and 256 MiB of extra address space, in 120 seconds.
TEST_F(Optimizer, NeverDecodesAJPEGWhoseHeaderPromisesMoreThanItsDictionary) {
    // A progressive 4,000 x 4,000 JPEG (96 MB of coefficients to libjpeg) in a 10 x 10 image.
    const std::string jpeg = testing_support::pdf::cjpeg(photoSamples(4000, 4000, 3), 4000, 4000, 3,
                                                         {"-progressive", "-quality", "20"});
    ASSERT_LT(jpeg.size(), 1u << 20);
    PDFBuilder b;
    addXObject(b.addPage(drawXObject("/Im", 5, 5)), "/Im",
               addImage(b, 10, 10, "/DeviceRGB", jpeg, "/DCTDecode"));
    writeAsIs(b.qpdf(), input);

    const fs::path budgetFile = dir / "budget";
    const int status = inChild(
        [&] {
            brimvaler_pdf_budget budget{1 << 20, 0, 0, 0, 0, 0, 0};
            const Optimized optimized = optimizeFile(input, output, 2, budget);
            std::ofstream(budgetFile)
                << optimized.budget.peak_decoded_bytes << ' ' << optimized.budget.skipped_over_budget;
            return optimized.result == 1 ? 0 : 1;
        },
        120, rlim_t{256} << 20);
    ASSERT_EQ(status, 0);
    std::ifstream record(budgetFile);
    std::uint64_t peak = 0;
    std::uint64_t skipped = 0;
    record >> peak >> skipped;
    // Only the raw stream was ever held: no decode began and ran into the ceiling.
    EXPECT_LE(peak, jpeg.size());
    EXPECT_EQ(skipped, 0u);
    const auto images = listImages(output);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].encoding, "jpeg");
    EXPECT_EQ(images[0].width, 10);
    QPDF written;
    written.processFile(output.c_str());
    QPDFObjectHandle page = written.getAllPages().at(0);
    QPDFObjectHandle image = page.getKey("/Resources").getKey("/XObject").getKey("/Im");
    // The raw stream is byte for byte the one given.
    EXPECT_EQ(image.getRawStreamData()->getSize(), jpeg.size());
}

TEST_F(Optimizer, FinishesAFormBombAndLeavesItsImagesTheirSize) {
    PDFBuilder b;
    QPDFObjectHandle image = addImage(b, 1200, 800, "/DeviceRGB", photoSamples(1200, 800, 3));
    addXObject(b.addPage("/Top Do"), "/Top", formChain(b, 40, image));
    writeAsIs(b.qpdf(), input);
    // A 300-second limit; a result other than success, or any hang, fails the assertion.
    ASSERT_EQ(inChild([&] { return optimizeFile(input, output, 2).result == 1 ? 0 : 1; }, 300), 0);
    // Read back with qpdf: a reader that draws the page would follow the forms 2^40 times.
    QPDF written;
    written.processFile(output.c_str());
    int images = 0;
    for (QPDFObjectHandle object : written.getAllObjects()) {
        if (!object.isImage()) continue;
        ++images;
        EXPECT_EQ(object.getDict().getKey("/Width").getIntValue(), 1200);
        EXPECT_EQ(object.getDict().getKey("/Height").getIntValue(), 800);
    }
    // One image object, kept at 1200 x 800.
    EXPECT_EQ(images, 1);
}

// Pictures left because decoding them would pass the ceiling are counted, so the caller can say
// why nothing came of them: by their decoded size, by a multi-scan JPEG's buffers, never a picture
// left for another reason.
TEST_F(Optimizer, CountsThePicturesTooLargeToRecompress) {
    struct Case {
        const char* name;
        std::function<QPDFObjectHandle(PDFBuilder&)> image;
        std::uint64_t tooLarge;
    };
    // Against the 1,048,576-byte ceiling, 800 x 600 x 3 = 1,440,000 bytes is over it. The
    // progressive JPEG's buffer, 2 x 800 x 600 x 3 = 2,880,000, is over too, and 300 x 200 x 3 =
    // 180,000 is within. The CMYK picture, 1,920,000 bytes, is over yet expects 0, a picture left
    // for another reason.
    const std::vector<Case> cases{
        {"samples over the ceiling",
         [](PDFBuilder& b) { return addImage(b, 800, 600, "/DeviceRGB", photoSamples(800, 600, 3)); }, 1},
        {"a progressive JPEG whose buffers pass it",
         [](PDFBuilder& b) {
             return addImage(b, 800, 600, "/DeviceRGB",
                             testing_support::pdf::cjpeg(photoSamples(800, 600, 3), 800, 600, 3, {"-progressive"}),
                             "/DCTDecode");
         },
         1},
        {"a picture within it", [](PDFBuilder& b) { return addImage(b, 300, 200, "/DeviceRGB", photoSamples(300, 200, 3)); },
         0},
        {"a CMYK picture over it",
         [](PDFBuilder& b) { return addImage(b, 800, 600, "/DeviceCMYK", photoSamples(800, 600, 4)); }, 0},
    };
    for (const auto& c : cases) {
        PDFBuilder b;
        addXObject(b.addPage(drawXObject("/Im", 100, 75)), "/Im", c.image(b));
        writeAsIs(b.qpdf(), input);
        // A 1 MiB ceiling; the zero cache size takes its default.
        const Optimized optimized = optimizeFile(input, output, 2, {1 << 20, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(optimized.result, 1) << c.name << ": " << optimized.message;
        EXPECT_EQ(optimized.budget.skipped_too_large, c.tooLarge) << c.name;
    }
}

}  // namespace
}  // namespace brimvaler_pdf
