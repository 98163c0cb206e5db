/*
 * Implements the decoded-memory budget. cost and outputCost turn decoded RGBA bytes into an
 * estimated peak, and kind maps type identifiers to cost classes. Permits::estimate reads the
 * first frame's size and the frame count, and reservationFor refuses whatever exceeds
 * singleImageLimit and caps the rest at sharedLimit. reserve then polls until the bytes fit, and
 * the process's single Permits is built once from physical memory.
 */
#include "engine/images/core/image_memory_budget.h"

#include <algorithm>
#include <chrono>

#include "platform/image/image_source.h"
#include "platform/runtime/physical_memory.h"
#include "platform/runtime/sleep.h"

namespace zorvane {

namespace {
// Fixed overheads added to costs: 32 MiB and 64 MiB.
constexpr double mib32 = 33554432.0;
constexpr double mib64 = 67108864.0;
}  // namespace

double ImageMemoryBudget::cost(Kind kind, double x, std::optional<CompressionLevel> level, bool alpha) {
    if (level) {
        // Recompression, measured with bench/image_memory (the peak resident memory of the whole
        // encode, at every level): with alpha a PNG has nearly as many distinct colours as pixels,
        // and the palette trials, four at once, each hold their own tables and copies of that list.
        // HEIC: the decoded picture here, its copy in the encoder's process and x265's buffers.
        // WebP at light re-encodes losslessly at full effort; GIF above light searches its frames'
        // palettes. JPEG, TIFF and APNG stay within what decoding them costs.
        switch (kind) {
            case Kind::png:
                // Example: a 1000 × 1000 PNG with alpha has x = 4,000,000, so the cost is 26 × 4e6
                // + 12 × 32 MiB = 506,653,184 bytes.
                return alpha ? 26 * x + 12 * mib32 : 12 * x + mib64;
            case Kind::heif:
                return 8 * x + mib32;
            case Kind::webp:
                if (*level == CompressionLevel::light) return 10 * x + mib32;
                // WebP and GIF at other levels fall through to their decode cost below.
                break;
            case Kind::gif:
                if (*level != CompressionLevel::light) return 7 * x + mib64;
                break;
            default:
                break;
        }
    }
    switch (kind) {
        case Kind::jpeg:
            return 3.5 * x + mib32;
        case Kind::heif:
            return 3 * x + mib32;
        case Kind::webp:
            return 4 * x + mib32;
        case Kind::tiff:
        case Kind::other:
            return 7.5 * x + mib32;
        case Kind::png:
        case Kind::gif:
        case Kind::animatedPNG: {
            const double m = std::min(mib32, x);
            // Palette kinds cost 10 per byte for the first 32 MiB and 5 per byte after that.
            // Example: x = 64 MiB gives 320 MiB + 160 MiB + 64 MiB = 544 MiB.
            return 10 * m + 5 * (x - m) + mib64;
        }
    }
    // Reached only for a Kind value outside the enumeration, which is charged like tiff.
    return 7.5 * x + mib32;
}

double ImageMemoryBudget::outputCost(Kind kind, double x) {
    // Measured as recompression is: a WebP copy is encoded losslessly at full effort when its source
    // was lossless, and a HEIC copy pays for x265 as recompression does.
    switch (kind) {
        case Kind::webp:
            return 15 * x + mib32;
        case Kind::heif:
            return 8 * x + mib32;
        default:
            return cost(kind, x);
    }
}

ImageMemoryBudget::Kind ImageMemoryBudget::kind(std::optional<std::string_view> type, std::int64_t frames) {
    if (!type) return Kind::other;
    if (*type == "public.jpeg") return Kind::jpeg;
    if (*type == "public.heic" || *type == "public.heif") return Kind::heif;
    if (*type == "org.webmproject.webp") return Kind::webp;
    // An APNG shares the PNG type identifier and is told apart only by having more than one frame.
    if (*type == "public.png") return frames > 1 ? Kind::animatedPNG : Kind::png;
    if (*type == "public.tiff") return Kind::tiff;
    if (*type == "com.compuserve.gif") return Kind::gif;
    return Kind::other;
}

ImageMemoryBudget::Kind ImageMemoryBudget::outputKind(ExportFormat target) {
    switch (target.value) {
        case ExportFormat::jpeg:
            return Kind::jpeg;
        case ExportFormat::png:
            return Kind::png;
        case ExportFormat::heic:
            return Kind::heif;
        case ExportFormat::webp:
            return Kind::webp;
        case ExportFormat::apng:
            return Kind::animatedPNG;
        default:
            return Kind::other;
    }
}

// Example: 8 GiB of memory gives a 2 GiB shared limit and a 4 GiB single-image limit; below 2 GiB
// of memory the floors of 512 MiB and 1 GiB apply.
ImageMemoryBudget::Permits::Permits(double physicalMemory)
    : sharedLimit_(static_cast<std::int64_t>(std::max(0.25 * physicalMemory, 536870912.0))),
      singleImageLimit_(std::max(0.5 * physicalMemory, 1073741824.0)) {}

std::int64_t ImageMemoryBudget::Permits::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::optional<std::int64_t> ImageMemoryBudget::Permits::estimate(
    const std::filesystem::path& source, std::optional<Kind> output,
    std::optional<CompressionLevel> level) const {
    const auto image = platform::image::ImageSource::createWithFile(
        source, {.byteLimit = static_cast<std::uint64_t>(singleImageLimit_)});
    if (!image) return std::nullopt;
    return estimate(*image, output, level);
}

std::optional<std::int64_t> ImageMemoryBudget::Permits::estimate(
    const platform::image::ImageSource& source, std::optional<Kind> output,
    std::optional<CompressionLevel> level) const {
    const auto properties = source.properties(0);
    if (!properties) return std::nullopt;
    const std::int64_t width = properties->pixelWidth;
    const std::int64_t height = properties->pixelHeight;
    // A source that reports zero frames is counted as one.
    const auto frames = static_cast<std::int64_t>(std::max<std::size_t>(1, source.count()));
    // a is one frame of RGBA and b covers all frames; the source cost is charged on b, the output
    // cost on one frame only.
    const double a = static_cast<double>(width) * static_cast<double>(height) * 4;
    const double b = static_cast<double>(frames) * a;
    double c = cost(kind(source.type(), frames), b, level, properties->hasAlpha);
    // The reservation covers whichever is larger, the source cost or the output cost.
    c = output ? std::max(c, outputCost(*output, a)) : std::max(c, 0.0);
    return reservationFor(c, width, height);
}

std::optional<std::int64_t> ImageMemoryBudget::Permits::estimateFrame(
    const platform::image::ImageSource& source, std::size_t index) const {
    const auto properties = source.properties(index);
    if (!properties) return std::nullopt;
    const std::int64_t width = properties->pixelWidth;
    const std::int64_t height = properties->pixelHeight;
    const double a = static_cast<double>(width) * static_cast<double>(height) * 4;
    // Counts a single frame, so a frame of an animated PNG is costed as a still PNG.
    return reservationFor(cost(kind(source.type(), 1), a), width, height);
}

std::int64_t ImageMemoryBudget::Permits::reservationFor(double c, std::int64_t width,
                                                        std::int64_t height) const {
    // A zero or negative dimension is refused like an oversized image. The cap at sharedLimit lets
    // an image between the two limits run once nothing else is reserved; without it, reserve would
    // wait forever.
    if (width > 0 && height > 0 && c <= singleImageLimit_) {
        return static_cast<std::int64_t>(std::min(static_cast<double>(sharedLimit_), c));
    }
    throw Failure(Failure::imageTooLarge);
}

void ImageMemoryBudget::Permits::reserve(std::int64_t bytes) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // bytes is at most sharedLimit, so an empty budget always admits it.
            if (used_ <= sharedLimit_ - bytes) {
                used_ += bytes;
                return;
            }
        }
        // The lock is dropped before sleeping so that release can run in the meantime.
        platform::sleepFor(std::chrono::milliseconds(25));
    }
}

void ImageMemoryBudget::Permits::release(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
}

double ImageMemoryBudget::physicalMemory() {
    // Read once per process; later calls return the same figure.
    static const double memory = static_cast<double>(platform::physicalMemory());
    return memory;
}

ImageMemoryBudget::Permits& ImageMemoryBudget::permits() {
    static Permits shared(physicalMemory());
    return shared;
}

const platform::TaskLocal<bool>& ImageMemoryBudget::insidePermit() {
    static const platform::TaskLocal<bool> flag(false);
    return flag;
}

}  // namespace zorvane
