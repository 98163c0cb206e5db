#pragma once

// x265 runs inside one libheif call for seconds and cannot be told to stop, so HEIC files are
// encoded in a child process of our own, "brimvaler-heic-worker", that a stop kills at once.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/image/image.h"
#include "platform/image/image_destination.h"

namespace platform::image {

// The worker program's body: its main calls this. It reads the request from descriptor 3, writes
// the file's bytes to its standard output and exits 0, or exits 1 when the image cannot be
// encoded (2 for a request it cannot read).
int serveHEICWorker();

namespace detail {

// The HEIC file of an image, encoded in this process, which gives the image's samples up as soon
// as the encoder has its own copy.
std::optional<std::vector<std::uint8_t>> encodeHEIC(Image image, const DestinationOptions& options);
// encodeHEIC run in the worker; none when it cannot encode the image or fails. A stop of the
// current task kills the worker and throws platform::Cancelled.
std::optional<std::vector<std::uint8_t>> encodeHEICInWorker(const Image& image,
                                                            const DestinationOptions& options);

}  // namespace detail
}  // namespace platform::image
