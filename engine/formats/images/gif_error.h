#pragma once

#include <cstdint>
#include <exception>

namespace zorvane {

// The error of the GIF reader and writer: the bytes break the format's structure (malformed), or
// they are a well-formed variant this engine does not handle (unsupported).
class GIFError : public std::exception {
public:
    enum class Case : std::uint8_t { malformed, unsupported };

    static GIFError malformed() { return GIFError(Case::malformed); }
    static GIFError unsupported() { return GIFError(Case::unsupported); }

    Case kind() const { return kind_; }
    const char* what() const noexcept override {
        return kind_ == Case::malformed ? "malformed" : "unsupported";
    }
    bool operator==(const GIFError& other) const { return kind_ == other.kind_; }

private:
    explicit GIFError(Case kind) : kind_(kind) {}
    Case kind_;
};

}  // namespace zorvane
