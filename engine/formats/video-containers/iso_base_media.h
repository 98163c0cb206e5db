#pragma once

// The strict reader and writer of ISO base-media boxes (MP4, MOV, M4A): the file's one top-level
// movie box found without reading the media data, a payload split into its child boxes, a box
// written back, and the lookups and integer readers the MP4 paths stand on. Every length read from
// a file is checked against what remains before anything is sliced.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorvane {

namespace ISOBaseMedia {

// The largest movie box read (header included), and the most boxes one payload may hold.
inline constexpr std::uint64_t maximumMovieLength = 33'554'432;
inline constexpr std::size_t maximumAtomCount = 100'000;

class Failure : public std::exception {
public:
    enum class Case : std::uint8_t {
        malformed,               // a short header, a size out of its container, stray bytes, a count limit
        metadataTooLarge,        // a movie over the limit, or a second movie
        missingMovie,            // no top-level movie box
        unsupportedSampleEntry,  // the HEVC retagging cannot be done
    };

    static Failure malformed() { return Failure(Case::malformed); }
    static Failure metadataTooLarge() { return Failure(Case::metadataTooLarge); }
    static Failure missingMovie() { return Failure(Case::missingMovie); }
    static Failure unsupportedSampleEntry() { return Failure(Case::unsupportedSampleEntry); }

    Case kind() const { return kind_; }
    const char* what() const noexcept override;
    bool operator==(const Failure& other) const { return kind_ == other.kind_; }

private:
    explicit Failure(Case kind) : kind_(kind) {}
    Case kind_;
};

// A box: its four type bytes, kept as they were, and an owned copy of its payload. How its header
// was stored is not kept: it is written back in the 8-byte form.
struct Atom {
    std::string type;  // exactly four bytes
    std::vector<std::uint8_t> payload;

    // The 32-bit size, the type and the payload. The payload must be shorter than 4,294,967,288 bytes.
    std::vector<std::uint8_t> encoded() const;

    bool operator==(const Atom&) const = default;
};

// The located top-level movie box.
struct Movie {
    std::uint64_t offset = 0;  // of its first header byte
    std::uint64_t length = 0;  // as the file declares it, header included
    Atom atom;
    std::uint64_t fileLength = 0;  // when it was read
    bool beforeMedia = false;      // no mdat box comes before it (a fast-start file)

    bool operator==(const Movie&) const = default;
};

// Walks the file's top-level boxes, reading only their headers, and returns its one movie box.
// Throws Failure (malformed, metadataTooLarge, missingMovie), Cancelled before each box, and the
// file's open and read errors.
Movie readMovie(const std::filesystem::path& url);

// The boxes that fill payload exactly, in order. Throws Failure::malformed.
std::vector<Atom> parseAtoms(std::span<const std::uint8_t> payload);

// The one atom of the type. None or more than one: WebMFailure::malformed.
const Atom& findAtom(const std::vector<Atom>& atoms, std::string_view type);

// From atom down through one child of each type in turn; no types gives atom itself. Throws
// Failure::malformed for a payload that does not split, WebMFailure::malformed for a missing or
// repeated child.
Atom findAtomPath(const Atom& atom, std::initializer_list<std::string_view> types);

struct MediaHeader {
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;
};

// The time scale and duration of an mdhd or mvhd payload, version 0 or 1. A time scale of 0, another
// version or a short payload: WebMFailure::malformed.
MediaHeader readMediaHeader(std::span<const std::uint8_t> payload);

// The stco and co64 boxes among atoms, in order.
std::vector<Atom> chunkOffsetAtoms(const std::vector<Atom>& atoms);

}  // namespace ISOBaseMedia

std::array<std::uint8_t, 4> encodeBigEndianUInt32(std::uint32_t value);

// The width bytes at offset, most significant first. Requires offset ≥ 0, 1 ≤ width ≤ 8 and the
// bytes to hold them; otherwise WebMFailure::malformed.
std::uint64_t readBigEndianInteger(std::span<const std::uint8_t> bytes, std::int64_t offset,
                                   std::int64_t width);

}  // namespace zorvane
