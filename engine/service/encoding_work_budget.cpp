#include "engine/service/encoding_work_budget.h"

#include <algorithm>

#include "platform/runtime/processor_count.h"
#include "platform/runtime/sleep.h"

namespace zorvane {

int EncodingWorkBudget::Permits::enqueue(Turn turn) {
    std::lock_guard lock(mutex_);
    const int ticket = ++arrivals_;
    waiting_[ticket] = Waiter{turn, ticket};
    return ticket;
}

bool EncodingWorkBudget::Permits::tryAcquire(int ticket) {
    std::lock_guard lock(mutex_);
    const auto self = waiting_.find(ticket);
    if (self == waiting_.end()) return false;
    const Waiter me = self->second;
    int ahead = 0;
    for (const auto& [other, waiter] : waiting_) {
        if (other == ticket) continue;
        if (waiter.turn < me.turn || (waiter.turn == me.turn && waiter.arrival < me.arrival)) ++ahead;
    }
    if (ahead + used_ >= limit_) return false;
    waiting_.erase(self);
    ++used_;
    return true;
}

void EncodingWorkBudget::Permits::withdraw(int ticket) {
    std::lock_guard lock(mutex_);
    waiting_.erase(ticket);
}

void EncodingWorkBudget::Permits::release() {
    std::lock_guard lock(mutex_);
    --used_;
}

EncodingWorkBudget::Counters EncodingWorkBudget::Permits::counters() const {
    std::lock_guard lock(mutex_);
    return Counters{limit_, used_, arrivals_, waiting_.size()};
}

EncodingWorkBudget::EncodingWorkBudget() : permits_(std::max(1, platform::activeProcessorCount())) {}

const std::shared_ptr<EncodingWorkBudget>& EncodingWorkBudget::shared() {
    static const auto instance = std::make_shared<EncodingWorkBudget>();
    return instance;
}

const platform::TaskLocal<std::shared_ptr<EncodingWorkBudget::Scope>>& EncodingWorkBudget::currentScope() {
    static const platform::TaskLocal<std::shared_ptr<Scope>> local{nullptr};
    return local;
}

EncodingWorkBudget::Counters EncodingWorkBudget::counters() const {
    return permits_.counters();
}

void EncodingWorkBudget::wait(Turn turn) {
    const int ticket = permits_.enqueue(turn);
    while (!permits_.tryAcquire(ticket)) {
        try {
            platform::sleepUntil(platform::Clock::now() + pollingPeriod);
        } catch (...) {
            permits_.withdraw(ticket);
            throw;
        }
    }
}

std::shared_ptr<EncodingWorkBudget::Scope> EncodingWorkBudget::acquire(Turn turn) {
    platform::checkCancellation();
    // Made before the wait, so nothing after the grant can fail but the cancellation check.
    auto scope = std::make_shared<Scope>();
    scope->budget = this;
    scope->turn = turn;
    scope->owner = std::this_thread::get_id();
    wait(turn);
    if (platform::isCancelled()) {
        permits_.release();
        throw platform::Cancelled();
    }
    scope->holding = true;
    return scope;
}

void EncodingWorkBudget::releaseScope(Scope& scope) {
    if (scope.holding.exchange(false)) permits_.release();
}

bool EncodingWorkBudget::giveBack(Scope& scope) {
    if (!scope.holding.exchange(false)) return false;
    permits_.release();
    return true;
}

void EncodingWorkBudget::retake(Scope& scope) {
    wait(scope.turn);
    scope.holding = true;
}

}  // namespace zorvane
