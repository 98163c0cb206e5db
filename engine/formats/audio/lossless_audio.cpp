#include "engine/formats/audio/lossless_audio.h"

#include <cstring>
#include <string_view>

#include "platform/fs/regular_file.h"

namespace zorvane::AudioExport {

bool isLosslessAudioFile(const std::filesystem::path& url) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::fs::readPrefix(url, 12);
    } catch (const platform::fs::NotRegularFileError&) {
        return false;
    }
    auto at = [&](std::size_t offset, std::string_view code) {
        return std::memcmp(bytes.data() + offset, code.data(), 4) == 0;
    };
    if (bytes.size() < 4) return false;
    if (at(0, "fLaC")) return true;
    if (bytes.size() < 12) return false;
    if (at(0, "RIFF") && at(8, "WAVE")) return true;
    return at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"));
}

}  // namespace zorvane::AudioExport
