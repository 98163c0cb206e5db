#pragma once

// Test helpers for movies: clips made by ffmpeg, a command's output, and box edits in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/fixture_cache.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace zorvane::media::test_tools {

// A fixture whose movies live in a folder of their own.
class MovieFolderTest : public ::testing::Test {
protected:
    testing_support::TempDir folder;
    std::filesystem::path file(const std::string& name) { return folder / name; }
};

// A one-second clip of ffmpeg's test picture (and a tone) with the given output options.
inline bool makeMovie(const std::filesystem::path& path, const std::string& options, bool withAudio = true,
                      const std::string& size = "64x48") {
    std::string inputs = "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=1 ";
    if (withAudio) inputs += "-f lavfi -i sine=duration=1:sample_rate=44100 ";
    return testing_support::runCachedTool("ffmpeg", "-nostdin -v error -y " + inputs + options, path);
}

inline std::string commandOutput(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    char buffer[4096];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
    return output;
}

// Overwrites bytes at an offset into the payload of the first box of the type.
inline void patch(const std::filesystem::path& path, std::string_view type, std::size_t payloadOffset,
                  const testing_support::Bytes& replacement) {
    auto bytes = testing_support::readFile(path);
    const auto at = std::search(bytes.begin(), bytes.end(), type.begin(), type.end());
    ASSERT_NE(at, bytes.end()) << type;
    ASSERT_GE(static_cast<std::size_t>(bytes.end() - at), 4 + payloadOffset + replacement.size());
    std::copy(replacement.begin(), replacement.end(), at + 4 + static_cast<std::ptrdiff_t>(payloadOffset));
    testing_support::writeFile(path, bytes);
}

// Gives the first box of one type (after the first box of another, when given) another type, its
// size and payload kept.
inline void renameBox(const std::filesystem::path& path, std::string_view from, std::string_view to,
                      std::string_view after = {}) {
    auto bytes = testing_support::readFile(path);
    const auto start = std::search(bytes.begin(), bytes.end(), after.begin(), after.end());
    const auto at = std::search(start, bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end()) << from;
    std::copy(to.begin(), to.end(), at);
    testing_support::writeFile(path, bytes);
}

inline testing_support::Bytes be32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace zorvane::media::test_tools
