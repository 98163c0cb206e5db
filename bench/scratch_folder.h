#pragma once

// A benchmark's scratch folder under the temporary directory, removed with its contents when the
// program ends, the quiet fixture commands that fill it, and where the batch driver lies.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace brimvaler_bench {

class ScratchFolder {
public:
    // The folder's name starts with prefix.
    explicit ScratchFolder(const std::string& prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The batch driver, which the build puts beside the benchmarks. Found at run time: a path built in
// would keep the compiler cache from serving another clone.
inline std::filesystem::path batchDriver() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "brimvaler-batch";
}

// Runs a command that makes a fixture, its output discarded; throws when it fails.
inline void runFixtureCommand(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error(command);
}

}  // namespace brimvaler_bench
