#pragma once

// Shared by the tests of the ISO box toolkit and of the movie edits built on it.

#include <gtest/gtest.h>

#include <functional>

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

}  // namespace zorvane::testing_tools
