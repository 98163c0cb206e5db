#pragma once

// Fakes for the service's tests: a replacer whose checks accept every candidate, codecs and
// compressors driven by the test, a disposer that can block, and a recorder of what the callbacks
// saw. Header-only, so the folder's library does not pick it up.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/documents/pdf_validation.h"
#include "engine/files/file_replacer.h"
#include "engine/files/replacement_checks.h"
#include "engine/service/compression_service.h"
#include "engine/video/video_validation.h"
#include "platform/runtime/task.h"
#include "tests/support/eventually.h"
#include "tests/support/test_support.h"

namespace zorvane::service_testing {

using Path = std::filesystem::path;
using testing_support::Bytes;
using testing_support::eventually;
using testing_support::Latch;
using Stage = FileCompressionProgress::Stage;

// A result's case, and its error's technical detail when it has one: for failure messages.
inline std::string described(const CompressionOutcome::Result& result) {
    std::string text(result.caseName());
    if (result.error()) text += ": " + result.error()->technicalDetail();
    return text;
}

inline ReplacementChecks acceptingChecks() {
    ReplacementChecks checks;
    checks.validateImageResult = [](const Path&, const Path&, ImageFormat, CompressionLevel) {};
    checks.describePDF = [](const Path&) { return std::make_shared<const PDFDescriptor>(); };
    checks.comparePDF = [](const PDFDescriptor&, CompressionLevel, const PDFDescriptor&) {
        return std::optional<std::string>();
    };
    checks.readSVGStructure = [](std::span<const std::uint8_t>) {};
    checks.compareSVG = [](const Path&, const Path&) {};
    checks.inspectOffice = [](const Path&, OfficeFormat) {
        OfficeDescriptor descriptor;
        descriptor.fingerprint = "fingerprint";
        return descriptor;
    };
    checks.verifyOfficeUnchanged = [](const Path&, OfficeFormat, const std::optional<std::string>&) {};
    checks.inspectVideo = [](const Path&) { return std::make_shared<const VideoDescriptor>(); };
    checks.videoChangeExplanation = [](const VideoDescriptor&, const VideoDescriptor&) {
        return std::optional<std::string>();
    };
    checks.validateAudioCandidate = [](const Path&, const Path&) {};
    return checks;
}

class FakeInspector final : public ImageInspecting {
public:
    PixelSize inspect(const Path&) const override { return PixelSize{1, 1}; }
};

// Moves originals into a folder of the test; can hold every disposal until the test lets it go.
class FakeDisposer final : public OriginalDisposing {
public:
    explicit FakeDisposer(Path trash) : trash_(std::move(trash)) {
        std::filesystem::create_directories(trash_);
    }

    void blockDisposals() { block_ = true; }
    Latch& entered() { return entered_; }
    Latch& release() { return release_; }

    std::optional<Path> dispose(const Path& url) override {
        if (block_) {
            entered_.open();
            release_.wait();
        }
        const Path to = trash_ / (std::to_string(++count_) + "-" + url.filename().string());
        std::filesystem::rename(url, to);
        return to;
    }
    bool isInTrash(const Path&) override { return false; }

private:
    Path trash_;
    std::atomic<bool> block_{false};
    std::atomic<int> count_{0};
    Latch entered_;
    Latch release_;
};

inline FileReplacer fakeReplacer(std::shared_ptr<OriginalDisposing> disposer, bool commits = true) {
    return FileReplacer(std::make_shared<FakeInspector>(), std::move(disposer), commits, acceptingChecks(),
                        {}, [](const OfficeDescriptor&, const Path&, CompressionLevel) {});
}

// An image codec whose encode the test supplies.
class FakeCodec final : public ImageCodec {
public:
    using Encode = std::function<CodecOutput(const Path& source, const Path& destination, CompressionLevel,
                                             const MetadataPolicy&, CompressionEffort)>;
    FakeCodec(ImageFormat format, Encode encode) : format_(format), encode_(std::move(encode)) {}
    ImageFormat format() const override { return format_; }
    CodecOutput encode(const Path& source, const Path& destination, CompressionLevel level,
                       const MetadataPolicy& metadata, CompressionEffort effort) const override {
        return encode_(source, destination, level, metadata, effort);
    }

private:
    ImageFormat format_;
    Encode encode_;
};

class FakeCompressor final : public MediaCompressor {
public:
    using Compress = std::function<CodecOutput(const Path& source, const Path& destination, CompressionLevel,
                                               CompressionEffort)>;
    explicit FakeCompressor(Compress compress, std::function<bool(const MediaFormat&)> supports = {})
        : compress_(std::move(compress)), supports_(std::move(supports)) {}
    bool supports(const MediaFormat& format) const override { return !supports_ || supports_(format); }
    CodecOutput compress(const Path& source, const Path& destination, CompressionLevel level,
                         CompressionEffort effort) const override {
        return compress_(source, destination, level, effort);
    }

private:
    Compress compress_;
    std::function<bool(const MediaFormat&)> supports_;
};

// Writes bytes at the candidate and answers wrote.
inline CodecOutput writeCandidate(const Path& destination, const Bytes& bytes,
                                  std::optional<double> quality = 0.75, bool pixelsUntouched = false) {
    testing_support::writeFile(destination, bytes);
    return CodecOutput::wrote(quality, pixelsUntouched);
}

// Content with the leading bytes that detection recognises, padded to a size.
inline Bytes content(std::string_view head, std::size_t size) {
    Bytes bytes = testing_support::bytesOf(head);
    bytes.resize(std::max(size, bytes.size()), ' ');
    return bytes;
}
inline Bytes pngBytes(std::size_t size) {
    return content("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", size);
}
inline Bytes tiffBytes(std::size_t size) {
    return content(std::string_view("II*\0\x08\0\0\0", 8), size);
}
inline Bytes gifBytes(std::size_t size) {
    return content("GIF89a", size);
}
inline Bytes pdfBytes(std::size_t size) {
    return content("%PDF-1.4\n", size);
}
inline Bytes svgBytes(std::size_t size) {
    return content("<svg xmlns=\"http://www.w3.org/2000/svg\">", size);
}
inline Bytes mp4Bytes(std::size_t size, std::string_view brand = "isom") {
    std::string head(
        "\0\0\0\x18"
        "ftyp",
        8);
    head += brand;
    head += std::string("\0\0\0\0", 4);
    return content(head, size);
}
inline Bytes m4aBytes(std::size_t size) {
    return mp4Bytes(size, "M4A ");
}

// What the callbacks of the batches saw, in order.
class Recorder {
public:
    struct Event {
        enum class Kind { progress, outcome } kind;
        Path url;
        FileCompressionProgress progress;
        std::optional<CompressionOutcome> outcome;
        int outcomesBefore = 0;  // outcomes reported before this event
    };

