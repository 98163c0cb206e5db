#pragma once

// The extension by which a file is judged when its content must not be read (a cloud placeholder's
// lane, conversion choices and admission to a batch): one spelling everywhere, so those answers agree.

#include <filesystem>
#include <string>

namespace zorvane {

// The extension of the last component without its dot, lower-cased in ASCII only ("" when there is
// none, also for a name that only begins with a dot); a trailing separator is ignored, as it is in
// a folder's URL.
inline std::string lowercasedExtension(const std::filesystem::path& path) {
    const std::filesystem::path named = path.has_filename() ? path : path.parent_path();
    std::string extension = named.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

}  // namespace zorvane
