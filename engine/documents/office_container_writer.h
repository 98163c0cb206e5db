#pragma once

// Writes a new Office or iWork document from an opened container: chosen members replaced by the
// contents of files, and per-member resource records stamped. The container and its source are
// left as they are.

#include <filesystem>
#include <map>
#include <string>

#include "engine/formats/documents/office_container.h"
#include "engine/documents/office_resource_marker.h"
#include "engine/vocabulary/compression_level.h"

namespace zorvane::OfficeContainerWriter {

// A ZIP document is rewritten by the archive writer, each recorded member's comment stamped, the
// untouched members deflated again unless the document is an iWork one. A folder package is copied
// by our own walk (regular files and folders only, each with its mode, date and carried
// attributes), checked by opening the copy, then each replaced member is written atomically in its
// folder and each recorded member gets the record attribute; replaced and stamped members and all
// folders keep their dates and attributes. A replacement or record naming no member is malformed.
// Throws DocumentZIP::Failure (the container's and the archive writer's refusals; unsupported when
// a record cannot be set on a package member), the file system's std::system_error and
// platform::Cancelled. A failed write leaves what it wrote at destination for the caller to remove.
void write(const OfficeContainer& container, const std::filesystem::path& destination,
           const std::map<std::string, std::filesystem::path>& replacements, CompressionEffort effort,
           bool iWork, const OfficeResourceMarker::Lines& records);

}  // namespace zorvane::OfficeContainerWriter
