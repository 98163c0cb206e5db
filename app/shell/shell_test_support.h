#pragma once

// Shared by the shell's tests: a window model that records what the shell asks of it, one line
// per call, and answers the reads from fields the test sets; a clock for the menu-bar item's timed
// steps that moves only when the test moves it; and a sink that keeps the faces shown. Header-only,
// so the folder's library does not pick it up.

#include <algorithm>
#include <chrono>
#include <functional>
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

// Steps run when the test advances the clock past their time, earliest first (in the order they
// were scheduled when due together); a dropped handle cancels its step.
class FakeTimers final : public StatusItemController::Timers {
public:
    using Milliseconds = std::chrono::milliseconds;

    std::unique_ptr<Pending> after(Milliseconds delay, std::function<void()> step) override {
        auto entry = std::make_shared<Entry>(Entry{now_ + delay, next_++, std::move(step), false});
        entries_.push_back(entry);
        return std::make_unique<Handle>(entry);
    }

    void advance(Milliseconds by) {
        const Milliseconds until = now_ + by;
        for (;;) {
            std::erase_if(entries_, [](const auto& entry) { return entry->cancelled; });
            const auto due =
                std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
                    return a->due != b->due ? a->due < b->due : a->order < b->order;
                });
            if (due == entries_.end() || (*due)->due > until) break;
            const std::shared_ptr<Entry> entry = *due;
            entries_.erase(due);
            now_ = entry->due;
            entry->step();
        }
        now_ = until;
    }

    Milliseconds now() const { return now_; }
    // Steps still to come.
    std::size_t pending() const {
        return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                      [](const auto& entry) { return !entry->cancelled; }));
    }

private:
    struct Entry {
        Milliseconds due;
        std::uint64_t order;
        std::function<void()> step;
        bool cancelled;
    };
    class Handle final : public Pending {
    public:
        explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
        ~Handle() override { entry_->cancelled = true; }

    private:
        std::shared_ptr<Entry> entry_;
    };

    Milliseconds now_{0};
    std::uint64_t next_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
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