    CompressionService::ProgressCallback progress() {
        return [this](const Path& url, const FileCompressionProgress& p) {
            std::lock_guard lock(mutex_);
            events_.push_back(Event{Event::Kind::progress, url, p, std::nullopt, outcomes_});
        };
    }
    CompressionService::OutcomeCallback outcome(std::function<void(const CompressionOutcome&)> also = {}) {
        return [this, also](const CompressionOutcome& o) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(Event{Event::Kind::outcome, o.url, {}, o, outcomes_});
                ++outcomes_;
            }
            if (also) also(o);
        };
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    int outcomeCount() const {
        std::lock_guard lock(mutex_);
        return outcomes_;
    }
    // A started placeholder reports downloading first.
    bool started(const Path& url) const { return startEvent(url).has_value(); }
    int startedCount() const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& e : events_)
            n += e.kind == Event::Kind::progress && e.progress.stage == Stage::downloading;
        return n;
    }
    // How many outcomes had been reported when url started.
    int outcomesAtStart(const Path& url) const {
        const auto start = startEvent(url);
        return start ? start->outcomesBefore : -1;
    }
    std::optional<CompressionOutcome> outcomeOf(const Path& url) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (e.kind == Event::Kind::outcome && e.url == url) return e.outcome;
        }
        return std::nullopt;
    }
    std::vector<FileCompressionProgress> progressOf(const Path& url) const {
        std::lock_guard lock(mutex_);
        std::vector<FileCompressionProgress> seen;
        for (const auto& e : events_) {
            if (e.kind == Event::Kind::progress && e.url == url) seen.push_back(e.progress);
        }
        return seen;
    }

private:
    std::optional<Event> startEvent(const Path& url) const {
        std::lock_guard lock(mutex_);
        for (const auto& e : events_) {
            if (e.kind == Event::Kind::progress && e.url == url && e.progress.stage == Stage::downloading)
                return e;
        }
        return std::nullopt;
    }

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    int outcomes_ = 0;
};

// A batch run in a task of its own, so the test can watch it, stop its files and cancel it.
class BackgroundBatch {
public:
    explicit BackgroundBatch(std::function<std::vector<CompressionOutcome>()> batch)
        : state_(std::make_shared<State>()) {
        task_ = platform::Task::unstructured([state = state_, batch = std::move(batch)] {
            auto outcomes = batch();
            std::lock_guard lock(state->mutex);
            state->outcomes = std::move(outcomes);
        });
    }
    ~BackgroundBatch() {
        if (task_) task_.wait();
    }
    void cancel() { task_.cancel(); }
    std::vector<CompressionOutcome> wait() {
        task_.wait();
        std::lock_guard lock(state_->mutex);
        return state_->outcomes;
    }
    bool isFinished() const { return task_.isFinished(); }

private:
    struct State {
        std::mutex mutex;
        std::vector<CompressionOutcome> outcomes;
    };
    std::shared_ptr<State> state_;
    platform::Task task_;
};

// Opens latches when a test's scope ends, also after a failed assertion, so blocked work can end
// before the service waits for it.
class OpenOnExit {
public:
    explicit OpenOnExit(std::vector<Latch*> latches) : latches_(std::move(latches)) {}
    ~OpenOnExit() {
        for (auto* latch : latches_) latch->open();
    }
    OpenOnExit(const OpenOnExit&) = delete;
    OpenOnExit& operator=(const OpenOnExit&) = delete;

private:
    std::vector<Latch*> latches_;
};

// The environment of every service test: an isolated home, a working folder, the file-system
// double (exclusive renaming on, so the temporary folder's volume is accepted), and a disposer.
struct ServiceTestBase : ::testing::Test {
    testing_support::IsolatedHome home;
    testing_support::TempDir dir;
    testing_support::FakeEnvironment environment;
    std::optional<platform::fs::ScopedEnvironment> installed;
    std::shared_ptr<FakeDisposer> disposer = std::make_shared<FakeDisposer>(dir / "trash");
    Recorder recorder;

    ServiceTestBase() {
        environment.setExclusiveRenaming(true);
        installed.emplace(environment);
    }

    Path file(const std::string& name, const Bytes& bytes) {
        const Path path = dir / name;
        testing_support::writeFile(path, bytes);
        return path;
    }
    Path placeholder(const std::string& name, const Bytes& bytes = testing_support::bytesOf("plain text")) {
        const Path path = file(name, bytes);
        environment.markPlaceholder(path);
        return path;
    }
};

}  // namespace zorvane::service_testing
