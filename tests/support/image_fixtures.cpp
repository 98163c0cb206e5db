/*
 * Builds PNG, APNG and GIF bytes by hand and runs the outside programs that tests need. pngHeader
 * and pngImageData feed pngChunk, pngFile puts the signature before whole chunks, and rgbaPNG and
 * sampleAPNG are fixed recipes built on them. gifFile writes the header, palette, extensions and
 * frames itself and encodes the pixels as a literal-only LZW stream. The rest run outside programs
 * or fork a child under an address-space limit.
 */
#include "tests/support/image_fixtures.h"

#include <cstdio>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "tests/support/fixture_cache.h"
#include "tests/support/test_support.h"

namespace testing_support {

Bytes bigEndian32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes pngChunk(std::string_view type, const Bytes& data) {
    Bytes chunk = bigEndian32(static_cast<std::uint32_t>(data.size()));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the 4 length bytes at the front; e.g. an empty
    // IEND chunk is 4 + 4 + 0 + 4 = 12 bytes.
    const auto crc = crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    const Bytes tail = bigEndian32(static_cast<std::uint32_t>(crc));
    chunk.insert(chunk.end(), tail.begin(), tail.end());
    return chunk;
}

Bytes pngFile(const std::vector<Bytes>& chunks) {
    Bytes file{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& chunk : chunks) file.insert(file.end(), chunk.begin(), chunk.end());
    return file;
}

Bytes pngHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colorType,
                std::uint8_t interlace) {
    Bytes data = bigEndian32(width);
    const Bytes h = bigEndian32(height);
    data.insert(data.end(), h.begin(), h.end());
    data.insert(data.end(), {depth, colorType, 0, 0, interlace});
    return pngChunk("IHDR", data);
}

Bytes pngImageData(const Bytes& rows, std::size_t bytesPerRow) {
    Bytes filtered;
    // rows must be a whole number of rows of bytesPerRow bytes; each row gets a leading filter
    // byte of 0, so 2 rows of 8 bytes become 18 bytes before compression.
    for (std::size_t at = 0; at < rows.size(); at += bytesPerRow) {
        filtered.push_back(0);
        filtered.insert(filtered.end(), rows.begin() + static_cast<std::ptrdiff_t>(at),
                        rows.begin() + static_cast<std::ptrdiff_t>(at + bytesPerRow));
    }
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    Bytes out(size);
    compress2(out.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 9);
    out.resize(size);
    return out;
}

Bytes pngFrameControl(std::uint32_t sequence, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                      std::uint32_t y, std::uint16_t delayNumerator, std::uint16_t delayDenominator,
                      std::uint8_t dispose, std::uint8_t blend) {
    Bytes data;
    for (std::uint32_t v : {sequence, width, height, x, y}) {
        const Bytes b = bigEndian32(v);
        data.insert(data.end(), b.begin(), b.end());
    }
    data.insert(data.end(),
                {static_cast<std::uint8_t>(delayNumerator >> 8), static_cast<std::uint8_t>(delayNumerator),
                 static_cast<std::uint8_t>(delayDenominator >> 8),
                 static_cast<std::uint8_t>(delayDenominator), dispose, blend});
    return data;
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes rgbaPNG(std::uint32_t width, std::uint32_t height, const Bytes& pixels,
              const std::vector<Bytes>& extra) {
    std::vector<Bytes> chunks{pngHeader(width, height, 8, 6)};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    chunks.push_back(pngChunk("IDAT", pngImageData(pixels, std::size_t{width} * 4)));
    chunks.push_back(pngChunk("IEND", {}));
    return pngFile(chunks);
}

Bytes noisyRGBA(std::uint32_t width, std::uint32_t height, unsigned seed, bool randomAlpha) {
    std::mt19937 random(seed);
    Bytes pixels(std::size_t{width} * height * 4, 255);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Alpha is every fourth byte, and random() is drawn only for the bytes it changes, so one
        // seed gives different colours with and without randomAlpha.
        if (i % 4 != 3 || randomAlpha) pixels[i] = static_cast<std::uint8_t>(random());
    }
    return pixels;
}

