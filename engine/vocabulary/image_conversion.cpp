#include "engine/vocabulary/image_conversion.h"

namespace zorvane {

namespace {

class TestImageConversion final : public ImageConversion {
public:
    TestImageConversion(std::filesystem::path source, std::filesystem::path destination, ImageFormat target,
                        std::int64_t originalBytes, std::int64_t newBytes)
        : ImageConversion(std::move(source), std::move(destination), target, originalBytes, newBytes) {}
};

}  // namespace

std::shared_ptr<ImageConversion> ImageConversion::makeForTesting(std::filesystem::path source,
                                                                 std::filesystem::path destination,
                                                                 ImageFormat target,
                                                                 std::int64_t originalBytes,
                                                                 std::int64_t newBytes) {
    return std::make_shared<TestImageConversion>(std::move(source), std::move(destination), target,
                                                 originalBytes, newBytes);
}

}  // namespace zorvane
