#include "engine/images/webp/webp_container.h"

#include <algorithm>
#include <cstring>

#include "engine/common/utf8.h"
#include "engine/images/core/exif_sanitizer.h"

namespace zorvane {

namespace {

constexpr std::int64_t maximumCanvas = 16383;
constexpr std::int64_t maximumStillSide = 16777216;
constexpr std::int64_t maximumDuration = 0xFFFFFF;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
}

bool isImageChunk(const std::string& type) {
    return type == "ALPH" || type == "VP8 " || type == "VP8L";
}

template <std::size_t N>
void append(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void appendChunk(std::vector<std::uint8_t>& out, const std::string& type,
                 std::span<const std::uint8_t> payload) {
    if (payload.size() > 0xFFFFFFFEu) throw WebPContainer::Failure(WebPContainer::Failure::malformed);
    out.insert(out.end(), type.begin(), type.end());
    append(out, littleEndianUInt32Bytes(static_cast<std::uint32_t>(payload.size())));
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() & 1) out.push_back(0);
}

// "RIFF", the body's length, the body: "WEBP" and the chunks.
std::vector<std::uint8_t> serialise(const std::vector<WebPContainer::Chunk>& chunks) {
    std::vector<std::uint8_t> body{'W', 'E', 'B', 'P'};
    for (const auto& chunk : chunks) appendChunk(body, chunk.type, chunk.payload);
    if (body.size() > 0xFFFFFFFFu) throw WebPContainer::Failure(WebPContainer::Failure::malformed);
    std::vector<std::uint8_t> file{'R', 'I', 'F', 'F'};
    file.reserve(8 + body.size());
    append(file, littleEndianUInt32Bytes(static_cast<std::uint32_t>(body.size())));
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

WebPContainer::Chunk header(std::uint8_t flags, std::int64_t width, std::int64_t height) {
    WebPContainer::Chunk vp8x{"VP8X", {flags, 0, 0, 0}};
    append(vp8x.payload, littleEndianUInt24Bytes(static_cast<std::uint32_t>(width - 1)));
    append(vp8x.payload, littleEndianUInt24Bytes(static_cast<std::uint32_t>(height - 1)));
    return vp8x;
}

std::vector<WebPContainer::Chunk> imageChunks(std::span<const std::uint8_t> encoded) {
    std::vector<WebPContainer::Chunk> image;
    for (auto& chunk : WebPContainer::parse(encoded)) {
        if (isImageChunk(chunk.type)) image.push_back(std::move(chunk));
    }
    if (image.empty()) throw WebPContainer::Failure(WebPContainer::Failure::malformed);
    return image;
}

}  // namespace

std::array<std::uint8_t, 3> littleEndianUInt24Bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16)};
}

std::array<std::uint8_t, 4> littleEndianUInt32Bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::vector<WebPContainer::Chunk> WebPContainer::parse(std::span<const std::uint8_t> data) {
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
        std::memcmp(data.data() + 8, "WEBP", 4) != 0)
        throw Failure(Failure::malformed);
    // The RIFF size is not trusted: the walk goes by the data's length.
    std::vector<Chunk> chunks;
    std::size_t at = 12;
    while (data.size() - at >= 8) {
        const std::uint64_t size = le32(data.data() + at + 4);
        if (size > data.size() - at - 8) throw Failure(Failure::malformed);
        const auto payload = data.subspan(at + 8, static_cast<std::size_t>(size));
        chunks.push_back({decodeUTF8Repairing(data.subspan(at, 4)), {payload.begin(), payload.end()}});
        // A missing pad byte after the last chunk ends the walk like any short tail.
        at += 8 + static_cast<std::size_t>(size);
        if (size & 1) {
            if (at == data.size()) break;
            ++at;
        }
    }
    if (chunks.empty()) throw Failure(Failure::malformed);
    if (std::any_of(chunks.begin(), chunks.end(),
                    [](const Chunk& c) { return c.type == "ANIM" || c.type == "ANMF"; })) {
        throw Failure(Failure::animated);
    }
    return chunks;
}

