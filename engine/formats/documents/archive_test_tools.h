/*
 * Builds ZIP archives byte by byte for DocumentZIP tests and runs outside tools to compare
 * against. A Member holds what each record says, and its optional fields let the local header,
 * central record and descriptor disagree. Archive::build writes every local header and its data,
 * then the central directory, then the end record, and can report the offsets it used through a
 * Layout so that tests can patch bytes afterwards. run spawns a program from PATH, and outputOf,
 * python and expectSameAsUnzip build on it.
 */
#pragma once

// Test helpers for the archive code: a ZIP builder that can also write what a strict reader must
// refuse, raw deflate, and running the independent tools (python3's zipfile, zip, unzip, protoc).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/formats/documents/document_zip.h"
#include "tests/support/test_support.h"

// Passed to posix_spawnp so that spawned tools inherit this process's environment.
extern char** environ;

namespace archive_test {

using Bytes = std::vector<std::uint8_t>;

// Writes the low count bytes of value, least significant first: put(b, 0x0102, 2) appends 02 then
// 01.
inline void put(Bytes& into, std::uint64_t value, int count) {
    zorvane::appendLittleEndian(value, count, into);
}

inline void put(Bytes& into, std::span<const std::uint8_t> bytes) {
    into.insert(into.end(), bytes.begin(), bytes.end());
}

inline void put(Bytes& into, std::string_view text) {
    into.insert(into.end(), text.begin(), text.end());
}

// Deflate with no zlib or gzip wrapper: windowBits -15 gives the raw stream that ZIP method 8
// stores. deflateBound sizes the buffer so that a single Z_FINISH call completes the stream.
inline Bytes rawDeflate(std::span<const std::uint8_t> data, int level = 6, int memLevel = 8) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, memLevel, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // total_out is the real compressed length, and the buffer is trimmed to it before deflateEnd
    // frees the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

// The case of the DocumentZIP::Failure that f throws, or none when it returns.
template <class F>
std::optional<zorvane::DocumentZIP::Failure::Case> failureOf(F&& f) {
    try {
        f();
        return std::nullopt;
    } catch (const zorvane::DocumentZIP::Failure& failure) {
        // Any other exception passes through, so a test sees it as an error rather than as no
        // failure.
        return failure.kind();
    }
}

inline Bytes randomBytes(std::size_t n, std::uint32_t seed) {
    // A fixed seed gives the same bytes on every run; only the low byte of each draw is kept.
    std::mt19937 random(seed);
    Bytes bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Text-like data: words from a small vocabulary, so matches of every length and distance occur.
inline Bytes wordBytes(std::size_t n, std::uint32_t seed) {
    static const char* words[] = {"the ",   "document ", "<w:p>", "</w:p>", "keynote ",
                                  "slide ", "aaaaaaaa",  "\n",    "42 "};
    std::mt19937 random(seed);
    Bytes bytes;
    while (bytes.size() < n) put(bytes, std::string_view(words[random() % 9]));
    bytes.resize(n);
    return bytes;
}

inline std::uint32_t crcOf(std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
}

// One member as the builder writes it; every field a reader compares can be made to disagree.
struct Member {
    std::string name;
    Bytes data;  // uncompressed
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    // The upper 16 bits carry the Unix mode: 0x81A4 is octal 100644, and its file type 0x8000 is
    // what the reader's type check looks at.
    std::uint32_t external = 0x81A40000;  // a regular file, rw-r--r--
    // A high byte of 3 marks a Unix host; the low byte 0x1E is version 3.0.
    std::uint16_t madeBy = 0x031E;
    // DOS-packed time and date, which the reader only copies into the entry.
    std::uint16_t time = 0x6000;
    std::uint16_t date = 0x5821;
    Bytes extra;
    Bytes localExtra;
    Bytes comment;
    std::optional<Bytes> compressed;       // else data, deflated when method is 8
    std::optional<std::uint32_t> crc;      // else the CRC-32 of data
    std::optional<std::uint32_t> size;     // else data's length
    std::optional<std::string> localName;  // else name
    // localFlags and localMethod override only the local header, so that it can disagree with the
    // central record.
    std::optional<std::uint16_t> localFlags;
    std::optional<std::uint16_t> localMethod;
    bool zeroLocalFields = false;  // local CRC and sizes written as 0
    bool dataDescriptor = false;   // a descriptor follows the data
    // With no local header written, the central record takes its offset from localOffset, so it
    // can point at another member's header or at nothing.
    bool writeLocal = true;        // false: the central record points at localOffset
    std::uint32_t localOffset = 0;
};

// Offsets chosen by build: the start of each member's local header and central record, where the
// directory starts, and where the end record starts.
struct Layout {
    std::vector<std::uint64_t> localOffsets;
    std::vector<std::uint64_t> centralOffsets;
    std::uint64_t directoryOffset = 0;
    std::uint64_t endOffset = 0;
};

inline Bytes compressedBytes(const Member& m) {
    if (m.compressed) return *m.compressed;
    return m.method == 8 ? rawDeflate(m.data) : m.data;
}

// The fixed 30-byte local header, then the name and local extra field. zeroLocalFields blanks the
// CRC and both sizes, as a member with a data descriptor may.
inline Bytes localHeader(const Member& m) {
    const Bytes compressed = compressedBytes(m);
    const std::uint32_t crc = m.crc.value_or(crcOf(m.data));
    const std::uint32_t size = m.size.value_or(static_cast<std::uint32_t>(m.data.size()));
    const std::string& name = m.localName ? *m.localName : m.name;
    Bytes out;
    put(out, 0x04034B50, 4);
    put(out, 20, 2);
    put(out, m.localFlags.value_or(m.flags), 2);
    put(out, m.localMethod.value_or(m.method), 2);
    put(out, m.time, 2);
    put(out, m.date, 2);
    put(out, m.zeroLocalFields ? 0 : crc, 4);
    put(out, m.zeroLocalFields ? 0 : compressed.size(), 4);
    put(out, m.zeroLocalFields ? 0 : size, 4);
    put(out, name.size(), 2);
    put(out, m.localExtra.size(), 2);
    put(out, name);
    put(out, m.localExtra);
    return out;
}

struct Archive {
    explicit Archive(std::vector<Member> m = {}, Bytes c = {})
        : members(std::move(m)), comment(std::move(c)) {}

    std::vector<Member> members;
    Bytes comment;
    Bytes afterDirectory;  // counted as part of the central directory
    std::optional<std::uint16_t> declaredEntries;

    Bytes build(Layout* layout = nullptr) const {
        Bytes out;
        Layout where;
        for (const Member& m : members) {
            if (!m.writeLocal) {
                where.localOffsets.push_back(m.localOffset);
                continue;
            }
            where.localOffsets.push_back(out.size());
            put(out, localHeader(m));
            const Bytes compressed = compressedBytes(m);
            put(out, compressed);
            // The descriptor repeats the CRC and sizes after its signature. The flags are left as
            // given, so a test must set bit 3 itself for the reader to expect a descriptor.
            if (m.dataDescriptor) {
                put(out, 0x08074B50, 4);
                put(out, m.crc.value_or(crcOf(m.data)), 4);
                put(out, compressed.size(), 4);
                put(out, m.size.value_or(static_cast<std::uint32_t>(m.data.size())), 4);
            }
        }
        where.directoryOffset = out.size();
        for (std::size_t i = 0; i < members.size(); ++i) {
            const Member& m = members[i];
            where.centralOffsets.push_back(out.size());
            put(out, 0x02014B50, 4);
            put(out, m.madeBy, 2);
            put(out, 20, 2);
            put(out, m.flags, 2);
            put(out, m.method, 2);
            put(out, m.time, 2);
            put(out, m.date, 2);
            put(out, m.crc.value_or(crcOf(m.data)), 4);
            put(out, compressedBytes(m).size(), 4);
            put(out, m.size.value_or(static_cast<std::uint32_t>(m.data.size())), 4);
            put(out, m.name.size(), 2);
            put(out, m.extra.size(), 2);
            put(out, m.comment.size(), 2);
            // Disk number start and internal attributes, always zero here; the reader refuses a
            // nonzero disk number.
            put(out, 0, 2);
            put(out, 0, 2);
            put(out, m.external, 4);
            // Offsets are cut to 4 bytes, so the builder only places members below 4 GiB.
            put(out, where.localOffsets[i], 4);
            put(out, m.name);
            put(out, m.extra);
            put(out, m.comment);
        }
        put(out, afterDirectory);
        where.endOffset = out.size();
        // With no override, the count is cut to 16 bits, so 65 536 members would be declared as 0.
        const std::size_t count = declaredEntries.value_or(static_cast<std::uint16_t>(members.size()));
        put(out, 0x06054B50, 4);
        put(out, 0, 4);
        put(out, count, 2);
        put(out, count, 2);
        // The directory size includes afterDirectory, so the reader sees those bytes as part of
        // the directory and must find them after the last record.
        put(out, where.endOffset - where.directoryOffset, 4);
        put(out, where.directoryOffset, 4);
        put(out, comment.size(), 2);
        put(out, comment);
        if (layout) *layout = where;
        return out;
    }
};

inline Member stored(std::string name, std::string_view text) {
    Member m;
    m.name = std::move(name);
    m.data.assign(text.begin(), text.end());
    return m;
}

inline Member deflated(std::string name, std::string_view text) {
    Member m = stored(std::move(name), text);
    m.method = 8;
    return m;
}

// Overwrites count little-endian bytes at offset in place; at() throws std::out_of_range past the
// end.
inline void patch(Bytes& bytes, std::uint64_t offset, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes.at(offset + static_cast<std::uint64_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// Runs a program found on PATH and returns its exit status; its standard output goes to output.
inline int run(const std::vector<std::string>& argv, const std::filesystem::path& output = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output, descriptor 1, goes to output, which is created or truncated;
    // standard error stays shared with the test.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 stands both for a failed spawn and for a child that did not exit normally.
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Standard output of a program that must succeed.
inline Bytes outputOf(const std::vector<std::string>& argv, const std::filesystem::path& scratch) {
    const auto path = scratch / "tool-output";
    if (run(argv, path) != 0) throw std::runtime_error("failed: " + argv.at(0) + " " + argv.at(1));
    return testing_support::readFile(path);
}

// Runs a python3 script with the given arguments (sys.argv[1:]); throws when it fails.
inline void python(const std::string& script, std::vector<std::string> arguments = {}) {
    std::vector<std::string> argv{"python3", "-c", script};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (run(argv) != 0) throw std::runtime_error("python3 script failed");
}

// Every file member of a parsed archive extracts to what unzip -p prints for it; a large archive
// is compared as a whole, in one run of unzip.
inline void expectSameAsUnzip(const zorvane::DocumentZIP& archive, const std::filesystem::path& file,
                              const std::filesystem::path& scratch) {
    const auto printed = scratch / "unzip-output";
    // Above 20 members, unzip -p prints every member of the archive in directory order, so our
    // contents joined in entries() order must equal it.
    if (archive.entries().size() > 20) {
        Bytes ours;
        for (const auto& entry : archive.entries())
            if (!entry.name.ends_with('/')) put(ours, archive.contents(entry));
        ASSERT_EQ(run({"unzip", "-p", file.string()}, printed), 0);
        EXPECT_TRUE(ours == testing_support::readFile(printed)) << "unzip -p differs";
        return;
    }
    for (const auto& entry : archive.entries()) {
        // Folder entries end in '/' and have no contents to compare.
        if (entry.name.ends_with('/')) continue;
        ASSERT_EQ(run({"unzip", "-p", file.string(), entry.name}, printed), 0) << entry.name;
        EXPECT_TRUE(archive.extract(entry.name) == testing_support::readFile(printed))
            << "unzip -p differs for " << entry.name;
    }
}

}  // namespace archive_test
