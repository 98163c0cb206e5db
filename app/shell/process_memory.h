#pragma once

namespace brimvaler {

// Large buffers (a decoded picture, a file's bytes) come and go by the thousand while a batch runs.
// The C library would raise its threshold for mapping them on their own after the first one is
// freed, so later ones land in the worker threads' heaps, where what is scattered between small
// allocations never goes back to the system, not even after a trim. Called once, at the start,
// this keeps every large buffer mapped on its own and returned whole when freed.
void keepLargeBuffersReturnable();

}  // namespace brimvaler
