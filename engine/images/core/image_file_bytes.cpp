/*
 * Reads a whole image file, refusing any file larger than singleImageLimit both by its reported
 * size and by what is actually read.
 */
#include "engine/images/core/image_file_bytes.h"

#include <system_error>

#include "engine/images/core/image_memory_budget.h"
#include "platform/fs/bounded_read.h"

namespace zorvane {

std::vector<std::uint8_t> readImageFile(const std::filesystem::path& path) {
    const auto limit = static_cast<std::uint64_t>(ImageMemoryBudget::singleImageLimit());
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (!error && size > limit) throw ImageMemoryBudget::Failure(ImageMemoryBudget::Failure::imageTooLarge);
    // Reading one byte past the limit catches a file that grew after file_size, or whose size
    // could not be read.
    auto bytes = platform::fs::readFileUpTo(path, static_cast<std::size_t>(limit) + 1);
    if (bytes.size() > limit) throw ImageMemoryBudget::Failure(ImageMemoryBudget::Failure::imageTooLarge);
    return bytes;
}

}  // namespace zorvane
