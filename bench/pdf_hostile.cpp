// Hostile PDFs through the PDF worker as the engine runs them: for each file, the time to an
// answer and the peak memory of this process and of the worker, each measured in a fresh fork so
// one file's peak does not hide the next one's. Prints a table; not a test.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/documents/pdf_validation.h"
#include "engine/documents/pdf_worker.h"
#include "tests/support/pdf/hostile_pdfs.h"
#include "tests/support/pdf/pdf_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string outcomeOf(const fs::path& file, const fs::path& out) {
    try {
        zorvane::PDFWorker::describe(file);
    } catch (const std::exception& error) {
        return std::string("describe: ") + error.what();
    }
    try {
        zorvane::PDFWorker::optimize(file, out, 2, 0);
    } catch (const std::exception& error) {
        return std::string("optimize: ") + error.what();
    }
    return "described and rewritten";
}

void measure(const std::string& name, const fs::path& file, const fs::path& out) {
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const auto start = std::chrono::steady_clock::now();
        const std::string outcome = outcomeOf(file, out);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage self{};
        rusage children{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &children);
        std::printf("%-48s %9.2f s %9.1f MiB %9.1f MiB  %s\n", name.c_str(), seconds, self.ru_maxrss / 1024.0,
                    children.ru_maxrss / 1024.0, outcome.c_str());
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("brimvaler-pdf-hostile-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("%-48s %11s %13s %13s  %s\n", "file", "time", "engine peak", "worker peak", "outcome");
    {
        const fs::path file = dir / "ordinary.pdf";
        testing_support::pdf::PDFBuilder b;
        for (int n = 0; n < 20; ++n)
            b.addPage(testing_support::pdf::PDFBuilder::textContent("An ordinary page"));
        b.write(file);
        measure("an ordinary PDF of 20 text pages", file, dir / "out.pdf");
    }
    for (const auto& hostile : testing_support::pdf::hostilePDFs()) {
        const fs::path file = dir / "hostile.pdf";
        hostile.make(file);
        fs::remove(dir / "out.pdf");
        measure(hostile.name + " (" + std::to_string(fs::file_size(file) / 1024) + " KiB)", file,
                dir / "out.pdf");
    }
    fs::remove_all(dir);
    return 0;
}
