#pragma once

// The replaced data file the iWork targets rewrite references to: "Data/image.png", whose bytes
// "original" (8) become "replacement" (11). The seeds and the dictionary name the same digests.

#include <string_view>

#include "engine/formats/documents/iwork_data_references.h"

namespace fuzzing {

inline const zorvane::IWorkArchive::Resources& iworkResources() {
    static const zorvane::IWorkArchive::Resources resources = [] {
        constexpr std::string_view original = "original";
        constexpr std::string_view replacement = "replacement";
        return zorvane::IWorkArchive::Resources{
            {"Data/image.png",
             zorvane::IWorkArchive::sha1Digest(
                 std::span(reinterpret_cast<const std::uint8_t*>(original.data()), original.size()),
                 std::span(reinterpret_cast<const std::uint8_t*>(replacement.data()), replacement.size()))}};
    }();
    return resources;
}

}  // namespace fuzzing
