/*
 * Tells an image's real kind from a file's leading bytes. It finds an AVIF brand in an ISO ftyp
 * box, finds signatures of kinds the platform image library decodes and confirms them with that
 * library, and decides whether a PNG is animated. Each entry point opens the path only as a
 * regular file and answers false or none when it is not one. The animated-PNG check first walks
 * chunk headers inside a 64 KiB prefix. When that prefix holds neither acTL nor IDAT, it hands the
 * open descriptor and the prefix to a windowed walk over the whole file, which follows
 * PNGChunk::parse's acceptance rules without reading chunk data.
 */
#include "engine/formats/images/image_source_kind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/formats/images/png_chunk.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/image/image_properties.h"
#include "platform/image/image_source.h"

namespace zorvane {
namespace {

// Bytes read for the ftyp box and for the signatures. The PNG length is both the prefix read and
// the reader's window size.
constexpr std::size_t avifHeaderLength = 64;
constexpr std::size_t sourceKindHeaderLength = 16;
constexpr std::size_t pngHeaderLength = 65536;

std::uint32_t readBigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool fourCC(const std::uint8_t* p, std::string_view code) {
    return std::memcmp(p, code.data(), 4) == 0;
}

// Chunk headers of a file at arbitrary offsets, read through a window so that runs of small
// chunks cost one read per window and chunk data is skipped without being read.
class ChunkHeaderReader {
public:
    // The prefix already read becomes the first window, at file offset 0. The buffer then grows to
    // the full window size for later reads, and length_ keeps only the valid count.
    ChunkHeaderReader(int fd, std::vector<std::uint8_t> window) : fd_(fd), window_(std::move(window)) {
        length_ = window_.size();
        window_.resize(pngHeaderLength);
    }

    // The 8 bytes at offset, or false when the file ends before them.
    bool header(std::uint64_t offset, std::uint8_t out[8]) {
        // Refills only when the 8 bytes are not wholly inside the current window. A header
        // straddling the window end, or any jump past skipped chunk data, reads a new window
        // starting at offset.
        if (offset < start_ || offset + 8 > start_ + length_) {
            start_ = offset;
            length_ = platform::fs::readUpToAt(fd_, window_.data(), window_.size(), offset);
            // A short read near the end still serves a header if 8 bytes arrived; fewer means the
            // file is shorter than its stat size.
            if (length_ < 8) return false;
        }
        std::memcpy(out, window_.data() + (offset - start_), 8);
        return true;
    }

private:
    int fd_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t length_ = 0;
};

// The answer of parsing the whole file as a chunk stream, walked from the file without holding it:
// false for what the parser refuses, else whether any chunk up to IEND is "acTL".
bool wholeStreamHasAnimationControl(int fd, std::vector<std::uint8_t> head) {
    // A negative stat size is treated as 0 and refused just below.
    const auto size =
        static_cast<std::uint64_t>(std::max<std::int64_t>(platform::fs::statDescriptor(fd).size, 0));
    // Same floor as PNGChunk::parse: the 8-byte signature plus at least one byte.
    if (size < 9) return false;
    ChunkHeaderReader reader(fd, std::move(head));
    std::uint64_t offset = PNGChunk::signature.size();
    bool first = true;
    bool startsWithHeader = false;
    bool hasData = false;
    bool hasAnimationControl = false;
    std::uint8_t header[8];
    // Each step is checked against the remaining size before offset advances, so offset stays at
    // most size and size - offset cannot wrap. A tail under 8 bytes ends the walk, as in the
    // parse.
    while (size - offset >= 8) {
        // A file that shrank under us reads as truncated.
        if (!reader.header(offset, header)) return false;
        const std::uint64_t length = readBigEndian32(header);
        // length is 64-bit, so adding 12 cannot wrap. A chunk running past the end makes the whole
        // answer false, where the parse would throw.
        if (length + 12 > size - offset) return false;
        const std::uint8_t* type = header + 4;
        if (first) startsWithHeader = fourCC(type, "IHDR");
        first = false;
        hasData = hasData || fourCC(type, "IDAT");
        hasAnimationControl = hasAnimationControl || fourCC(type, "acTL");
        // IEND ends the walk, so an acTL after it is never seen.
        if (fourCC(type, "IEND")) break;
        offset += 12 + length;
    }
    return startsWithHeader && hasData && hasAnimationControl;
}

}  // namespace

bool isAVIFImage(const std::filesystem::path& url) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::fs::readPrefix(url, avifHeaderLength);
    } catch (const platform::fs::NotRegularFileError&) {
        return false;
    }
    // Fewer than 12 bytes cannot hold the size, the ftyp code and the major brand.
    if (bytes.size() < 12 || !fourCC(bytes.data() + 4, "ftyp")) return false;
    const std::uint32_t boxSize = readBigEndian32(bytes.data());
    // A declared size under 12, or not below the bytes read, is ignored and the whole prefix is
    // searched. With size 28 the brand at offset 24 is checked; with 18 no compatible brand fits,
    // since 16 + 4 > 18.
    const std::size_t limit = boxSize > 11 && boxSize < bytes.size() ? boxSize : bytes.size();
    auto isAVIFBrand = [&](std::size_t offset) {
        return fourCC(bytes.data() + offset, "avif") || fourCC(bytes.data() + offset, "avis");
    };
    // Offset 8 is the major brand. Offset 12 is the minor version and is skipped, so compatible
    // brands start at 16.
    if (isAVIFBrand(8)) return true;
    for (std::size_t offset = 16; offset + 4 <= limit; offset += 4) {
        if (isAVIFBrand(offset)) return true;
    }
    return false;
}

