#pragma once

// The process-wide budget of decoded image memory: image work waits here until its decoded size
// fits beside what other files hold, and an image that could never fit is refused before anything
// is decoded.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "engine/vocabulary/compression_level.h"
#include "engine/vocabulary/export_format.h"
#include "platform/runtime/task_context.h"

namespace platform::image {
class ImageSource;
}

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

    // The memory-cost class of an image.
    enum class Kind : std::uint8_t { jpeg, heif, webp, png, tiff, gif, animatedPNG, other };

    // The bytes needed to work on x bytes of decoded RGBA of a kind: recompressing it at a level
    // (alpha: the image has an alpha channel), or, without one, decoding it (the first picture of a
    // conversion) or encoding it (its output).
    static double cost(Kind kind, double x, std::optional<CompressionLevel> level = std::nullopt,
                       bool alpha = false);
    // The bytes needed to encode x bytes of decoded RGBA as the output of a conversion to a kind.
    static double outputCost(Kind kind, double x);
    // The kind of a container type identifier with a frame count.
    static Kind kind(std::optional<std::string_view> typeIdentifier, std::int64_t frames);
    // The output kind of a conversion target: jpeg jpeg, png png, heic heif, webp webp, apng
    // animatedPNG, others other.
    static Kind outputKind(ExportFormat target);

    // The budget's state, made from a memory figure: its two limits and the bytes reserved. The
    // process has one (permits()); tests make their own.
    class Permits {
    public:
        explicit Permits(double physicalMemory);
        Permits(const Permits&) = delete;
        Permits& operator=(const Permits&) = delete;

        // max(0.25 × memory, 512 MiB): the ceiling of all reservations together.
        std::int64_t sharedLimit() const { return sharedLimit_; }
        // max(0.5 × memory, 1 GiB): the largest estimate one image may have.
        double singleImageLimit() const { return singleImageLimit_; }
        std::int64_t used() const;

        // The bytes to reserve for an image (at most sharedLimit), none when the file is no image
        // whose size can be read. Throws Failure::imageTooLarge when it exceeds singleImageLimit.
        // With a level, for recompressing the source at that level.
        std::optional<std::int64_t> estimate(const std::filesystem::path& source, std::optional<Kind> output,
                                             std::optional<CompressionLevel> level = std::nullopt) const;
        std::optional<std::int64_t> estimate(const platform::image::ImageSource& source,
                                             std::optional<Kind> output,
                                             std::optional<CompressionLevel> level = std::nullopt) const;

        // Runs body under a reservation of the source's estimate and returns its value. A call
        // inside another permit's body (or a task it started) runs at once; so does one for a file
        // without an estimate. Waits, polling every 25 ms, until the estimate fits beside what is
        // reserved; a stop while waiting throws Cancelled with nothing reserved. The reservation
        // is given back however body ends.
        template <class F>
        std::invoke_result_t<F&> withPermit(const std::filesystem::path& source, std::optional<Kind> output,
                                            F&& body) {
            return withPermit(source, output, std::nullopt, std::forward<F>(body));
        }
        // withPermit for recompressing source at level.
        template <class F>
        std::invoke_result_t<F&> withPermit(const std::filesystem::path& source, std::optional<Kind> output,
                                            std::optional<CompressionLevel> level, F&& body) {
            if (insidePermit().get()) return body();
            return reserved(estimate(source, output, level), body);
        }

        // The bytes to reserve for decoding the frame at index of source on its own, as a still
        // image of the source's kind; none when the frame has no properties. Throws
        // Failure::imageTooLarge when it exceeds singleImageLimit.
        std::optional<std::int64_t> estimateFrame(const platform::image::ImageSource& source,
                                                  std::size_t index) const;
        // withPermit for the decoding of one frame of a source held in memory.
        template <class F>
        std::invoke_result_t<F&> withFramePermit(const platform::image::ImageSource& source,
                                                 std::size_t index, F&& body) {
            if (insidePermit().get()) return body();
            return reserved(estimateFrame(source, index), body);
        }

    private:
        template <class F>
        std::invoke_result_t<F&> reserved(std::optional<std::int64_t> bytes, F& body) {
            if (!bytes) return body();
            reserve(*bytes);
            const Reservation reservation{*this, *bytes};
            platform::checkCancellation();
            return insidePermit().withValue(true, body);
        }
        // The reservation of c bytes of work on a width × height image.
        std::int64_t reservationFor(double c, std::int64_t width, std::int64_t height) const;

        struct Reservation {
            Permits& permits;
            std::int64_t bytes;
            ~Reservation() { permits.release(bytes); }
        };
        void reserve(std::int64_t bytes);
        void release(std::int64_t bytes);

        std::int64_t sharedLimit_;
        double singleImageLimit_;
        mutable std::mutex mutex_;
        std::int64_t used_ = 0;
    };

    // The process's budget, on the memory this process may use.
    static Permits& permits();
    static double physicalMemory();
    static std::int64_t sharedLimit() { return permits().sharedLimit(); }
    static double singleImageLimit() { return permits().singleImageLimit(); }
    static std::optional<std::int64_t> estimate(const std::filesystem::path& source,
                                                std::optional<Kind> output,
                                                std::optional<CompressionLevel> level = std::nullopt) {
        return permits().estimate(source, output, level);
    }
    // True while a body runs under a permit, and in the tasks it starts.
    static const platform::TaskLocal<bool>& insidePermit();

    // Runs body under the process's budget for url's image, converted to target when given.
    template <class F>
    static std::invoke_result_t<F&> withPermit(const std::filesystem::path& url,
                                               std::optional<ExportFormat> target, F&& body) {
        return withPermit(url, target, std::nullopt, std::forward<F>(body));
    }
    // The same for recompressing url at level (no target).
    template <class F>
    static std::invoke_result_t<F&> withPermit(const std::filesystem::path& url,
                                               std::optional<ExportFormat> target,
                                               std::optional<CompressionLevel> level, F&& body) {
        return permits().withPermit(url, target ? std::optional(outputKind(*target)) : std::nullopt, level,
                                    outOfMemoryAsFailure(body));
    }
    // Runs body under the process's budget for decoding one frame of source.
    template <class F>
    static std::invoke_result_t<F&> withFramePermit(const platform::image::ImageSource& source,
                                                    std::size_t index, F&& body) {
        return permits().withFramePermit(source, index, outOfMemoryAsFailure(body));
    }

private:
    // An allocation the machine refuses is the budget's own failure: the image needed more memory
    // than it could have.
    template <class F>
    static auto outOfMemoryAsFailure(F& body) {
        return [&body]() -> std::invoke_result_t<F&> {
            try {
                return body();
            } catch (const std::bad_alloc&) {
                throw Failure(Failure::imageTooLarge);
            }
        };
    }
};

}  // namespace zorvane
