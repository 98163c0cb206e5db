// brimvaler-batch: runs the engine on files and folders from the command line, for benchmarks and
// end-to-end checks on real files. A developer's tool beside the product.
//
//   brimvaler-batch [--level light|optimal|hard | --convert TARGET] [--effort standard|maximum]
//                   [--dry-run] PATH...
//   brimvaler-batch --help | -h
//
// Compress mode (the default, level optimal) runs at maximum effort (or the one given) without
// conversion suggestions; --convert writes copies for TARGET (jpeg, png, heic, webp, apng, mp4, m4a,
// extractAudio). --dry-run (compress mode only) builds the replacer with commits off: nothing is
// replaced, a passing candidate is reported as wouldCompress. Paths are collected as a drop would
// be. One JSON line is printed per file as it finishes (files a cancelled batch never started
// follow at its end), then a summary line; json_line.h says how paths are escaped. Ctrl-C (or
// SIGTERM) cancels the batch: running files end cancelled unless their commit has begun; a stop
// while the paths are still being collected leaves the rest uncollected, and the summary says so
// ("collectionCut"), with the process's peak resident memory and the image memory budget's shared
// limit beside it. The exit code is 0 when the batch ran or the usage was asked for, 2 for a
// usage error.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/json_line.h"
#include "engine/files/file_collector.h"
#include "engine/images/core/image_memory_budget.h"
#include "engine/service/standard_compression_service.h"
#include "platform/runtime/task_context.h"

namespace {

using namespace zorvane;
using brimvaler_bench::JSONLine;
using Path = std::filesystem::path;

struct Options {
    bool help = false;
    std::optional<CompressionLevel> level;
    std::optional<ExportFormat> target;
    std::optional<CompressionEffort> effort;
    bool dryRun = false;
    std::vector<Path> paths;
};

void printUsage(std::ostream& out) {
    out << "usage: brimvaler-batch [--level light|optimal|hard | --convert TARGET] [--effort "
           "standard|maximum]\n"
        << "                       [--dry-run] PATH...\n"
        << "       brimvaler-batch --help | -h\n"
        << "  TARGET: jpeg, png, heic, webp, apng, mp4, m4a, extractAudio\n";
}

int usageError(const std::string& problem) {
    std::cerr << "brimvaler-batch: " << problem << "\n";
    printUsage(std::cerr);
    return 2;
}

std::optional<Options> parse(int argc, char** argv, std::string& problem) {
    Options options;
    bool pathsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument(argv[i]);
        if (!pathsOnly && argument == "--") {
            pathsOnly = true;
        } else if (!pathsOnly && (argument == "--help" || argument == "-h")) {
            options.help = true;
            return options;
        } else if (!pathsOnly &&
                   (argument == "--level" || argument == "--convert" || argument == "--effort")) {
            if (i + 1 >= argc) {
                problem = std::string(argument) + " needs a value";
                return std::nullopt;
            }
            const std::string_view value(argv[++i]);
            if (argument == "--level") {
                options.level = CompressionLevel::fromRawValue(value);
                if (!options.level) problem = "unknown level: " + std::string(value);
            } else if (argument == "--effort") {
                options.effort = CompressionEffort::fromRawValue(value);
                if (!options.effort) problem = "unknown effort: " + std::string(value);
            } else {
                options.target = ExportFormat::fromRawValue(value);
                if (!options.target) problem = "unknown conversion target: " + std::string(value);
            }
            if (!problem.empty()) return std::nullopt;
        } else if (!pathsOnly && argument == "--dry-run") {
            options.dryRun = true;
        } else if (!pathsOnly && argument.starts_with("--")) {
            problem = "unknown option: " + std::string(argument);
            return std::nullopt;
        } else {
            options.paths.push_back(std::filesystem::absolute(Path(argv[i])).lexically_normal());
        }
    }
    if (options.level && options.target) {
        problem = "give either --level or --convert";
        return std::nullopt;
    }
    if (options.effort && options.target) {
        problem = "--effort applies to compress mode only";
        return std::nullopt;
    }
    if (options.dryRun && options.target) {
        problem = "--dry-run applies to compress mode only: conversions write copies";
        return std::nullopt;
    }
    if (options.paths.empty()) {
        problem = "no paths given";
        return std::nullopt;
    }
    return options;
}

// The size of a collected item as it is now; 0 for anything that is not a regular file.
std::int64_t sizeOf(const Path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    return status.st_size;
}

std::int64_t peakResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

std::string declineText(const CodecDeclineReason& reason) {
    std::string text(reason.caseName());
    switch (reason.kind()) {
        case CodecDeclineReason::Case::unsupportedVariant:
        case CodecDeclineReason::Case::animated:
        case CodecDeclineReason::Case::repeatedLossyCompression:
            text += " " + std::string(reason.format().rawValue());
            break;
        case CodecDeclineReason::Case::dimensionsExceedFormatLimit:
            text += " " + std::string(reason.format().rawValue()) + " " + std::to_string(reason.maximum());
            break;
        case CodecDeclineReason::Case::pageTooComplex:
            text += " " + std::to_string(reason.maximum());
            break;
        default:
            break;
    }
    return text;
}

