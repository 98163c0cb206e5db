#pragma once

// Shared by the tests of the ISO box toolkit and of the MP4 code built on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"

namespace zorvane::testing_tools {

// The case of the ISOBaseMedia::Failure that body throws; a test failure when it throws none.
inline ISOBaseMedia::Failure::Case isoFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const ISOBaseMedia::Failure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no ISOBaseMedia::Failure";
    return ISOBaseMedia::Failure::Case::malformed;
}

// One box of the type around the payload, as the toolkit writes it.
inline std::vector<std::uint8_t> box(const std::string& type, const std::vector<std::uint8_t>& payload = {}) {
    return ISOBaseMedia::Atom{type, payload}.encoded();
}

}  // namespace zorvane::testing_tools
