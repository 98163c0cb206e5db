#pragma once

// The error of the video compressor and the transcoder.

#include <cstdint>
#include <exception>
#include <string>

namespace zorvane {

class VideoCompressorFailure : public std::exception {
public:
    enum class Case : std::uint8_t { encoderUnavailable, unsupportedContainer };

    static VideoCompressorFailure encoderUnavailable(std::string reason) {
        return VideoCompressorFailure(Case::encoderUnavailable, std::move(reason));
    }
    static VideoCompressorFailure unsupportedContainer() { return VideoCompressorFailure(Case::unsupportedContainer, ""); }

    Case kind() const { return kind_; }
    const std::string& reason() const { return reason_; }
    const char* what() const noexcept override {
        return kind_ == Case::unsupportedContainer ? "unsupported container" : reason_.c_str();
    }
    bool operator==(const VideoCompressorFailure& other) const {
        return kind_ == other.kind_ && reason_ == other.reason_;
    }

private:
    VideoCompressorFailure(Case kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
    Case kind_;
    std::string reason_;
};

}  // namespace zorvane
