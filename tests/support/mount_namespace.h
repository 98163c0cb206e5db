#pragma once

namespace testing_support {

// Moves the process into a mount namespace of its own, once; true when it has one. Only the calling
// thread and the threads it starts afterwards share it, so every test main calls this before any
// thread exists, and mounts made later are seen by every thread of the test.
bool enterPrivateMountNamespace();

}  // namespace testing_support
