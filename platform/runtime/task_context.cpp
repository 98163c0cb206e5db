#include "platform/runtime/task_context.h"

namespace platform {

namespace detail {

TaskContext& currentContext() noexcept {
    thread_local TaskContext context;
    return context;
}

}  // namespace detail

ContextSnapshot captureContext() noexcept {
    auto& context = detail::currentContext();
    return {context.stop, context.locals};
}

ContextScope::ContextScope(ContextSnapshot snapshot) noexcept : saved_(detail::currentContext()) {
    auto& context = detail::currentContext();
    context.stop = std::move(snapshot.stop);
    context.locals = std::move(snapshot.locals);
}

ContextScope::~ContextScope() {
    detail::currentContext() = std::move(saved_);
}

StopTokenScope::StopTokenScope(std::stop_token token) noexcept : saved_(detail::currentContext().stop) {
    detail::currentContext().stop = std::move(token);
}

StopTokenScope::~StopTokenScope() {
    detail::currentContext().stop = std::move(saved_);
}

std::stop_token currentStopToken() noexcept {
    return detail::currentContext().stop;
}

bool isCancelled() noexcept {
    return detail::currentContext().stop.stop_requested();
}

void checkCancellation() {
    if (isCancelled()) throw Cancelled();
}

}  // namespace platform
