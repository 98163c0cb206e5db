#pragma once

// The runtime's own threads do the work in the background: they run under the batch scheduling
// policy with a higher nice value than the thread that made the process, so a window's interface
// and rendering threads stay responsive while every core compresses. Threads the codec libraries
// start from them inherit both.

namespace platform {

// The nice value the work threads add to the process's.
inline constexpr int workNiceIncrement = 5;

// Moves the calling thread to the background; best effort: a refusal leaves it as it was.
void runAsBackgroundWork() noexcept;

}  // namespace platform
