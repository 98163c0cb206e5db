#pragma once

// The process-wide budget of decoded image memory: image work waits here until its decoded size
// fits beside what other files hold.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <type_traits>

#include "engine/vocabulary/export_format.h"

namespace zorvane {

class ImageMemoryBudget {
public:
    ImageMemoryBudget() = delete;

    // Why a file cannot be given a permit.
    class Failure : public std::exception {
    public:
        enum Value : std::uint8_t { imageTooLarge };

        Failure(Value v = imageTooLarge) noexcept : value(v) {}
        constexpr operator Value() const noexcept { return value; }
        const char* what() const noexcept override {
            return "The image needs more memory than can safely be used";
        }

        Value value;
    };

    // Runs body under a permit for url's decoded image (converted to target, when given) and
    // returns its value. Until the budget is measured against real decoders, every file passes at
    // once, as one whose image size cannot be read does.
    template <class F>
    static std::invoke_result_t<F&> withPermit(const std::filesystem::path& url,
                                               std::optional<ExportFormat> target, F&& body) {
        static_cast<void>(url);
        static_cast<void>(target);
        return body();
    }
};

}  // namespace zorvane
