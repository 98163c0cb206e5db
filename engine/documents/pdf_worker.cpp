/*
 * Runs PDF description and optimisation in a helper child process that has its own memory and CPU
 * limits. The parent's Conversation starts the child with the checked input as descriptor 3 and
 * reads framed answers from the child's standard output. Page-count and page-start frames stretch
 * the deadlines, and the first other frame becomes the answer. describe and optimize turn that
 * answer into a descriptor, a Written value or a thrown failure. serve is the child's entry point:
 * it checks the document's limits, then does the work and writes the frames.
 */
#include "engine/documents/pdf_worker.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/common/utf8.h"
#include "engine/documents/pdf_descriptor_codec.h"
#include "engine/documents/pdf_validation.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/physical_memory.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kProgramName = "brimvaler-pdf-worker";
// The input file in the child: its descriptor, and the path through which qpdf opens it.
constexpr int kInputDescriptor = 3;
constexpr std::string_view kInput = "/proc/self/fd/3";
// More than any description a real document yields (its pages' whole text included).
constexpr std::size_t kMaxAnswerBytes = 268'435'456;
constexpr int kPollMilliseconds = 20;

// The child's answer: frames of a tag byte, a 32-bit little-endian length and the payload.
enum Tag : std::uint8_t {
    pageCount = 'N',    // 8 bytes: the number of pages
    pageStarted = 'P',  // describing a page begins
    description = 'D',  // the encoded descriptor
    refusal = 'R',      // PDFInspector::Failure: its case, then 8 bytes of page index
    overLimit = 'L',    // the limit the document passes, as text
    tooComplex = 'C',   // a page over the form-draw budget: 8 bytes of the budget, then the text
    outOfMemory = 'M',  // an allocation failed
    failure = 'F',      // the work failed, with its message
    written = 'O',      // the optimiser wrote the file; 8 bytes: pictures too large to recompress
    encrypted = 'E',    // the optimiser refused an encrypted document
};

// ---- the child's side ----

// Set once an allocation fails: the libraries turn such a failure into errors of their own
// ("errors while decoding content stream"), which would hide the cause.
std::atomic<bool> memoryExhausted{false};

// Installed as the new-handler: it records the failure, then throws bad_alloc, so the failed
// allocation still ends as an exception.
void onMemoryExhausted() {
    memoryExhausted = true;
    throw std::bad_alloc();
}

// Retries after an interrupted write and continues after partial writes. A failed or zero-length
// write ends the child with status 3, which the parent reports as a crash unless an answer frame
// had already arrived.
void writeAll(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        const ssize_t count = ::write(STDOUT_FILENO, bytes, length);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) ::_exit(3);
        bytes += count;
        length -= static_cast<std::size_t>(count);
    }
}

// For example, a 300-byte description goes out as 'D', 2C 01 00 00, then the 300 bytes.
void sendFrame(Tag tag, std::span<const std::uint8_t> payload = {}) {
    std::array<std::uint8_t, 5> header{tag};
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) header[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    writeAll(header.data(), header.size());
    writeAll(payload.data(), payload.size());
}

