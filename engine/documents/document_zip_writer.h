#pragma once

// Writes a parsed ZIP archive back out with chosen members replaced by the contents of files,
// chosen member comments replaced, and, when asked, untouched members deflated again where that
// makes them smaller. Everything else (names, times, attributes, extra fields, the archive comment,
// member order) is carried over. Deterministic: the same archive and arguments give the same bytes.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/formats/documents/document_zip.h"

namespace zorvane::DocumentZIPWriter {

using Bytes = std::vector<std::uint8_t>;

// The largest offset or size a 32-bit field of the written archive takes; all ones is ZIP64's.
inline constexpr std::uint64_t maximumField = 4'294'967'294;
// Untouched members of 1 byte to 2 MiB are deflated again; up to 256 KiB with zopfli at maximum
// effort.
inline constexpr std::int64_t maximumRecompressedSize = 2'097'152;
inline constexpr std::int64_t maximumZopfliSize = 262'144;

// A member as write puts it down: its method, CRC-32 and uncompressed size, and its new data, or
// none when its stored bytes are copied as they are.
struct PreparedMember {
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::optional<Bytes> data;
    std::uint64_t dataLength = 0;
};

// Untouched members deflated again before the write, by name: each what the write would have made
// of it, or the error that making it threw.
using PreparedMembers = std::map<std::string, std::variant<PreparedMember, std::exception_ptr>>;

// At most this much member content is deflated again ahead of a write; the write does the rest.
inline constexpr std::uint64_t maximumPreparedBytes = 67'108'864;

// Deflates again, side by side, what a write with recompressUntouched would deflate again, but
// only members that leftOut does not name, in member order up to maximumPreparedBytes of content:
// work that can run while the replacements are still being made. Keeps each member's error
// instead of throwing it.
PreparedMembers prepareUntouched(const DocumentZIP& archive,
                                 const std::function<bool(const std::string&)>& leftOut, bool maximumEffort);

// Writes the new archive to destination, created or emptied (never through a symbolic link), and
// flushes it to storage. Names in replacements or comments that are no member are ignored. Throws
// DocumentZIP::Failure, the file system's errors and platform::Cancelled; on failure the partial
// file is left for the caller to discard. With recompressUntouched, the members in ahead that are
// not replaced are taken from it (made by prepareUntouched of the same archive and maximumEffort),
// their errors thrown at their turn.
void write(const DocumentZIP& archive, const std::filesystem::path& destination,
           const std::map<std::string, std::filesystem::path>& replacements, bool recompressUntouched,
           bool maximumEffort, const std::map<std::string, Bytes>& comments, PreparedMembers ahead = {});

// Raw deflate data: zopfli (5 iterations) when asked and the data is not empty, otherwise zlib at
// level 9 with memLevel 9.
Bytes deflateRaw(std::span<const std::uint8_t> data, bool zopfli);

// Refuses with limitExceeded a central directory whose offset or size does not fit the end record.
void checkCentralDirectoryFits(std::uint64_t offset, std::uint64_t size);

}  // namespace zorvane::DocumentZIPWriter
