#pragma once

// What an Office or iWork document holds, as far as the file-safety layer needs it.

#include <filesystem>
#include <string>

#include "engine/documents/formats/office_descriptor.h"
#include "engine/documents/formats/office_format.h"

namespace zorvane {

class OfficeInspector {
public:
    // Inspects a document (file or folder package). Throws when it cannot be inspected or is of a
    // refused kind.
    static OfficeDescriptor inspect(const std::filesystem::path& url, OfficeFormat format);
};

}  // namespace zorvane