void sendText(Tag tag, std::string_view text) {
    sendFrame(tag, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes littleEndian(std::uint64_t value) {
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// Reads at most eight bytes; a shorter span leaves the high bytes zero, and an empty span gives 0.
std::uint64_t readLittleEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8 && i < bytes.size(); ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return value;
}

// Text that is not a number reads as 0.
std::uint64_t number(const char* text) {
    return std::strtoull(text, nullptr, 10);
}

// One pageStarted frame before each page restarts the parent's per-page deadline; the whole
// descriptor then goes out as a single description frame.
void serveDescribe() {
    // Each page's start: the parent gives every page the same time.
    const auto descriptor =
        PDFInspector::describe(kInputDescriptor, [](std::size_t, std::size_t) { sendFrame(pageStarted); });
    sendFrame(description, PDFDescriptorCodec::encode(descriptor));
}

// A result of 1 means the file was written. Otherwise the message is matched against the encrypted
// refusal first, and the memory flag is checked before reporting the message as a generic failure,
// because the libraries may word an allocation failure as an error of their own.
void serveOptimize(const char* destination, int level, int effort, std::uint64_t maxDecodedBytes) {
    brimvaler_pdf_budget budget{};
    budget.max_decoded_bytes = maxDecodedBytes;
    std::array<char, 1024> message{};
    const int result = brimvaler_pdf_optimize_with_budget(std::string(kInput).c_str(), destination, level,
                                                          effort, &budget, message.data(), message.size());
    // The eight-byte count of pictures too large to recompress; the parent treats any nonzero
    // count as picturesTooLarge.
    if (result == 1) return sendFrame(written, littleEndian(budget.skipped_too_large));
    // strnlen keeps the text within the 1024-byte buffer even if it is not terminated.
    const std::string_view text(message.data(), ::strnlen(message.data(), message.size()));
    if (text == BRIMVALER_PDF_ENCRYPTED_MESSAGE) return sendFrame(encrypted);
    if (memoryExhausted) return sendFrame(outOfMemory);
    sendText(failure, text);
}

// ---- the parent's side ----

struct Answer {
    std::optional<Tag> tag;
    Bytes payload;
};

// One run of the child for one file, from start to exit. It owns the child process and keeps the
// deadlines and the first answer frame.
class Conversation {
public:
    Conversation(const std::filesystem::path& source, const std::vector<std::string>& arguments,
                 const PDFWorker::Budget& budget)
        : budget_(budget), start_(Clock::now()) {
        // The child reads the file this safe open checked, never whatever a link puts at the path.
        const platform::fs::UniqueFd input = platform::fs::openRegularFile(source);
        child_.emplace(PDFWorker::program(), arguments, input.get());
        // Until the child reports the page count, the whole file gets fileTime, capped by the
        // ceiling; with the standard budget that is 2 minutes.
        fileDeadline_ = start_ + std::min(budget.fileTime, budget.timeCeiling);
    }

    // First reads while the output is open, checking cancellation, the size of unread output and
    // both deadlines every 20 ms. Once the output closes, it waits for the exit within the file
    // deadline only.
    Answer run() {
        Bytes buffer;
        std::size_t consumed = 0;
        bool open = true;
        while (open) {
            if (platform::isCancelled()) {
                child_->kill();
                throw platform::Cancelled();
            }
            open = child_->readOutput(buffer, kMaxAnswerBytes, kPollMilliseconds);
            consumed = readFrames(buffer, consumed);
            if (buffer.size() >= kMaxAnswerBytes) {
                child_->kill();
                throw PDFWorker::Failure(PDFWorker::Failure::Case::overBudget,
                                         "the PDF's description is larger than its budget");
            }
            const auto now = Clock::now();
            // The page deadline is armed only between a pageStarted frame and the answer; the file
            // deadline always applies.
            if (now > fileDeadline_ || (pageDeadline_ && now > *pageDeadline_)) {
                child_->kill();
                throw timedOut();
            }
        }
        // The output closed: the child is ending. It gets the rest of its time to do so.
        for (;;) {
            if (const auto exit = child_->poll()) return conclude(*exit);
            if (platform::isCancelled()) {
                child_->kill();
                throw platform::Cancelled();
            }
            if (Clock::now() > fileDeadline_) {
                child_->kill();
                throw timedOut();
            }
            std::vector<std::uint8_t> ignored;
            (void)child_->readOutput(ignored, 0, kPollMilliseconds);
            ::usleep(kPollMilliseconds * 1000);
        }
    }

private:
    static PDFWorker::Failure timedOut() {
        return PDFWorker::Failure(PDFWorker::Failure::Case::timedOut,
                                  "the PDF took longer than its time budget");
    }

    // Handles the complete frames from `from`; returns where the first incomplete one starts.
    std::size_t readFrames(Bytes& buffer, std::size_t from) {
        // Each frame needs its 5-byte header and its full payload. For example, a bare 'P' header
        // of length 0 advances `from` by 5.
        while (buffer.size() - from >= 5) {
            const auto tag = static_cast<Tag>(buffer[from]);
            std::uint32_t length = 0;
            for (int i = 0; i < 4; ++i) length |= std::uint32_t{buffer[from + 1 + i]} << (8 * i);
            if (buffer.size() - from - 5 < length) break;
            const std::span<const std::uint8_t> payload(buffer.data() + from + 5, length);
            from += 5 + length;
            // The deadline becomes start + min(fileTime + pageTime x pages, ceiling), with pages
            // capped at a million so the product stays in range. With the standard budget, 10
            // pages give 2 min + 300 s = 7 min.
            if (tag == pageCount) {
                const std::uint64_t pages = readLittleEndian(payload);
                const auto allowed =
                    budget_.fileTime +
                    budget_.pageTime * static_cast<std::int64_t>(std::min<std::uint64_t>(pages, 1'000'000));
                fileDeadline_ = start_ + std::min(allowed, budget_.timeCeiling);
            } else if (tag == pageStarted) {
                pageDeadline_ = Clock::now() + budget_.pageTime;
            } else if (!answer_.tag) {
                answer_.tag = tag;
                answer_.payload.assign(payload.begin(), payload.end());
                pageDeadline_.reset();
            }
        }
        // Frames already handled are dropped, so a long description is held once.
        if (from > 0 && (from == buffer.size() || from > (1u << 20))) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(from));
            from = 0;
        }
        return from;
    }

    // An answer that arrived wins, however the child ended. Death by SIGXCPU from the CPU limit,
    // or by SIGKILL, counts as a timeout. Any other end without an answer is a crash, reported
    // with its exit code or signal.
    Answer conclude(const platform::ChildProcess::Exit& exit) {
        if (answer_.tag) return std::move(answer_);
        if (!exit.exited && (exit.signal == SIGXCPU || exit.signal == SIGKILL)) throw timedOut();
        const std::string how =
            exit.exited ? "exit code " + std::to_string(exit.code) : "signal " + std::to_string(exit.signal);
        throw PDFWorker::Failure(PDFWorker::Failure::Case::crashed,
                                 "the PDF worker stopped without an answer (" + how + ")");
    }

    PDFWorker::Budget budget_;
    Clock::time_point start_;
    Clock::time_point fileDeadline_;
    std::optional<Clock::time_point> pageDeadline_;
    std::optional<platform::ChildProcess> child_;
    Answer answer_;
};

