#pragma once

// The process-wide work permits: one per processor, handed to the waiting files of all batches
// first by batch number, then by the file's place in its batch, and only then by arrival. Waiters
// poll every 20 ms; a release wakes nobody, every waiter finds out at its next look.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include "platform/runtime/task_context.h"

namespace zorvane {

class EncodingWorkBudget final {
public:
    // A file's place in the grant order: its batch's number, then its index in the batch.
    struct Turn {
        std::uint64_t batch = 0;
        int file = 0;

        bool operator==(const Turn&) const = default;
        std::strong_ordering operator<=>(const Turn&) const = default;
    };

    struct Counters {
        int limit = 0;
        int used = 0;      // permits held now
        int arrivals = 0;  // waiters ever enqueued
        std::size_t waiting = 0;
    };

    static constexpr std::chrono::milliseconds pollingPeriod{20};

    // As many permits as the process has active processors, and 1 when that is below 2.
    EncodingWorkBudget();
    EncodingWorkBudget(const EncodingWorkBudget&) = delete;
    EncodingWorkBudget& operator=(const EncodingWorkBudget&) = delete;

    // The one budget of the process, made on first use.
    static const std::shared_ptr<EncodingWorkBudget>& shared();

    // Waits for a permit in the order of turn, runs body while holding it and gives it back
    // whether body returns or throws. Throws what body throws, and Cancelled when the task is
    // cancelled before body starts; every such path leaves the counters as it found them.
    template <class F>
    std::invoke_result_t<F&> withPermit(Turn turn, F&& body) {
        auto scope = acquire(turn);
        ScopeRelease release(scope.get());
        return currentScope().withValue(scope, body);
    }

    // From anywhere inside a withPermit body of the current task: gives the permit back while
    // body runs, then waits for it again with the same turn, so another file may work meanwhile.
    // Outside a permit body simply runs body, and so does a task started inside one (it sees the
    // scope through its copied task-locals, but the permit is its creator's: a child that gave it
    // back could take it again after the creator's scope ended, and nobody would release it).
    // When body throws, the permit is not taken again. A re-wait ended by cancellation
    // withdraws, leaves the counters as it found them and throws Cancelled; in both cases the
    // enclosing withPermit has nothing to give back.
    template <class F>
    static std::invoke_result_t<F&> withPermitGivenBack(F&& body) {
        using R = std::invoke_result_t<F&>;
        auto scope = currentScope().get();
        if (!scope || scope->owner != std::this_thread::get_id() || !scope->budget->giveBack(*scope))
            return body();
        if constexpr (std::is_void_v<R>) {
            body();
            scope->budget->retake(*scope);
        } else {
            R value = body();
            scope->budget->retake(*scope);
            return static_cast<R&&>(value);
        }
    }

    Counters counters() const;

private:
    // One withPermit call of a task, reachable from its body through a task-local.
    struct Scope {
        EncodingWorkBudget* budget = nullptr;
        Turn turn;
        // The thread that made the scope: it tells the owning task from the tasks it starts, which
        // copy the scope with their task-locals but run on threads of their own.
        std::thread::id owner;
        std::atomic<bool> holding{false};
    };

    struct ScopeRelease {
        explicit ScopeRelease(Scope* s) : scope(s) {}
        ScopeRelease(const ScopeRelease&) = delete;
        ScopeRelease& operator=(const ScopeRelease&) = delete;
        ~ScopeRelease() { scope->budget->releaseScope(*scope); }
        Scope* scope;
    };

    // The permits' state; every read and change happens under its mutex, and nobody sleeps
    // holding it.
    class Permits {
    public:
        explicit Permits(int limit) : limit_(limit) {}
        int enqueue(Turn turn);
        bool tryAcquire(int ticket);
        void withdraw(int ticket);
        void release();
        Counters counters() const;

    private:
        struct Waiter {
            Turn turn;
            int arrival = 0;
        };

        mutable std::mutex mutex_;
        const int limit_;
        int used_ = 0;
        int arrivals_ = 0;
        std::map<int, Waiter> waiting_;  // by ticket
    };

    static const platform::TaskLocal<std::shared_ptr<Scope>>& currentScope();

    std::shared_ptr<Scope> acquire(Turn turn);
    // Enqueues with the turn and polls until granted; a cancelled sleep withdraws and throws.
    void wait(Turn turn);
    void releaseScope(Scope& scope);
    bool giveBack(Scope& scope);
    void retake(Scope& scope);

    Permits permits_;
};

}  // namespace zorvane
