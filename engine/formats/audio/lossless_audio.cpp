/*
 * Names a file's lossless audio container from its first 12 bytes, and answers none for files that
 * are not regular or whose leading codes match no known container.
 */
#include "engine/formats/audio/lossless_audio.h"

#include <cstring>
#include <string_view>

#include "platform/fs/regular_file.h"

namespace zorvane::AudioExport {

std::optional<LosslessContainer> losslessAudioContainer(const std::filesystem::path& url) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::fs::readPrefix(url, 12);
    } catch (const platform::fs::NotRegularFileError&) {
        return std::nullopt;
    }
    auto at = [&](std::size_t offset, std::string_view code) {
        return std::memcmp(bytes.data() + offset, code.data(), 4) == 0;
    };
    // The FLAC code needs only 4 bytes, so it is tested before the 12-byte check and a file
    // holding just "fLaC" counts. Each length check guards the at() reads that follow it.
    if (bytes.size() < 4) return std::nullopt;
    if (at(0, "fLaC")) return LosslessContainer::flac;
    if (bytes.size() < 12) return std::nullopt;
    if (at(0, "RIFF") && at(8, "WAVE")) return LosslessContainer::wave;
    if (at(0, "FORM") && at(8, "AIFF")) return LosslessContainer::aiff;
    if (at(0, "FORM") && at(8, "AIFC")) return LosslessContainer::aifc;
    return std::nullopt;
}

bool isLosslessAudioFile(const std::filesystem::path& url) {
    return losslessAudioContainer(url).has_value();
}

}  // namespace zorvane::AudioExport
