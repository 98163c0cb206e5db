#include "platform/runtime/task_context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace platform {
namespace {

TaskLocal<std::string> name{"none"};
TaskLocal<int> depth;

TEST(TaskContext, StopTokenScopeBindsAndRestores) {
    EXPECT_NO_THROW(checkCancellation());
    std::stop_source source;
    {
        StopTokenScope scope(source.get_token());
        EXPECT_FALSE(isCancelled());
        source.request_stop();
        EXPECT_TRUE(isCancelled());
        EXPECT_THROW(checkCancellation(), Cancelled);
    }
    EXPECT_FALSE(isCancelled());
}

TEST(TaskContext, TaskLocalBindingsNestAndUnwindOnThrow) {
    EXPECT_EQ(name.get(), "none");
    name.withValue("outer", [] {
        EXPECT_EQ(name.get(), "outer");
        depth.withValue(1, [] {
            name.withValue("inner", [] { EXPECT_EQ(name.get(), "inner"); });
            EXPECT_EQ(name.get(), "outer");
            EXPECT_EQ(depth.get(), 1);
        });
        EXPECT_THROW(name.withValue("thrown", []() -> int { throw std::runtime_error("x"); }),
                     std::runtime_error);
        EXPECT_EQ(name.get(), "outer");
    });
    EXPECT_EQ(name.get(), "none");
    EXPECT_EQ(depth.get(), 0);
}

TEST(TaskContext, SnapshotCarriesBindingsAndStopTokenToAnotherThread) {
    std::stop_source source;
    StopTokenScope scope(source.get_token());
    name.withValue("carried", [&] {
        auto snapshot = captureContext();
        std::string seen;
        bool cancelledThere = false;
        source.request_stop();
        std::thread([&] {
            EXPECT_EQ(name.get(), "none");
            ContextScope context(snapshot);
            seen = name.get();
            cancelledThere = isCancelled();
        }).join();
        EXPECT_EQ(seen, "carried");
        EXPECT_TRUE(cancelledThere);
    });
}

}  // namespace
}  // namespace platform
