#pragma once

// Shared by the shell's tests: a window model that records what the shell asks of it, one line
// per call, and answers the reads from fields the test sets; and a sink that keeps the menu-bar
// item's faces. Header-only, so the folder's library does not pick it up.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell_model.h"
#include "app/shell/status_item_controller.h"

namespace brimvaler::shell_testing {

class FakeShellModel final : public ShellModel {
public:
    std::vector<std::string> calls;

    bool working = false;
    bool onlyConvert = false;
    bool scanning = false;
    bool reverting = false;
    std::optional<double> progress;
    int compressed = 0;
    zorvane::CompressionLevel chosenLevel = zorvane::CompressionLevel::optimal;
    mutable int revertReads = 0;

    // Changes a read and tells the observers, as the model does.
    template <class Field, class Value>
    void set(Field& field, Value value) {
        field = value;
        emit changed();
    }

    void setMode(AppMode mode) override { calls.push_back("setMode " + std::string(rawValue(mode))); }
    void addFilesToCompress(const std::vector<Path>& urls) override {
        calls.push_back("compress" + list(urls));
    }
    void exportFiles(const std::vector<Path>& urls, zorvane::ExportFormat format) override {
        calls.push_back("export " + std::string(format.rawValue()) + list(urls));
    }
    void stop(AppMode mode) override {
        calls.push_back("stop " + std::string(rawValue(mode)));
        working = false;
    }
    bool isWorking() const override { return working; }
    bool isWorkingOnlyInConvert() const override { return working && onlyConvert; }
    bool isScanningAny() const override { return scanning; }
    std::optional<double> workProgress() const override { return progress; }
    int compressedFileCount() const override { return compressed; }
    bool isReverting() const override {
        ++revertReads;
        return reverting;
    }
    zorvane::CompressionLevel level() const override { return chosenLevel; }
    void setLevel(zorvane::CompressionLevel level) override {
        calls.push_back("setLevel " + std::string(level.rawValue()));
        chosenLevel = level;
    }

private:
    static std::string list(const std::vector<Path>& urls) {
        std::string text;
        for (const auto& url : urls) text += " " + url.string();
        return text;
    }
};

// Keeps every face shown, in order.
class RecordingSink final : public StatusItemController::IconSink {
public:
    explicit RecordingSink(std::shared_ptr<std::vector<StatusFace>> shown) : shown_(std::move(shown)) {}
    void show(const StatusFace& face) override { shown_->push_back(face); }

private:
    std::shared_ptr<std::vector<StatusFace>> shown_;
};

}  // namespace brimvaler::shell_testing