std::string outcomeLine(const CompressionOutcome& outcome) {
    using Case = CompressionOutcome::Result::Case;
    const auto& result = outcome.result;
    JSONLine line;
    line.string("path", outcome.url.native()).string("result", result.caseName());
    switch (result.kind()) {
        case Case::compressed:
        case Case::wouldCompress:
            line.number("originalBytes", result.originalBytes())
                .number("newBytes", result.newBytes())
                .null("detail");
            break;
        case Case::converted:
            line.number("bytes", result.bytes())
                .string("destination", result.destination().native())
                .boolean("auxiliaryImagesLeftOut", result.auxiliaryImagesLeftOut());
            if (const auto& left = result.subtitleTracksLeftOut(); left.empty()) {
                line.null("subtitleTracksLeftOut");
            } else {
                // "2 (jpn, ASS), 3 (PGS)": each by its place, language and format.
                std::string named;
                for (const auto& track : left) {
                    if (!named.empty()) named += ", ";
                    std::string known = track.language.value_or("");
                    if (!track.format.empty()) known += (known.empty() ? "" : ", ") + track.format;
                    named += std::to_string(track.position) + (known.empty() ? "" : " (" + known + ")");
                }
                line.string("subtitleTracksLeftOut", named);
            }
            line.null("detail");
            break;
        case Case::alreadyOptimal:
            line.number("bytes", result.bytes()).null("detail");
            break;
        case Case::unchanged:
            line.number("bytes", result.bytes()).string("detail", declineText(*result.reason()));
            break;
        case Case::unsupported:
            if (result.detectedFormat()) {
                line.string("detail", "detected " + *result.detectedFormat());
            } else {
                line.null("detail");
            }
            break;
        case Case::failed: {
            const auto& error = *result.error();
            std::string detail(error.caseName());
            if (const auto technical = error.technicalDetail(); !technical.empty())
                detail += ": " + technical;
            line.string("detail", detail);
            break;
        }
        case Case::cancelled:
            line.null("detail");
            break;
    }
    if (outcome.pixelsUntouched) line.boolean("pixelsUntouched", true);
    if (outcome.quality) line.decimal("quality", *outcome.quality);
    return line.finish();
}

// Waits for SIGINT or SIGTERM and asks the batch to stop; SIGUSR1 ends the thread. The signals are
// blocked in every thread, so none is delivered to a handler: this thread takes them with sigwait.
class SignalWatcher {
public:
    explicit SignalWatcher(std::stop_source source) : source_(std::move(source)) {
        // A stop signal that came while the signals were already blocked (a parent can start the
        // program so) is pending: it counts before any work starts.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        const timespec now{};
        if (::sigtimedwait(&stops, nullptr, &now) > 0) requestStop();
        thread_ = std::thread([this] { watch(); });
    }
    ~SignalWatcher() {
        ::pthread_kill(thread_.native_handle(), SIGUSR1);
        thread_.join();
    }

    static sigset_t signals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        return set;
    }

private:
    void watch() {
        const sigset_t set = signals();
        for (;;) {
            int signal = 0;
            if (::sigwait(&set, &signal) != 0) continue;
            if (signal == SIGUSR1) return;
            requestStop();
        }
    }

    void requestStop() {
        if (!source_.stop_requested()) std::cerr << "brimvaler-batch: stopping…\n";
        source_.request_stop();
    }

    std::stop_source source_;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string problem;
    const auto options = parse(argc, argv, problem);
    if (!options) return usageError(problem);
    if (options->help) {
        printUsage(std::cout);
        return 0;
    }

    // Before any thread exists, so every thread inherits the mask.
    const sigset_t signals = SignalWatcher::signals();
    if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        std::perror("brimvaler-batch: pthread_sigmask");
        return 1;
    }
    std::stop_source stop;
    SignalWatcher watcher(stop);
    platform::StopTokenScope scope(stop.get_token());

    const auto started = std::chrono::steady_clock::now();
    const auto mode = options->target ? FileCollector::Mode::convert : FileCollector::Mode::compress;
    const std::vector<Path> files = FileCollector::collect(options->paths, mode).files;
    // The collector stops early, with what it has, when asked to stop.
    const bool collectionCut = stop.stop_requested();
    std::vector<std::int64_t> sizesBefore;
    sizesBefore.reserve(files.size());
    for (const auto& file : files) sizesBefore.push_back(sizeOf(file));

    auto service = makeStandardCompressionService(!options->dryRun);
    std::set<Path> reported;
    auto print = [](const CompressionOutcome& outcome) {
        const std::string line = outcomeLine(outcome) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
    auto onOutcome = [&](const CompressionOutcome& outcome) {
        reported.insert(outcome.url);
        print(outcome);
    };
    const auto outcomes =
        options->target ? service->convert(files, *options->target, {}, onOutcome)
                        : service->compressWithProgress(
                              files, options->level.value_or(CompressionLevel::optimal),
                              options->effort.value_or(CompressionEffort::maximum), false, {}, onOutcome);
    // Files never started because the batch was cancelled are not reported by the batch.
    for (const auto& outcome : outcomes) {
        if (reported.count(outcome.url) == 0) print(outcome);
    }

    std::int64_t before = 0;
    std::int64_t after = 0;
    std::int64_t written = 0;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const auto& result = outcomes[i].result;
        before += sizesBefore[i];
        switch (result.kind()) {
            case CompressionOutcome::Result::Case::compressed:
            case CompressionOutcome::Result::Case::wouldCompress:
                after += result.newBytes();
                break;
            case CompressionOutcome::Result::Case::converted:
                after += sizesBefore[i];
                written += result.bytes();
                break;
            default:
                after += sizesBefore[i];
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string summary = JSONLine()
                                    .boolean("summary", true)
                                    .number("files", static_cast<long long>(files.size()))
                                    .number("bytesBefore", before)
                                    .number("bytesAfter", after)
                                    .number("bytesWritten", written)
                                    .decimal("wallSeconds", seconds)
                                    .boolean("cancelled", stop.stop_requested())
                                    .boolean("collectionCut", collectionCut)
                                    .number("peakResidentBytes", peakResidentBytes())
                                    .number("imageSharedLimit", ImageMemoryBudget::sharedLimit())
                                    .finish() +
                                "\n";
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fflush(stdout);
    return 0;
}