std::optional<ImageSourceKind> imageIOSourceKind(const std::filesystem::path& url) {
    std::vector<std::uint8_t> head;
    try {
        head = platform::fs::readPrefix(url, sourceKindHeaderLength);
    } catch (const platform::fs::NotRegularFileError&) {
        return std::nullopt;
    }
    if (head.size() < 2) return std::nullopt;
    auto starts = [&](std::string_view prefix, std::size_t at = 0) {
        return head.size() >= at + prefix.size() &&
               std::memcmp(head.data() + at, prefix.data(), prefix.size()) == 0;
    };
    using namespace std::string_view_literals;
    const bool bmp = starts("BM"sv);
    const bool ico = starts("\0\0\1\0"sv);
    const bool psd = starts("8BPS"sv);
    const bool jpegXL = starts("\xFF\x0A"sv) || starts("\0\0\0\x0CJXL \x0D\x0A\x87\x0A"sv);
    const bool raw = starts("II*\0"sv) || starts("MM\0*"sv) || starts("IIRO"sv) || starts("IIU\0"sv) ||
                     (starts("ftyp"sv, 4) && starts("crx "sv, 8)) || starts("FUJIFILMCCD-RAW"sv);
    // Only a signature sends the file to the image library; anything else is no kind of these.
    if (!bmp && !ico && !psd && !jpegXL && !raw) return std::nullopt;

    // The library is consulted only after a signature matched. Its type must agree with that same
    // signature, so text that merely starts like a bitmap answers none.
    const auto source = platform::image::ImageSource::createWithFile(url, {});
    if (!source) return std::nullopt;
    const std::string_view type = source->type();
    namespace types = platform::image::types;
    if (bmp && type == types::bmp) return ImageSourceKind::bmp;
    if (ico && type == types::ico) return ImageSourceKind::ico;
    if (psd && type == types::psd) return ImageSourceKind::psd;
    if (jpegXL && type == types::jpegXL) return ImageSourceKind::jpegXL;
    // Any type the platform counts as camera raw is accepted, not one fixed type.
    if (raw && platform::image::conformsToCameraRaw(type)) return ImageSourceKind::raw;
    return std::nullopt;
}

bool isAnimatedPNGFile(const std::filesystem::path& url) {
    platform::fs::UniqueFd fd;
    try {
        fd = platform::fs::openRegularFile(url);
    } catch (const platform::fs::NotRegularFileError&) {
        return false;
    }
    std::vector<std::uint8_t> head(pngHeaderLength);
    // A file shorter than 64 KiB leaves head at its true length.
    head.resize(platform::fs::readUpTo(fd.get(), head.data(), head.size()));
    if (head.size() < 8 ||
        !std::equal(PNGChunk::signature.begin(), PNGChunk::signature.end(), head.begin())) {
        return false;
    }
    std::uint64_t offset = PNGChunk::signature.size();
    // Walks headers inside the prefix only, with no length or CRC checks, and the first of acTL or
    // IDAT decides. The 64-bit sum lets a huge length carry offset past the prefix and end the
    // loop.
    while (offset + 8 <= head.size()) {
        const std::uint8_t* type = head.data() + offset + 4;
        if (fourCC(type, "acTL")) return true;
        if (fourCC(type, "IDAT")) return false;
        offset += 12 + std::uint64_t{readBigEndian32(head.data() + offset)};
    }
    // Neither in the first 64 KiB: the whole chunk list decides.
    try {
        // The descriptor is still open and head becomes the reader's first window. A stat or read
        // failure on the way answers false instead of throwing.
        return wholeStreamHasAnimationControl(fd.get(), std::move(head));
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace zorvane
