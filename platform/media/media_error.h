#pragma once

// The one error of the media layers: a short English text saying what could not be read or decoded.

#include <stdexcept>
#include <string>

namespace platform::media {

class MediaError : public std::runtime_error {
public:
    explicit MediaError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace platform::media
