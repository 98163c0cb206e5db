#pragma once

// Pictures decoded during one file's work, kept so that the checks before and after an encode and
// the encode itself decode each file once. A picture is handed out again only for the same state
// of the same file (identity, size, modification and change times) decoded under the same byte
// limit, and only for files of a single frame. A store keeps two files: an original and its
// candidate.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/image/byte_source.h"
#include "platform/image/image_source.h"

namespace platform::image {

class DecodedFrameReuse {
public:
    DecodedFrameReuse() = delete;

    struct Key {
        FileState file;
        std::uint64_t byteLimit = 0;
        bool operator==(const Key&) const = default;
    };

    // Runs body with a store of its own bound to the current task and the tasks it starts; inside
    // another scope the outer store serves.
    static void within(const std::function<void()>& body);
    // Whether the current task has a store.
    static bool active();
    // The picture kept for key, or none (also outside a scope).
    static std::shared_ptr<const DecodedFrame> find(const Key& key);
    // Keeps a picture for key, in place of the one used least recently when the store is full;
    // nothing outside a scope.
    static void keep(const Key& key, std::shared_ptr<const DecodedFrame> frame);
};

}  // namespace platform::image