std::vector<WebPContainer::Chunk> WebPContainer::metadataChunks(const std::vector<Chunk>& chunks,
                                                                const MetadataPolicy& policy) {
    std::vector<Chunk> kept;
    for (const auto& chunk : chunks) {
        if (chunk.type == "ICCP" && policy.keepColorProfile) {
            kept.push_back(chunk);
        } else if (chunk.type == "EXIF" && (policy.keepOrientation || policy.keepCaptureInfo)) {
            kept.push_back({chunk.type, ExifSanitizer::sanitize(chunk.payload, policy.keepCaptureInfo,
                                                                policy.keepLocation, policy.keepAncillary)});
        } else if (chunk.type == "XMP " && policy.keepAncillary) {
            kept.push_back(chunk);
        }
    }
    return kept;
}

std::vector<std::uint8_t> WebPContainer::assembleStill(std::span<const std::uint8_t> encoded,
                                                       const std::vector<Chunk>& metadata, std::int64_t width,
                                                       std::int64_t height, bool hasAlpha) {
    if (metadata.empty()) return {encoded.begin(), encoded.end()};
    if (width < 1 || height < 1 || width > maximumStillSide || height > maximumStillSide)
        throw Failure(Failure::malformed);
    const auto image = imageChunks(encoded);
    const auto has = [&](const char* type) {
        return std::any_of(metadata.begin(), metadata.end(), [&](const Chunk& c) { return c.type == type; });
    };
    std::uint8_t flags = 0;
    if (hasAlpha || std::any_of(image.begin(), image.end(), [](const Chunk& c) { return c.type == "ALPH"; }))
        flags |= 0x10;
    if (has("ICCP")) flags |= 0x20;
    if (has("EXIF")) flags |= 0x08;
    if (has("XMP ")) flags |= 0x04;

    std::vector<Chunk> chunks{header(flags, width, height)};
    const auto copy = [&](const char* type) {
        for (const auto& chunk : metadata) {
            if (chunk.type == type) chunks.push_back(chunk);
        }
    };
    copy("ICCP");
    chunks.insert(chunks.end(), image.begin(), image.end());
    copy("EXIF");
    copy("XMP ");
    return serialise(chunks);
}

std::vector<std::uint8_t> WebPContainer::assembleAnimation(
    std::int64_t canvasWidth, std::int64_t canvasHeight, std::uint16_t loopCount, bool hasAlpha,
    const std::optional<std::vector<std::uint8_t>>& iccProfile, const std::vector<AnimationFrame>& frames) {
    if (canvasWidth < 1 || canvasHeight < 1 || canvasWidth > maximumCanvas || canvasHeight > maximumCanvas ||
        frames.empty()) {
        throw Failure(Failure::malformed);
    }
    std::uint8_t flags = 0x02;
    if (hasAlpha) flags |= 0x10;
    if (iccProfile) flags |= 0x20;
    std::vector<Chunk> chunks{header(flags, canvasWidth, canvasHeight)};
    if (iccProfile) chunks.push_back({"ICCP", *iccProfile});
    chunks.push_back(
        {"ANIM",
         {0, 0, 0, 0, static_cast<std::uint8_t>(loopCount), static_cast<std::uint8_t>(loopCount >> 8)}});
    for (const auto& frame : frames) {
        if (frame.x < 0 || frame.y < 0 || frame.x % 2 != 0 || frame.y % 2 != 0 || frame.width < 1 ||
            frame.height < 1 || frame.x + frame.width > canvasWidth ||
            frame.y + frame.height > canvasHeight) {
            throw Failure(Failure::malformed);
        }
        const auto image = imageChunks(frame.encoded);
        Chunk anmf{"ANMF", {}};
        auto& p = anmf.payload;
        append(p, littleEndianUInt24Bytes(static_cast<std::uint32_t>(frame.x / 2)));
        append(p, littleEndianUInt24Bytes(static_cast<std::uint32_t>(frame.y / 2)));
        append(p, littleEndianUInt24Bytes(static_cast<std::uint32_t>(frame.width - 1)));
        append(p, littleEndianUInt24Bytes(static_cast<std::uint32_t>(frame.height - 1)));
        append(p, littleEndianUInt24Bytes(static_cast<std::uint32_t>(
                      std::clamp<std::int64_t>(frame.durationMilliseconds, 0, maximumDuration))));
        p.push_back(static_cast<std::uint8_t>((frame.blend ? 0 : 2) | (frame.disposeToBackground ? 1 : 0)));
        for (const auto& chunk : image) appendChunk(p, chunk.type, chunk.payload);
        chunks.push_back(std::move(anmf));
    }
    return serialise(chunks);
}

}  // namespace zorvane
