#pragma once

// Progress of one file's work. Downloads, codecs and exports report it through the reporter bound
// for the file's task; nothing is reported where no reporter is bound.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/task_context.h"

namespace zorvane {

struct FileCompressionProgress {
    struct Stage {
        enum Value : std::uint8_t { downloading, encoding, validating };
        static constexpr std::array<Value, 3> allCases{downloading, encoding, validating};

        constexpr Stage(Value v = downloading) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }

        Value value;
    };

    // Safe to call from any thread, also from several at once.
    using Reporter = std::function<void(const FileCompressionProgress&)>;
    // A bound reporter, or none. Shared so that a copy taken by work on another thread keeps
    // calling the closure that was bound when it was taken.
    using ReporterRef = std::shared_ptr<const Reporter>;

    Stage stage;
    double fraction = 0;  // within the stage, 0 to 1

    bool operator==(const FileCompressionProgress& other) const {
        return stage.value == other.stage.value && fraction == other.fraction;
    }

    // The task-local reporter; binding none for a nested scope silences reporting there.
    static const platform::TaskLocal<ReporterRef>& reporter();
    // The reporter bound in the current task, or none.
    static ReporterRef currentReporter();
    // Reports to the reporter bound in the current task, if any.
    static void reportToCurrent(Stage stage, double fraction);
};

}  // namespace zorvane