// The order matches serve's argv[1..8]: command, memory, CPU seconds, then the five limits. The
// seconds are the ceiling rounded down plus one, so 1 hour gives 3601.
std::vector<std::string> commonArguments(std::string_view command, const PDFWorker::Budget& budget) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget.timeCeiling).count() + 1;
    const auto& l = budget.limits;
    return {std::string(command),
            std::to_string(budget.memoryBytes),
            std::to_string(seconds),
            std::to_string(l.max_stream_bytes),
            std::to_string(l.max_document_bytes),
            std::to_string(l.max_jpeg_buffer_bytes),
            std::to_string(l.max_jpeg_scans),
            std::to_string(l.max_form_draws)};
}

// The answers every command may give instead of its own.
[[noreturn]] void throwCommon(const Answer& answer, const PDFWorker::Budget& budget) {
    const std::string text = decodeUTF8Repairing(answer.payload);
    switch (answer.tag.value_or(failure)) {
        case overLimit:
            throw PDFWorker::Failure(PDFWorker::Failure::Case::overBudget, text);
        case tooComplex:
            if (answer.payload.size() < 8) break;
            throw PDFWorker::Failure(
                PDFWorker::Failure::Case::pageTooComplex,
                decodeUTF8Repairing(std::span(answer.payload).subspan(8)), readLittleEndian(answer.payload));
        case outOfMemory:
            throw PDFWorker::Failure(PDFWorker::Failure::Case::outOfMemory,
                                     "the PDF needs more memory than its budget of " +
                                         std::to_string(budget.memoryBytes) + " bytes");
        case failure:
            throw PDFWorker::Failure(PDFWorker::Failure::Case::failed, text);
        default:
            break;
    }
    throw PDFWorker::Failure(PDFWorker::Failure::Case::crashed, "the PDF worker gave an answer out of turn");
}

}  // namespace

PDFWorker::Budget PDFWorker::Budget::standard() {
    constexpr std::uint64_t gib = 1'073'741'824;
    Budget budget;
    // A quarter of physical memory, clamped to 2..8 GiB. On 16 GiB this gives 4 GiB, a JPEG buffer
    // of 1 GiB, and min(256 MiB, 512 MiB) = 256 MiB of decoded bytes.
    budget.memoryBytes = std::clamp<std::uint64_t>(platform::physicalMemory() / 4, 2 * gib, 8 * gib);
    budget.limits = {};
    budget.limits.max_jpeg_buffer_bytes = budget.memoryBytes / 4;
    budget.maxDecodedBytes = std::min<std::uint64_t>(268'435'456, budget.memoryBytes / 8);
    budget.fileTime = std::chrono::minutes(2);
    budget.pageTime = std::chrono::seconds(30);
    budget.timeCeiling = std::chrono::hours(1);
    return budget;
}

std::filesystem::path PDFWorker::program() {
    return platform::helperProgram(kProgramName);
}

