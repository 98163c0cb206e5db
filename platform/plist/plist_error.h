#pragma once

// The one error of the property-list reader and writer: input that is not a well-formed property
// list, or a value the writer cannot encode. what() says what was wrong.

#include <stdexcept>
#include <string>

namespace platform::plist {

class PlistError : public std::runtime_error {
public:
    explicit PlistError(const std::string& message) : std::runtime_error("Property list: " + message) {}
};

}  // namespace platform::plist
