#pragma once

// Two in-place edits of an MP4 movie box that never move the media data, so its chunk offsets stay
// valid: retagging an HEVC "hev1" sample entry as "hvc1" in a copy of a file, and writing the
// chapter-track references of a finished file from its source's track associations.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/formats/video-containers/iso_base_media.h"
#include "engine/formats/video/video_descriptor.h"

namespace zorvane::ISOBaseMedia {

// Writes a copy of source at destination (which must not exist) in which the one hev1 sample entry
// of the movie reads hvc1; the movie box keeps its length. No hev1 entry, more than one, an entry or
// hvcC too short for HEVC, or a movie that would change length (a box stored with a 64-bit size):
// unsupportedSampleEntry, before anything is written. Throws readMovie's failures and file errors; a
// copy already made stays where it is.
void writeHVC1Copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// The box rebuilt along path from position on, every hev1 entry of the stsd boxes reached retyped
// hvc1 and counted in counter. Throws malformed and unsupportedSampleEntry.
Atom retagHEVCSampleEntries(const Atom& box, std::span<const std::string_view> path, std::size_t position,
                            int& counter);

// Gives each track of the file the chapter references ("tref"/"chap", by track ID) that the
// "chap:INDEX" associations of its record name; tracks holds one record per track of the file, in
// order. The movie is rewritten in place when it ends the file, else the old one becomes a "free"
// box and the new one is appended. Throws malformed (track count, IDs, an association that names no
// track), metadataTooLarge, readMovie's failures and file errors; every check is made before the
// file is opened for writing.
void repairChapterReferences(const std::filesystem::path& url,
                             const std::vector<VideoDescriptor::TrackSemantics>& tracks);

// The track_ID of a trak payload's one tkhd (version 0 or 1). Throws malformed.
std::uint32_t readTrackID(std::span<const std::uint8_t> trakPayload);

}  // namespace zorvane::ISOBaseMedia
