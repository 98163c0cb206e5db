#pragma once

// The queues on which the native WebM and MP4 work of the process runs (encodes one at a time,
// signatures one at a time beside them), and the private copy of an input video that the container
// parsers read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "engine/files/scratch_directory.h"
#include "platform/runtime/serial_queue.h"
#include "platform/runtime/transcode_cancellation.h"

namespace zorvane {

// "com.brimvaler.webm", made on first use: the encodes.
platform::SerialQueue& webMWorkQueue();
// "com.brimvaler.webm.inspection": signatures, which only decode, so that checking a file never
// waits behind another file's long encode.
platform::SerialQueue& webMInspectionQueue();

// Runs body(cancellation) on the queue and waits for it. While the caller waits, a stop of its task
// sets the job's flag, which the body polls; a job whose task stopped before it began never runs and
// ends with Cancelled. Returns what the body returns, rethrows what it throws.
template <class Body>
std::invoke_result_t<Body&, platform::TranscodeCancellation&> performOnWebMQueue(platform::SerialQueue& queue,
                                                                                 Body&& body) {
    auto cancellation = std::make_shared<platform::TranscodeCancellation>();
    const platform::TranscodeCancellation::TaskBinding binding(cancellation);
    return queue.run([&]() -> std::invoke_result_t<Body&, platform::TranscodeCancellation&> {
        cancellation->throwIfStopped();
        return body(*cancellation);
    });
}

// Encoding work, one job at a time.
template <class Body>
std::invoke_result_t<Body&, platform::TranscodeCancellation&> performWebMWork(Body&& body) {
    return performOnWebMQueue(webMWorkQueue(), std::forward<Body>(body));
}

// Decoding-only work, one job at a time beside the encodes.
template <class Body>
std::invoke_result_t<Body&, platform::TranscodeCancellation&> performWebMInspection(Body&& body) {
    return performOnWebMQueue(webMInspectionQueue(), std::forward<Body>(body));
}

// A private copy of an input video ("input.bin" in a scratch folder of its own), mapped read-only,
// so that the parsers never read a file the user may change meanwhile. The copy and its folder go
// with the snapshot.
class VideoInputSnapshot {
public:
    // Throws the scratch folder's, the copy's and the mapping's errors (a FIFO or a link as input is
    // refused at once); nothing is left behind.
    explicit VideoInputSnapshot(const std::filesystem::path& input);
    ~VideoInputSnapshot();
    VideoInputSnapshot(const VideoInputSnapshot&) = delete;
    VideoInputSnapshot& operator=(const VideoInputSnapshot&) = delete;

    const std::filesystem::path& url() const { return url_; }
    std::span<const std::uint8_t> data() const { return {static_cast<const std::uint8_t*>(mapping_), size_}; }

private:
    std::unique_ptr<ScratchDirectory> directory_;
    std::filesystem::path url_;
    void* mapping_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace zorvane
