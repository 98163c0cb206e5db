#pragma once

// Runs the file operations of a replacement inside a write claim on the file, so that the engine's
// own commits, conversion commits and reverts on one path never interleave.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace zorvane {

namespace detail {
// Runs body with the granted path under the environment's coordinator. Throws CompressionError
// unreadable(url, the coordinator's error, or "The file could not be accessed") when no claim can
// be had and body did not run. Errors of body pass through unchanged.
void coordinatedWriteErased(const std::filesystem::path& url,
                            const std::function<void(const std::filesystem::path&)>& body);
}  // namespace detail

// Calls body(granted path) while holding the claim and returns its result; body's errors pass
// through unchanged.
template <class Body>
auto coordinatedWrite(const std::filesystem::path& url, Body&& body)
    -> std::invoke_result_t<Body&, const std::filesystem::path&> {
    using Result = std::invoke_result_t<Body&, const std::filesystem::path&>;
    if constexpr (std::is_void_v<Result>) {
        detail::coordinatedWriteErased(url, [&](const std::filesystem::path& granted) { body(granted); });
    } else {
        std::optional<Result> result;
        detail::coordinatedWriteErased(
            url, [&](const std::filesystem::path& granted) { result.emplace(body(granted)); });
        return std::move(*result);
    }
}

}  // namespace zorvane
