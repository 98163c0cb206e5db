/*
 * Moves the process into a new mount namespace once, then makes every mount under / recursively
 * private so that later mounts stay inside it.
 */
#include "tests/support/mount_namespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <mutex>

namespace testing_support {

bool enterPrivateMountNamespace() {
    static std::once_flag once;
    static bool entered = false;
    std::call_once(once, [] {
        entered =
            ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    });
    return entered;
}

}  // namespace testing_support
