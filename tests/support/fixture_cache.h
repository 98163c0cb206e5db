#pragma once

// Fixtures made by outside tools (ffmpeg, ImageMagick), shared by the test processes of one build.
// CTest runs every test case as a process of its own, so a suite's clips were encoded again for each
// of its cases; the cache makes each recipe once per build folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The cache's folder: BRIMVALER_FIXTURE_CACHE when set, else one inside the build folder that holds
// this test program, or none when the program runs from elsewhere (then nothing is cached).
std::optional<std::filesystem::path> fixtureCacheFolder();

// What decides the bytes an installed program writes besides its arguments: the program file
// itself, the installed packages and the library folders, and the loader's environment. Empty when
// the program is not on PATH.
std::string toolIdentity(const std::string& program);

// Gives `output` the bytes `make` writes there, taken from the cache when an earlier process made
// the same recipe. The recipe must hold everything that decides those bytes (the command, the
// tool's identity, the output's extension); a recipe that reads a file must not come here.
// A failed `make` is never cached. When `output` already exists the cache is not consulted, so a
// tool that refuses to overwrite still fails as it would.
bool cachedFixture(const std::filesystem::path& output, const std::string& recipe,
                   const std::function<bool(const std::filesystem::path&)>& make);

// Runs `program arguments prefix'output'` through the shell (the prefix names an output format, as
// ImageMagick's "PNG24:"), cached by the tool's identity, the arguments and the prefix. Arguments
// that could read a file (an input other than ffmpeg's generated sources) run uncached, since the
// key cannot see that file's bytes.
bool runCachedTool(const std::string& program, const std::string& arguments,
                   const std::filesystem::path& output, const std::string& outputPrefix = {});

}  // namespace testing_support
