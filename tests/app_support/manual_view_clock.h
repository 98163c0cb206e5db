#pragma once

// A view clock that moves only when the test advances it; due timers fire in order of their time.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "app/views/view_clock.h"

namespace testing_support {

class ManualViewClock final : public brimvaler::ViewClock {
public:
    double now() const override { return now_; }

    std::unique_ptr<Timer> after(double seconds, std::function<void()> fire) override {
        const int id = nextId_++;
        pending_.emplace(id, Pending{now_ + std::max(seconds, 0.0), std::move(fire)});
        return std::make_unique<Handle>(this, id);
    }

    // Moves time on by seconds, firing every timer that falls due on the way.
    void advance(double seconds) {
        const double end = now_ + seconds;
        while (true) {
            auto next = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
                return a.second.due < b.second.due || (a.second.due == b.second.due && a.first < b.first);
            });
            if (next == pending_.end() || next->second.due > end) break;
            now_ = next->second.due;
            auto fire = std::move(next->second.fire);
            pending_.erase(next);
            fire();
        }
        now_ = end;
    }

    int pendingCount() const { return static_cast<int>(pending_.size()); }

private:
    struct Pending {
        double due;
        std::function<void()> fire;
    };
    class Handle final : public Timer {
    public:
        Handle(ManualViewClock* clock, int id) : clock_(clock), id_(id) {}
        ~Handle() override { clock_->pending_.erase(id_); }

    private:
        ManualViewClock* clock_;
        int id_;
    };

    double now_ = 100;
    int nextId_ = 0;
    std::map<int, Pending> pending_;
};

}  // namespace testing_support