Bytes sampleAPNG(bool shortLastFrameData) {
    Bytes last = pngImageData({0, 255, 0, 255}, 4);
    // Dropping the last 6 bytes of the zlib stream makes the third frame's data end before its
    // stream does.
    if (shortLastFrameData) last.resize(last.size() - 6);
    const auto frameCount = concatenated({bigEndian32(3), bigEndian32(0)});
    // fcTL and fdAT share one sequence, numbered 0 to 4 in chunk order; the first fcTL comes
    // before IDAT, so the default image is frame 0.
    return pngFile({pngHeader(2, 1, 8, 6), pngChunk("acTL", frameCount),
                    pngChunk("fcTL", pngFrameControl(0, 2, 1, 0, 0, 1, 10, 0, 0)),
                    pngChunk("IDAT", pngImageData({255, 0, 0, 255, 255, 0, 0, 255}, 8)),
                    pngChunk("fcTL", pngFrameControl(1, 1, 1, 1, 0, 0, 0, 1, 1)),
                    pngChunk("fdAT", concatenated({bigEndian32(2), pngImageData({0, 0, 255, 128}, 4)})),
                    pngChunk("fcTL", pngFrameControl(3, 1, 1, 0, 0, 5, 100, 0, 0)),
                    pngChunk("fdAT", concatenated({bigEndian32(4), last})), pngChunk("IEND", {})});
}

namespace {

void putLE16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// An LZW stream that never lets the code table grow past the first code width: every pixel is a
// literal, and a clear code comes before the table would need a wider code.
Bytes uncompressedLZW(const Bytes& indices, int minimumCodeSize) {
    const int width = minimumCodeSize + 1;
    const std::uint32_t clear = 1u << minimumCodeSize;
    const std::uint32_t end = clear + 1;
    // With minimum code size m, literals are below 2^m, clear is 2^m, end is 2^m + 1 and the first
    // new table entry is 2^m + 2; a run of 2^m − 2 literals after each clear adds at most 2^m − 3
    // entries, so no code needs more than m + 1 bits. E.g. m = 2 gives width 3, clear 4, end 5,
    // and a clear before every 2 pixels.
    const std::size_t run = (1u << minimumCodeSize) - 2;
    Bytes packed;
    std::uint32_t buffer = 0;
    int bits = 0;
    const auto emit = [&](std::uint32_t code) {
        // Codes are packed least significant bit first, as GIF requires, and whole bytes leave the
        // buffer as soon as 8 bits have gathered.
        buffer |= code << bits;
        bits += width;
        while (bits >= 8) {
            packed.push_back(static_cast<std::uint8_t>(buffer));
            buffer >>= 8;
            bits -= 8;
        }
    };
    for (std::size_t i = 0; i < indices.size(); ++i) {
        if (i % run == 0) emit(clear);
        emit(indices[i]);
    }
    emit(end);
    if (bits > 0) packed.push_back(static_cast<std::uint8_t>(buffer));
    Bytes blocks;
    // GIF data goes in sub-blocks of at most 255 bytes, each led by its length, and a zero-length
    // block ends the stream.
    for (std::size_t at = 0; at < packed.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, packed.size() - at);
        blocks.push_back(static_cast<std::uint8_t>(n));
        blocks.insert(blocks.end(), packed.begin() + static_cast<std::ptrdiff_t>(at),
                      packed.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    blocks.push_back(0);
    return blocks;
}

}  // namespace

GIFFrameSpec gifFrame(std::uint16_t width, std::uint16_t height, Bytes indices, std::uint16_t left,
                      std::uint16_t top) {
    GIFFrameSpec frame;
    frame.left = left;
    frame.top = top;
    frame.width = width;
    frame.height = height;
    frame.indices = std::move(indices);
    return frame;
}

Bytes gifFile(std::uint16_t width, std::uint16_t height, const Bytes& palette,
              const std::vector<GIFFrameSpec>& frames, std::optional<std::uint16_t> loopCount) {
    int bitsMinusOne = 0;
    while ((3u << (bitsMinusOne + 1)) < palette.size()) ++bitsMinusOne;
    Bytes out{'G', 'I', 'F', '8', '9', 'a'};
    putLE16(out, width);
    putLE16(out, height);
    out.push_back(static_cast<std::uint8_t>(0x80 | bitsMinusOne));
    out.insert(out.end(), {0, 0});
    Bytes table = palette;
    table.resize(3u << (bitsMinusOne + 1), 0);
    out.insert(out.end(), table.begin(), table.end());
    if (loopCount) {
        out.insert(out.end(), {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1});
        putLE16(out, *loopCount);
        out.push_back(0);
    }
    // GIF's LZW needs a minimum code size of at least 2, even for a 2-colour palette.
    const int codeSize = std::max(2, bitsMinusOne + 1);
    for (const auto& frame : frames) {
        if (frame.control) {
            out.insert(out.end(),
                       {0x21, 0xF9, 4,
                        static_cast<std::uint8_t>((frame.disposal << 2) | (frame.transparent ? 1 : 0))});
            putLE16(out, frame.delay);
            out.push_back(frame.transparent.value_or(0));
            out.push_back(0);
        }
        out.push_back(0x2C);
        putLE16(out, frame.left);
        putLE16(out, frame.top);
        putLE16(out, frame.width);
        putLE16(out, frame.height);
        out.push_back(0);
        out.push_back(static_cast<std::uint8_t>(codeSize));
        const Bytes data = uncompressedLZW(frame.indices, codeSize);
        out.insert(out.end(), data.begin(), data.end());
    }
    out.push_back(0x3B);
    return out;
}

bool runCommand(const std::string& command) {
    // Both output streams go to /dev/null, and a failure is logged with the raw std::system status
    // rather than the exit code.
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) std::cerr << "command failed (" << status << "): " << command << "\n";
    return status == 0;
}

