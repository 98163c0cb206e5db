#pragma once

// Fakes shared by the file replacer's tests: encoders, disposers, and the descriptors that only the
// media work defines.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/files/file_replacer.h"
#include "engine/files/trash_disposer.h"
#include "engine/vocabulary/compression_error.h"
#include "platform/runtime/task_context.h"
#include "tests/support/test_support.h"

namespace zorvane {

// The descriptors are opaque to the file-safety layer; the tests give them a body of their own.
struct PDFDescriptor {
    std::string name;
};
struct VideoDescriptor {
    std::string name;
};

namespace replacer_testing {

namespace fs = std::filesystem;

// What a run threw, or that it returned.
struct Thrown {
    std::optional<CompressionError> error;
    bool cancelled = false;
    std::string other;  // the description of any other error
    bool returned = false;
};

template <class F>
Thrown capture(F&& run) {
    Thrown thrown;
    try {
        run();
        thrown.returned = true;
    } catch (const CompressionError& error) {
        thrown.error = error;
    } catch (const platform::Cancelled&) {
        thrown.cancelled = true;
    } catch (const std::exception& error) {
        thrown.other = error.what();
    }
    return thrown;
}

inline std::string describe(const Thrown& thrown) {
    if (thrown.error) return std::string("CompressionError ") + thrown.error->what();
    if (thrown.cancelled) return "Cancelled";
    if (thrown.returned) return "returned";
    return "other error: " + thrown.other;
}

// An encoder that writes a candidate of the given size.
inline FileReplacer::Encode writing(std::size_t bytes, std::optional<double> quality = 0.8,
                                    bool pixelsUntouched = false) {
    return [=](const fs::path& candidate) {
        testing_support::writeFile(candidate, std::string(bytes, 'c'));
        return CodecOutput::wrote(quality, pixelsUntouched);
    };
}

// An encoder that writes the given content.
inline FileReplacer::Encode writingContent(std::string content) {
    return [content = std::move(content)](const fs::path& candidate) {
        testing_support::writeFile(candidate, content);
        return CodecOutput::wrote(std::nullopt, false);
    };
}

// Scratch folders left beside a file: there must never be any once a run has ended.
inline int scratchFoldersIn(const fs::path& folder) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".Brimvaler-")) ++count;
    }
    return count;
}

// Disposes through the real Trash, with hooks around the move.
class HookedDisposer final : public OriginalDisposing {
public:
    std::function<void()> before;
    std::function<std::optional<fs::path>(std::optional<fs::path>)> after;
    std::atomic<int> disposals{0};

    std::optional<fs::path> dispose(const fs::path& url) override {
        ++disposals;
        if (before) before();
        auto trashed = TrashDisposer().dispose(url);
        return after ? after(trashed) : trashed;
    }
    bool isInTrash(const fs::path& url) override { return TrashDisposer().isInTrash(url); }
};

}  // namespace replacer_testing
}  // namespace zorvane
