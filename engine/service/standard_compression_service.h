#pragma once

// The compression service as the application builds it.

#include <memory>

#include "engine/service/compression_service.h"

namespace zorvane {

// The standard codec registry, the PDF compressor, the video compressor, the production
// neighbours, and the production file replacer with the image inspector and the Trash disposer.
// With commits off the replacer stops before every commit and reports wouldCompress: a dry run
// that never touches a file. The first call in a process opens its recovery journal and replays
// what killed processes left.
std::unique_ptr<CompressionService> makeStandardCompressionService(bool commits = true);

}  // namespace zorvane
