#pragma once

// The generic read and write failures of a file operation that has no errno of its own to report
// (a digest that cannot open its file, attributes that did not arrive on a new file).

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform::fs {

class FileError : public std::runtime_error {
public:
    enum class Code { fileReadUnknown = 256, fileWriteUnknown = 512 };

    explicit FileError(Code code, const std::filesystem::path& path = {})
        : std::runtime_error(describe(code, path)), code_(code) {}

    Code code() const noexcept { return code_; }

private:
    static std::string describe(Code code, const std::filesystem::path& path) {
        std::string text = code == Code::fileReadUnknown ? "The file could not be read (fileReadUnknown)"
                                                         : "The file could not be written (fileWriteUnknown)";
        if (!path.empty()) text += ": " + path.string();
        return text;
    }

    Code code_;
};

}  // namespace platform::fs
