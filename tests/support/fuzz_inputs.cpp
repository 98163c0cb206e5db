/*
 * Finds the replay inputs kept for a fuzz target under the source tree, either as one name-sorted
 * list or as one path by name.
 */
#include "tests/support/fuzz_inputs.h"

#include <algorithm>

#include "tests/support/test_support.h"

namespace testing_support {

namespace {

std::filesystem::path folderOf(std::string_view target) {
    return sourceFolder() / "tests/fixtures/fuzz" / target;
}

}  // namespace

std::vector<std::filesystem::path> fuzzInputs(std::string_view target) {
    const auto folder = folderOf(target);
    std::vector<std::filesystem::path> inputs;
    std::error_code error;
    // The error_code overload never throws, so a missing folder leaves the iterator at its end and
    // the list empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

std::filesystem::path fuzzInput(std::string_view target, std::string_view name) {
    return folderOf(target) / name;
}

}  // namespace testing_support
