#include "engine/video-containers/movie_edits.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <system_error>

#include "platform/fs/file_status.h"
#include "platform/fs/regular_file.h"

namespace zorvane::ISOBaseMedia {
namespace {

constexpr std::size_t kVisualSampleEntryFields = 78;
constexpr std::size_t kShortestHEVCConfiguration = 23;

std::vector<std::uint8_t> encodedAll(const std::vector<Atom>& atoms) {
    std::vector<std::uint8_t> bytes;
    for (const auto& atom : atoms) {
        const auto box = atom.encoded();
        bytes.insert(bytes.end(), box.begin(), box.end());
    }
    return bytes;
}

std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) << 24 |
           static_cast<std::uint32_t>(bytes[offset + 1]) << 16 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
}

Atom retagSampleDescriptions(const Atom& stsd, int& counter) {
    const auto& payload = stsd.payload;
    if (payload.size() < 8) throw Failure::malformed();
    auto entries = parseAtoms(std::span(payload).subspan(8));
    if (entries.size() != bigEndian32(payload, 4)) throw Failure::malformed();
    for (auto& entry : entries) {
        if (entry.type != "hev1") continue;
        if (entry.payload.size() < kVisualSampleEntryFields) throw Failure::unsupportedSampleEntry();
        const auto children = parseAtoms(std::span(entry.payload).subspan(kVisualSampleEntryFields));
        const bool configured = std::any_of(children.begin(), children.end(), [](const Atom& child) {
            return child.type == "hvcC" && child.payload.size() >= kShortestHEVCConfiguration;
        });
        if (!configured) throw Failure::unsupportedSampleEntry();
        entry.type = "hvc1";
        ++counter;
    }
    std::vector<std::uint8_t> rebuilt(payload.begin(), payload.begin() + 8);
    const auto encoded = encodedAll(entries);
    rebuilt.insert(rebuilt.end(), encoded.begin(), encoded.end());
    return Atom{stsd.type, std::move(rebuilt)};
}

// The track indexes that a record's "chap:" associations name, in their order.
std::vector<std::size_t> chapterTargets(const VideoDescriptor::TrackSemantics& record,
                                        std::size_t trackCount) {
    constexpr std::string_view prefix = "chap:";
    std::vector<std::size_t> targets;
    for (const auto& association : record.associations) {
        if (!association.starts_with(prefix)) continue;
        const std::string_view digits = std::string_view(association).substr(prefix.size());
        std::uint64_t index = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        // from_chars takes no sign, so a negative index fails here too.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            index >= trackCount) {
            throw Failure::malformed();
        }
        targets.push_back(static_cast<std::size_t>(index));
    }
    return targets;
}

Atom withChapterReferences(const Atom& trak, const std::vector<std::uint32_t>& targetIDs) {
    auto children = parseAtoms(trak.payload);
    const auto trefCount =
        std::count_if(children.begin(), children.end(), [](const Atom& a) { return a.type == "tref"; });
    if (trefCount > 1) throw Failure::malformed();
    const auto tref =
        std::find_if(children.begin(), children.end(), [](const Atom& a) { return a.type == "tref"; });

    std::vector<Atom> references = tref == children.end() ? std::vector<Atom>{} : parseAtoms(tref->payload);
    std::erase_if(references, [](const Atom& reference) { return reference.type == "chap"; });
    if (!targetIDs.empty()) {
        Atom chap{"chap", {}};
        for (const auto id : targetIDs) {
            const auto bytes = encodeBigEndianUInt32(id);
            chap.payload.insert(chap.payload.end(), bytes.begin(), bytes.end());
        }
        references.push_back(std::move(chap));
    }
    if (tref != children.end()) {
        // Kept in its place, even when nothing is left in it.
        tref->payload = encodedAll(references);
    } else if (!targetIDs.empty()) {
        children.push_back(Atom{"tref", encodedAll(references)});
    }
    return Atom{trak.type, encodedAll(children)};
}

}  // namespace

