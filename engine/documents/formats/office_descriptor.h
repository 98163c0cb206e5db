#pragma once

// What an Office or iWork document holds, as far as the layers below the document work read it.

#include <string>

namespace zorvane {

struct OfficeDescriptor {
    // Text that changes whenever any member of the document changes.
    std::string fingerprint;
};

}  // namespace zorvane
