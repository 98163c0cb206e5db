#pragma once

// Small readers of a file's first bytes that convert mode uses to tell what an image really is,
// whatever its name. Each opens only a regular file: a folder, link, FIFO, device or socket is no
// image (false or none). They throw std::system_error when a regular file cannot be opened or read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zorvane {

struct ImageSourceKind {
    enum Value : std::uint8_t { jpeg, png, heic, webp, tiff, gif, avif, bmp, ico, psd, jpegXL, raw };
    static constexpr std::array<Value, 12> allCases{jpeg, png, heic, webp, tiff,   gif,
                                                    avif, bmp, ico,  psd,  jpegXL, raw};

    constexpr ImageSourceKind(Value v = jpeg) noexcept : value(v) {}
    constexpr operator Value() const noexcept { return value; }

    Value value;
};

// An ISO "ftyp" box in the first 64 bytes whose major brand or a compatible brand within the
// box is "avif" or "avis".
bool isAVIFImage(const std::filesystem::path& url);

// The image types the image library decodes that have no codec here (bmp, ico, psd, jpegXL,
// raw), or none. Only a file starting with one of their signatures is opened with the image
// library, and only a type of the signature's kind counts.
std::optional<ImageSourceKind> imageIOSourceKind(const std::filesystem::path& url);

// A PNG whose "acTL" chunk comes before its first "IDAT". Looks at the first 64 KiB; when they
// hold neither, the whole chunk list decides: true when it is a well-formed stream (IHDR first,
// an IDAT, no truncated chunk before IEND) with an "acTL" anywhere.
bool isAnimatedPNGFile(const std::filesystem::path& url);

}  // namespace zorvane
