#include "engine/files/coordinated_write.h"

#include <string>

#include "engine/vocabulary/compression_error.h"
#include "platform/fs/environment.h"

namespace zorvane::detail {

void coordinatedWriteErased(const std::filesystem::path& url,
                            const std::function<void(const std::filesystem::path&)>& body) {
    bool ran = false;
    std::exception_ptr failure;
    std::optional<std::string> error;
    platform::fs::environment().coordinator().coordinateWritingForReplacing(
        url,
        [&](const std::filesystem::path& granted) {
            ran = true;
            try {
                body(granted);
            } catch (...) {
                failure = std::current_exception();
            }
        },
        error);
    if (!ran) throw CompressionError::unreadable(url, error.value_or("The file could not be accessed"));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace zorvane::detail
