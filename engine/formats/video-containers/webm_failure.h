#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace zorvane {

// The failure of every native WebM and MP4 path and of the EBML primitives.
class WebMFailure : public std::exception {
public:
    enum class Case : std::uint8_t {
        unsupported,       // well formed, but uses something the native path does not handle
        malformed,         // truncated, overruns its container or breaks a format rule
        resourceLimit,     // a count, size or nesting limit, or a value too big for its field
        codecUnavailable,  // the native codec shim did not open for the stream
        decodingFailed,
        encodingFailed,
    };

    // The reason is a short English phrase that becomes the file's technical detail.
    static WebMFailure unsupported(std::string reason) {
        return WebMFailure(Case::unsupported, std::move(reason));
    }
    static WebMFailure malformed() { return WebMFailure(Case::malformed); }
    static WebMFailure resourceLimit() { return WebMFailure(Case::resourceLimit); }
    static WebMFailure codecUnavailable() { return WebMFailure(Case::codecUnavailable); }
    static WebMFailure decodingFailed() { return WebMFailure(Case::decodingFailed); }
    static WebMFailure encodingFailed() { return WebMFailure(Case::encodingFailed); }

    Case kind() const { return kind_; }
    // The reason of unsupported; empty for the other cases.
    const std::string& reason() const { return reason_; }

    std::string_view caseName() const {
        static constexpr std::array<std::string_view, 6> names{
            "unsupported",      "malformed",      "resourceLimit",
            "codecUnavailable", "decodingFailed", "encodingFailed",
        };
        return names[static_cast<std::size_t>(kind_)];
    }

    // "unsupported: reason", or the case's name.
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const WebMFailure& other) const {
        return kind_ == other.kind_ && reason_ == other.reason_;
    }

private:
    explicit WebMFailure(Case kind, std::string reason = {}) : kind_(kind), reason_(std::move(reason)) {
        description_ = std::string(caseName());
        if (kind_ == Case::unsupported) description_ += ": " + reason_;
    }

    Case kind_;
    std::string reason_;
    std::string description_;
};

}  // namespace zorvane
