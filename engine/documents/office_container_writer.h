#pragma once

// Writes a new Office or iWork document from an opened container: chosen members replaced by the
// contents of files, and per-member resource records stamped. The container and its source are
// left as they are.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "engine/documents/document_zip_writer.h"
#include "engine/documents/office_resource_marker.h"
#include "engine/formats/documents/office_container.h"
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
// With ahead, the members it holds are not deflated again but taken from it.
void write(const OfficeContainer& container, const std::filesystem::path& destination,
           const std::map<std::string, std::filesystem::path>& replacements, CompressionEffort effort,
           bool iWork, const OfficeResourceMarker::Lines& records,
           DocumentZIPWriter::PreparedMembers ahead = {});

// For a ZIP document that is not an iWork one, the untouched members that write will deflate
// again, made now (DocumentZIPWriter::prepareUntouched) but for those that leftOut names: the
// members that may still be replaced. Nothing for other documents.
DocumentZIPWriter::PreparedMembers prepareUntouched(const OfficeContainer& container, bool iWork,
                                                    CompressionEffort effort,
                                                    const std::function<bool(const std::string&)>& leftOut);

}  // namespace zorvane::OfficeContainerWriter