Atom retagHEVCSampleEntries(const Atom& box, std::span<const std::string_view> path, std::size_t position,
                            int& counter) {
    if (position >= path.size()) return box;
    auto children = parseAtoms(box.payload);
    for (auto& child : children) {
        if (child.type != path[position]) continue;
        child = path[position] == "stsd" ? retagSampleDescriptions(child, counter)
                                         : retagHEVCSampleEntries(child, path, position + 1, counter);
    }
    return Atom{box.type, encodedAll(children)};
}

void writeHVC1Copy(const std::filesystem::path& source, const std::filesystem::path& destination) {
    static constexpr std::array<std::string_view, 5> kPath{"trak", "mdia", "minf", "stbl", "stsd"};
    const auto movie = readMovie(source);
    int retagged = 0;
    const auto rebuilt = retagHEVCSampleEntries(movie.atom, kPath, 0, retagged);
    if (retagged != 1) throw Failure::unsupportedSampleEntry();
    const auto encoded = rebuilt.encoded();
    // Only a movie of the same length can be written over the old one without moving the media.
    if (encoded.size() != movie.length) throw Failure::unsupportedSampleEntry();
    auto copy = platform::fs::copyToNewFile(source, destination);
    platform::fs::writeAllAt(copy.get(), encoded.data(), encoded.size(), movie.offset);
}

std::uint32_t readTrackID(std::span<const std::uint8_t> trakPayload) {
    const auto children = parseAtoms(trakPayload);
    const Atom* header = nullptr;
    for (const auto& child : children) {
        if (child.type != "tkhd") continue;
        if (header) throw Failure::malformed();
        header = &child;
    }
    if (!header || header->payload.empty() || header->payload[0] > 1) throw Failure::malformed();
    const bool version1 = header->payload[0] == 1;
    const std::size_t offset = version1 ? 20 : 12;
    if (header->payload.size() < offset + 4) throw Failure::malformed();
    return bigEndian32(header->payload, offset);
}

void repairChapterReferences(const std::filesystem::path& url,
                             const std::vector<VideoDescriptor::TrackSemantics>& tracks) {
    const auto movie = readMovie(url);
    auto children = parseAtoms(movie.atom.payload);
    std::vector<Atom*> traks;
    for (auto& child : children) {
        if (child.type == "trak") traks.push_back(&child);
    }
    if (traks.size() != tracks.size()) throw Failure::malformed();
    std::vector<std::uint32_t> ids;
    std::set<std::uint32_t> seen;
    for (const auto* trak : traks) {
        ids.push_back(readTrackID(trak->payload));
        if (!seen.insert(ids.back()).second) throw Failure::malformed();
    }
    for (std::size_t i = 0; i < traks.size(); ++i) {
        std::vector<std::uint32_t> targetIDs;
        for (const auto index : chapterTargets(tracks[i], traks.size())) targetIDs.push_back(ids[index]);
        *traks[i] = withChapterReferences(*traks[i], targetIDs);
    }
    const Atom rebuilt{"moov", encodedAll(children)};
    if (rebuilt.payload.size() > maximumMovieLength) throw Failure::metadataTooLarge();
    const auto box = rebuilt.encoded();

    auto file = platform::fs::openRegularFileForUpdate(url);
    if (movie.offset + movie.length == movie.fileLength) {
        if (::ftruncate(file.get(), static_cast<off_t>(movie.offset)) != 0) {
            throw std::system_error(errno, std::generic_category(), url.string());
        }
        platform::fs::writeAllAt(file.get(), box.data(), box.size(), movie.offset);
    } else {
        // The old movie, its size unchanged, becomes a free box; the media does not move.
        static constexpr std::uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
        platform::fs::writeAllAt(file.get(), kFree, sizeof kFree, movie.offset + 4);
        const auto end = static_cast<std::uint64_t>(platform::fs::statDescriptor(file.get()).size);
        platform::fs::writeAllAt(file.get(), box.data(), box.size(), end);
    }
}

}  // namespace zorvane::ISOBaseMedia