std::optional<std::string> commandOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    // Reads to the end of the stream before pclose so the command never blocks on a full pipe; a
    // nonzero status discards what was read.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    if (status != 0) {
        std::cerr << "command failed (" << status << "): " << command << "\n";
        return std::nullopt;
    }
    return out;
}

std::string shellQuoted(const std::filesystem::path& path) {
    std::string quoted = "'";
    // Wraps the path in single quotes, where the shell expands nothing, and turns each quote into
    // '\''; e.g. it's becomes 'it'\''s'.
    for (char c : path.string()) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

bool makeClip(const std::filesystem::path& path, const std::string& options) {
    return runCachedTool(
        "ffmpeg", "-nostdin -v error -f lavfi -i testsrc2=size=64x64:rate=10:duration=1 " + options, path);
}

namespace {

std::uint64_t addressSpaceSize() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // VmSize is in kB, and std::stoull skips the spaces and stops at " kB", so "VmSize:   2048
        // kB" gives 2097152 bytes. The result is 0 when the line is missing.
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

}  // namespace

int runInMemoryCappedChild(std::uint64_t headroom, const std::function<int()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        // Measured in the child after fork, so the cap sits headroom bytes above the child's own
        // size.
        const rlimit limit{addressSpaceSize() + headroom, addressSpaceSize() + headroom};
        // Exit code 4 reports a limit that could not be set, and 3 reports a body that threw.
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
        int code = 3;
        try {
            code = body();
        } catch (...) {
            code = 3;
        }
        // _exit skips atexit handlers and static destructors, so the child leaves the parent's
        // test state alone.
        _exit(code);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A signal gives 128 + its number, as shells report it: e.g. SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

bool makeLinearDNG(const std::filesystem::path& out, int width, int height, int orientation) {
    const std::filesystem::path script = sourceFolder() / "tests" / "support" / "make_linear_dng.py";
    return runCommand("python3 " + shellQuoted(script) + " " + shellQuoted(out) + " " +
                      std::to_string(width) + " " + std::to_string(height) + " " +
                      std::to_string(orientation));
}

}  // namespace testing_support
