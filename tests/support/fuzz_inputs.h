#pragma once

// The inputs a fuzz target once failed on, kept under tests/fixtures/fuzz/TARGET/ so that the
// parser's ordinary tests replay them.

#include <filesystem>
#include <string_view>
#include <vector>

namespace testing_support {

// The files of tests/fixtures/fuzz/target/ in name order; none when the folder does not exist.
std::vector<std::filesystem::path> fuzzInputs(std::string_view target);

// One of them: tests/fixtures/fuzz/target/name.
std::filesystem::path fuzzInput(std::string_view target, std::string_view name);

}  // namespace testing_support
