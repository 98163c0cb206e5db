#pragma once

// The lane a file is scheduled in, which names the one-at-a-time gate it holds around its work
// permit: none for parallel (images, SVG, unknown kinds), the PDF or office work gate, or the
// video, WebM or audio serial gate.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace zorvane {

struct WorkLane {
    enum Value : std::uint8_t { parallel, pdf, office, video, webm, audio };
    static constexpr std::array<Value, 6> allCases{parallel, pdf, office, video, webm, audio};

    constexpr WorkLane(Value v = parallel) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    // A cloud placeholder gets its lane from its extension, so scheduling never downloads it; any
    // other file from its content. Never fails: whatever cannot be read is parallel.
    static WorkLane forFile(const std::filesystem::path& url);

    Value value;
};

}  // namespace zorvane

template <>
struct std::hash<zorvane::WorkLane> {
    std::size_t operator()(zorvane::WorkLane lane) const noexcept { return lane.value; }
};
