/*
 * Reads and writes the boxes of an ISO base-media file. readMovie walks a file's top-level box
 * headers by positioned reads, skips every body but the one movie box, and copies that box whole
 * into an Atom. parseAtoms splits an in-memory payload into child Atoms, and findAtom and
 * findAtomPath descend through them by type. Atom::encoded writes a box back with a 32-bit size.
 * Both box walks check each declared size against the bytes that remain before using it, and
 * readBigEndianInteger does the same for a field inside a payload.
 */
#include "engine/formats/video-containers/iso_base_media.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "engine/formats/video-containers/webm_failure.h"
#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"
#include "platform/runtime/task_context.h"

namespace zorvane {
namespace {

// Folds width bytes, most significant first: the bytes 1, 2 give 258. Callers make sure width
// bytes are there.
std::uint64_t bigEndian(const std::uint8_t* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

namespace ISOBaseMedia {

const char* Failure::what() const noexcept {
    switch (kind_) {
        case Case::malformed:
            return "malformed";
        case Case::metadataTooLarge:
            return "metadataTooLarge";
        case Case::missingMovie:
            return "missingMovie";
        case Case::unsupportedSampleEntry:
            return "unsupportedSampleEntry";
    }
    // Reached only for a kind value that the switch does not name.
    return "malformed";
}

std::vector<std::uint8_t> Atom::encoded() const {
    // The buffer starts zero-filled, so a type shorter than four bytes leaves zeros in the rest of
    // the type field. A payload of {3} gives 9 bytes, with a size field reading 0, 0, 0, 9.
    std::vector<std::uint8_t> box(8 + payload.size());
    const auto size = encodeBigEndianUInt32(static_cast<std::uint32_t>(box.size()));
    std::copy(size.begin(), size.end(), box.begin());
    std::copy_n(type.begin(), std::min<std::size_t>(type.size(), 4), box.begin() + 4);
    std::copy(payload.begin(), payload.end(), box.begin() + 8);
    return box;
}

Movie readMovie(const std::filesystem::path& url) {
    const auto file = platform::fs::openRegularFile(url);
    const auto fileLength = static_cast<std::uint64_t>(platform::fs::statDescriptor(file.get()).size);
    std::optional<Movie> movie;
    bool seenMedia = false;
    std::uint64_t offset = 0;
    while (offset < fileLength) {
        // The check runs once per top-level box, so a cancelled task stops between headers even
        // during a long chain of boxes.
        platform::checkCancellation();
        std::uint8_t header[16];
        // Up to 16 bytes are read, enough for the 64-bit size form. Near the end of the file fewer
        // come back, and fewer than 8 cannot hold a size and a type, so 5 stray bytes after the
        // last box fail here.
        const std::size_t read = platform::fs::readUpToAt(file.get(), header, sizeof header, offset);
        if (read < 8) throw Failure::malformed();
        const std::uint64_t remaining = fileLength - offset;
        const std::uint64_t declared = bigEndian(header, 4);
        std::uint64_t boxSize = declared;
        std::uint64_t headerLength = 8;
        // A size of 0 means the box runs to the end of the file. An 8-byte ftyp followed by an
        // open 20-byte moov leaves remaining at 20, so the length is 20.
        if (declared == 0) {
            boxSize = remaining;
        } else if (declared == 1) {
            // A size of 1 moves the real size into the 64-bit field after the type. A value under
            // 16 would not cover its own header.
            if (read < 16) throw Failure::malformed();
            boxSize = bigEndian(header + 8, 8);
            if (boxSize < 16) throw Failure::malformed();
            headerLength = 16;
        }
        // A size smaller than its header, or one reaching past the file's end, stops the walk.
        // This check also keeps offset from ever passing fileLength.
        if (boxSize < 8 || boxSize > remaining) throw Failure::malformed();
        if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == "moov") {
            // A second movie is refused even when both are small: which one counts is ambiguous.
            if (movie || boxSize > maximumMovieLength) throw Failure::metadataTooLarge();
            // The allocation happens only after the limit check, so a declared length can never
            // make it larger than maximumMovieLength.
            std::vector<std::uint8_t> payload(boxSize - headerLength);
            // The whole payload must arrive; a short read is refused.
            if (platform::fs::readUpToAt(file.get(), payload.data(), payload.size(), offset + headerLength) <
                payload.size()) {
                throw Failure::malformed();
            }
            // beforeMedia comes from the walk so far: it is true when no mdat header has been
            // passed yet.
            movie = Movie{offset, boxSize, Atom{"moov", std::move(payload)}, fileLength, !seenMedia};
        }
        // The mdat is marked after the movie check, so only mdat boxes ahead of the movie clear
        // beforeMedia.
        if (std::string_view(reinterpret_cast<const char*>(header + 4), 4) == "mdat") seenMedia = true;
        offset += boxSize;
    }
    // An empty file never enters the loop and ends here.
    if (!movie) throw Failure::missingMovie();
    return std::move(*movie);
}

std::vector<Atom> parseAtoms(std::span<const std::uint8_t> payload) {
    std::vector<Atom> atoms;
    std::size_t offset = 0;
    while (offset < payload.size()) {
        const std::size_t remaining = payload.size() - offset;
        // Fewer than 8 bytes cannot hold a header, so trailing stray bytes fail. The count check
        // runs before each new box, so exactly maximumAtomCount boxes pass and one more fails.
        if (remaining <= 7 || atoms.size() >= maximumAtomCount) throw Failure::malformed();
        const std::uint8_t* header = payload.data() + offset;
        const std::uint64_t declared = bigEndian(header, 4);
        std::uint64_t boxSize = declared;
        std::size_t headerLength = 8;
        if (declared == 0) {
            boxSize = remaining;
        } else if (declared == 1) {
            // A 64-bit size with its top bit set is refused at once, because no span holds that
            // many bytes.
            if (remaining < 16 || header[8] >= 0x80) throw Failure::malformed();
            boxSize = bigEndian(header + 8, 8);
            if (boxSize < 16) throw Failure::malformed();
            headerLength = 16;
        }
        if (boxSize < 8 || boxSize > remaining) throw Failure::malformed();
        // The type bytes are kept as they are and the payload is copied, so the Atoms outlive
        // payload.
        atoms.push_back(Atom{std::string(reinterpret_cast<const char*>(header + 4), 4),
                             std::vector<std::uint8_t>(header + headerLength, header + boxSize)});
        offset += boxSize;
    }
    return atoms;
}

const Atom& findAtom(const std::vector<Atom>& atoms, std::string_view type) {
    // The loop does not stop at the first match, so a repeated type is caught and refused.
    const Atom* found = nullptr;
    for (const auto& atom : atoms) {
        if (atom.type != type) continue;
        if (found) throw WebMFailure::malformed();
        found = &atom;
    }
    if (!found) throw WebMFailure::malformed();
    // The reference points into atoms and stays valid only while that vector lives.
    return *found;
}

Atom findAtomPath(const Atom& atom, std::initializer_list<std::string_view> types) {
    Atom current = atom;
    for (const auto type : types) {
        // Each level is split again from the copied payload. The found child is copied into
        // current within the same statement, before children is destroyed.
        const auto children = parseAtoms(current.payload);
        current = findAtom(children, type);
    }
    return current;
}

MediaHeader readMediaHeader(std::span<const std::uint8_t> payload) {
    // payload[0] is the version. Version 0 puts the time scale at 12 and a 4-byte duration at 16.
    // Version 1 widens the two earlier times, which moves the time scale to 20 and an 8-byte
    // duration to 24.
    if (payload.empty() || payload[0] > 1) throw WebMFailure::malformed();
    const bool version1 = payload[0] == 1;
    MediaHeader header;
    header.timescale = static_cast<std::uint32_t>(readBigEndianInteger(payload, version1 ? 20 : 12, 4));
    // A payload too short for either field throws from readBigEndianInteger before the time scale
    // is checked. A version-0 payload needs at least 20 bytes.
    header.duration = readBigEndianInteger(payload, version1 ? 24 : 16, version1 ? 8 : 4);
    if (header.timescale == 0) throw WebMFailure::malformed();
    return header;
}

std::vector<Atom> chunkOffsetAtoms(const std::vector<Atom>& atoms) {
    std::vector<Atom> selected;
    std::copy_if(atoms.begin(), atoms.end(), std::back_inserter(selected),
                 [](const Atom& atom) { return atom.type == "stco" || atom.type == "co64"; });
    return selected;
}

}  // namespace ISOBaseMedia

std::array<std::uint8_t, 4> encodeBigEndianUInt32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

std::uint64_t readBigEndianInteger(std::span<const std::uint8_t> bytes, std::int64_t offset,
                                   std::int64_t width) {
    const auto size = static_cast<std::int64_t>(bytes.size());
    // offset ≤ size is known before width > size - offset is tested, so no sum can overflow. An
    // offset of INT64_MAX fails on offset > size rather than wrapping.
    if (offset < 0 || width < 1 || width > 8 || offset > size || width > size - offset) {
        throw WebMFailure::malformed();
    }
    return bigEndian(bytes.data() + offset, static_cast<int>(width));
}

}  // namespace zorvane
