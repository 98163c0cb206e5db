#include "engine/vocabulary/media_format.h"

#include "engine/vocabulary/kinds_by_name.h"

#include <algorithm>
#include <cstring>

#include "engine/common/path_extension.h"
#include "engine/formats/video-containers/iso_base_media.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace zorvane {
namespace {

std::string_view textOf(std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<MediaFormat> officeFormatOf(const std::filesystem::path& url) {
    if (auto format = OfficeFormat::detect(url)) return MediaFormat::office(*format);
    return std::nullopt;
}

// Whether the movie holds sound and no video. A movie that does not read answers no, and goes where
// its brand sends it.
bool holdsAudioOnly(const std::filesystem::path& url) {
    bool audio = false;
    try {
        const auto movie = ISOBaseMedia::readMovie(url);
        for (const auto& trak : ISOBaseMedia::parseAtoms(movie.atom.payload)) {
            if (trak.type != "trak") continue;
            for (const auto& mdia : ISOBaseMedia::parseAtoms(trak.payload)) {
                if (mdia.type != "mdia") continue;
                for (const auto& hdlr : ISOBaseMedia::parseAtoms(mdia.payload)) {
                    if (hdlr.type != "hdlr" || hdlr.payload.size() < 12) continue;
                    const auto handler = textOf(std::span(hdlr.payload).subspan(8, 4));
                    if (handler == "vide") return false;
                    audio = audio || handler == "soun";
                }
            }
        }
    } catch (const ISOBaseMedia::Failure&) {
        return false;
    } catch (const std::system_error&) {
        return false;
    }
    return audio;
}

}  // namespace

std::optional<ImageFormat> MediaFormat::imageFormat() const {
    if (kind_ != Kind::image) return std::nullopt;
    return ImageFormat(static_cast<ImageFormat::Value>(payload_));
}

std::optional<OfficeFormat> MediaFormat::officeFormat() const {
    if (kind_ != Kind::office) return std::nullopt;
    return OfficeFormat(static_cast<OfficeFormat::Value>(payload_));
}

std::optional<VideoFormat> MediaFormat::videoFormat() const {
    if (kind_ != Kind::video) return std::nullopt;
    return VideoFormat(static_cast<VideoFormat::Value>(payload_));
}

std::string_view MediaFormat::fileExtension() const {
    switch (kind_) {
        case Kind::image:
            return imageFormat()->rawValue();
        case Kind::office:
            return officeFormat()->rawValue();
        case Kind::video:
            return videoFormat()->rawValue();
        case Kind::audio:
            return "m4a";
        case Kind::pdf:
            return "pdf";
        case Kind::svg:
            return "svg";
    }
    return {};
}

const std::set<std::string, std::less<>>& MediaFormat::compressibleExtensions() {
    static const std::set<std::string, std::less<>> extensions = [] {
        std::set<std::string, std::less<>> compressed;
        std::size_t count = 0;
        const KindByName* kinds = kindsByName(&count);
        for (std::size_t i = 0; i < count; ++i) {
            if (kinds[i].compressed) compressed.insert(kinds[i].extension);
        }
        return compressed;
    }();
    return extensions;
}

std::optional<MediaFormat> MediaFormat::detectInBytes(std::span<const std::uint8_t> bytes) {
    const auto head = bytes.first(std::min(bytes.size(), headerLength));
    if (auto format = ImageFormat::detect(head)) return image(*format);
    const auto text = textOf(head);
    if (text.size() >= 12 && text.substr(4, 4) == "ftyp" && text.substr(8, 4) == "M4A ") return audio();
    if (auto format = VideoFormat::detect(head)) return video(*format);
    if (text.size() < 5) return std::nullopt;
    if (text.find("%PDF-") != std::string_view::npos) return pdf();
    if (looksLikeSVG(head)) return svg();
    return std::nullopt;
}

std::optional<MediaFormat> MediaFormat::detect(const std::filesystem::path& url) {
    // A folder can only be a document package; any other folder has no kind. When the status
    // cannot be read, opening the file reports why.
    if (auto status = platform::fs::tryStatNoFollow(url); status && status->isDirectory()) {
        if (OfficeFormat::packageExtensions().count(lowercasedExtension(url)) == 0) return std::nullopt;
        return officeFormatOf(url);
    }
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::fs::readPrefix(url, headerLength);
    } catch (const platform::fs::NotRegularFileError&) {
        // FIFOs, devices, sockets and links have no kind: reading them could block or reach a driver.
        return std::nullopt;
    }
    // A ZIP archive is an Office document or nothing, whatever else it holds.
    if (textOf(bytes).starts_with(std::string_view("PK\x03\x04", 4))) return officeFormatOf(url);
    auto format = detectInBytes(bytes);
    // An M4A file written with a generic brand (isom, mp42) is known by its tracks: sound, no video.
    if (format && format->kind() == Kind::video && format->videoFormat() != VideoFormat::webm &&
        lowercasedExtension(url) == "m4a" && holdsAudioOnly(url)) {
        return audio();
    }
    return format;
}

bool MediaFormat::looksLikeSVG(std::span<const std::uint8_t> bytes) {
    // Every marker is ASCII, and repairing invalid UTF-8 never touches an ASCII byte, so the bytes
    // can be searched as they are.
    std::string_view rest = textOf(bytes);
    if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
    while (true) {
        const auto start = rest.find_first_not_of(" \t\n\r");
        if (start == std::string_view::npos) return false;
        rest.remove_prefix(start);
        std::string_view endMarker;
        if (rest.starts_with("<!--")) {
            endMarker = "-->";
        } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
            endMarker = ">";
        } else {
            return rest.starts_with("<svg");
        }
        // A construct cut off before its end counts as no SVG.
        const auto end = rest.find(endMarker);
        if (end == std::string_view::npos) return false;
        rest.remove_prefix(end + endMarker.size());
    }
}

}  // namespace zorvane
