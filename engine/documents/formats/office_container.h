#pragma once

// An Office or iWork document opened for reading member by member: a ZIP archive, or a folder
// package whose files are its members.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvane {

class OfficeContainer {
public:
    // Opens the document. Throws when it cannot be opened as a container or exceeds the reader's
    // limits.
    static OfficeContainer open(const std::filesystem::path& url);

    // The member paths; for a folder package its files, relative to the package, in NFC form.
    const std::vector<std::string>& names() const { return names_; }

    // A member's bytes. Throws when the member cannot be read.
    std::vector<std::uint8_t> read(const std::string& name) const;

private:
    std::filesystem::path url_;
    std::vector<std::string> names_;
};

}  // namespace zorvane