// A descriptor that fails to decode is reported as a crash. A refusal must be exactly a case byte
// plus an eight-byte index; a case byte outside the enum falls through the switch to throwCommon,
// which reports a crash.
PDFDescriptor PDFWorker::describe(const std::filesystem::path& url, const Budget& budget) {
    Conversation conversation(url, commonArguments("describe", budget), budget);
    const Answer answer = conversation.run();
    if (answer.tag == description) {
        try {
            return PDFDescriptorCodec::decode(answer.payload);
        } catch (const PDFDescriptorCodec::Malformed& malformed) {
            throw Failure(Failure::Case::crashed, malformed.what());
        }
    }
    if (answer.tag == refusal && answer.payload.size() == 9) {
        const auto index = static_cast<std::int64_t>(readLittleEndian(std::span(answer.payload).subspan(1)));
        switch (static_cast<PDFInspector::Failure::Case>(answer.payload[0])) {
            case PDFInspector::Failure::Case::pageUnavailable:
                throw PDFInspector::Failure::pageUnavailable(index);
            case PDFInspector::Failure::Case::cannotRender:
                throw PDFInspector::Failure::cannotRender(index);
            case PDFInspector::Failure::Case::notPDF:
                throw PDFInspector::Failure::notPDF();
            case PDFInspector::Failure::Case::encrypted:
                throw PDFInspector::Failure::encrypted();
            case PDFInspector::Failure::Case::signedDocument:
                throw PDFInspector::Failure::signedDocument();
            case PDFInspector::Failure::Case::empty:
                throw PDFInspector::Failure::empty();
        }
    }
    throwCommon(answer, budget);
}

PDFWorker::Written PDFWorker::optimize(const std::filesystem::path& source,
                                       const std::filesystem::path& destination, int level, int effort,
                                       const Budget& budget) {
    // The optimise arguments follow the common ones as argv[9..12]: destination, level, effort and
    // the decoded-byte cap.
    auto arguments = commonArguments("optimize", budget);
    arguments.insert(arguments.end(), {destination.string(), std::to_string(level), std::to_string(effort),
                                       std::to_string(budget.maxDecodedBytes)});
    Conversation conversation(source, arguments, budget);
    const Answer answer = conversation.run();
    if (answer.tag == written)
        return readLittleEndian(answer.payload) > 0 ? Written::picturesTooLarge : Written::written;
    if (answer.tag == encrypted) return Written::encrypted;
    throwCommon(answer, budget);
}

// The child's entry point. It returns 2, with no frame sent, for too few arguments, a failed
// resource limit, an unknown command, or optimize with fewer than 13 arguments; the parent reports
// that as a crash.
int PDFWorker::serve(int argc, char** argv) {
    // Nothing of the parent's but the input stays open here.
    ::close_range(4, ~0U, 0);
    if (argc < 9) return 2;
    const std::string_view command = argv[1];
    // Sets the child's own memory and CPU-time limits from argv[2] and argv[3].
    if (!platform::limitOwnResources(number(argv[2]), number(argv[3]))) return 2;
    std::set_new_handler(&onMemoryExhausted);
    brimvaler_pdf_limits limits{number(argv[4]), number(argv[5]), number(argv[6]),
                                number(argv[7]), number(argv[8]), 0, 0};
    try {
        std::array<char, 1024> message{};
        const int within =
            brimvaler_pdf_check_limits(std::string(kInput).c_str(), &limits, message.data(), message.size());
        // The file's time budget grows with its pages, for every kind of work.
        if (within != -1) sendFrame(pageCount, littleEndian(limits.pages));
        // A page over the form-draw budget is reported before the other limits, along with the
        // budget it exceeded.
        if (within == 0 && limits.page_over_draws != 0) {
            Bytes payload = littleEndian(limits.max_form_draws);
            payload.insert(payload.end(), message.data(), message.data() + ::strnlen(message.data(), message.size()));
            sendFrame(tooComplex, payload);
            return 0;
        }
        if (within == 0) {
            sendText(overLimit, std::string_view(message.data(), ::strnlen(message.data(), message.size())));
            return 0;
        }
        // A document the check cannot read goes on, and gets its refusal from the work itself.
        if (command == "describe") {
            try {
                serveDescribe();
            } catch (const PDFInspector::Failure& refused) {
                Bytes payload{static_cast<std::uint8_t>(refused.kind())};
                const Bytes index = littleEndian(static_cast<std::uint64_t>(refused.pageIndex()));
                payload.insert(payload.end(), index.begin(), index.end());
                sendFrame(refusal, payload);
            }
            return 0;
        }
        if (command == "optimize" && argc >= 13) {
            serveOptimize(argv[9], static_cast<int>(number(argv[10])), static_cast<int>(number(argv[11])),
                          number(argv[12]));
            return 0;
        }
        return 2;
    } catch (const std::bad_alloc&) {
        sendFrame(outOfMemory);
    } catch (const std::exception& error) {
        if (memoryExhausted) {
            sendFrame(outOfMemory);
        } else {
            sendText(failure, error.what());
        }
    }
    return 0;
}

}  // namespace zorvane
