#pragma once

// PDF work on a user's file runs in a child process of our own, "brimvaler-pdf-worker": describing
// a PDF and rewriting it through the optimiser both run poppler and qpdf over input that can ask
// for any amount of memory and time. The child limits its own address space and processor time
// before it reads a byte, checks what the document will cost (decoded stream bytes, JPEG buffers
// and scans, form draws) before poppler or the optimiser see it, and is killed when the task stops
// or a time budget runs out. Whatever happens in it, this process gets an answer: a description, a
// written file, a refusal, or a Failure.
// The check, the description and the optimiser all read a damaged file as qpdf repairs it, so an
// original is compared with its rewrite as the one document both come from.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/documents/pdf_descriptor.h"
#include "native/pdf/brimvaler_pdf.h"

namespace zorvane {

class PDFWorker {
public:
    struct Budget {
        // The child's whole address space.
        std::uint64_t memoryBytes = 0;
        // What the document may cost, checked before anything interprets it.
        brimvaler_pdf_limits limits{};
        // The optimiser's ceiling for one image.
        std::uint64_t maxDecodedBytes = 0;
        // A file may take fileTime plus pageTime for each of its pages, never more than timeCeiling;
        // while a PDF is described, one page may take at most pageTime.
        std::chrono::milliseconds fileTime{0};
        std::chrono::milliseconds pageTime{0};
        std::chrono::milliseconds timeCeiling{0};

        // From the machine's memory: a quarter of it, at least 2 GiB and at most 8 GiB.
        static Budget standard();
    };

    class Failure : public std::exception {
    public:
        enum class Case : std::uint8_t {
            overBudget,   // the document costs more than a limit allows
            pageTooComplex,  // a page draws more forms than the per-page budget; limit() says how many
            outOfMemory,  // the child ran out of its address space
            timedOut,     // a time budget ran out and the child was killed
            crashed,      // the child ended without an answer
            failed,       // the work failed; the reason is its message
        };
        Failure(Case kind, std::string reason, std::uint64_t limit = 0)
            : kind_(kind), reason_(std::move(reason)), limit_(limit) {}
        Case kind() const { return kind_; }
        std::uint64_t limit() const { return limit_; }
        const char* what() const noexcept override { return reason_.c_str(); }

    private:
        Case kind_;
        std::string reason_;
        std::uint64_t limit_;
    };

    // written: the optimiser wrote the file; picturesTooLarge: it did, but left pictures alone that
    // were too large to recompress within its memory ceiling.
    enum class Written : std::uint8_t { written, encrypted, picturesTooLarge };

    // Describes the PDF as PDFInspector::describe does. Throws PDFInspector::Failure for its
    // refusals, Failure, platform::Cancelled (the child is killed first), or std::system_error
    // when the file cannot be opened or the child started.
    static PDFDescriptor describe(const std::filesystem::path& url,
                                  const Budget& budget = Budget::standard());

    // Runs the optimiser on source, writing destination: written (or picturesTooLarge), or encrypted
    // when the optimiser refuses an encrypted document (nothing is written then). Throws as describe does; an
    // optimiser failure is Failure failed with the optimiser's message.
    static Written optimize(const std::filesystem::path& source, const std::filesystem::path& destination,
                            int level, int effort, const Budget& budget = Budget::standard());

    // The worker program's body: its main calls this with its arguments.
    static int serve(int argc, char** argv);

    // Where the worker program is, in this program's installed layout. Throws
    // platform::MissingHelper when it is not there.
    static std::filesystem::path program();
};

}  // namespace zorvane
