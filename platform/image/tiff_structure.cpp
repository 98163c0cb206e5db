#include "platform/image/tiff_structure.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>

namespace platform::image::detail {

namespace {

constexpr std::uint64_t maximumOffset = std::numeric_limits<std::uint32_t>::max();

std::uint64_t readNumber(const std::uint8_t* p, int width, bool bigEndian) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | p[bigEndian ? i : width - 1 - i];
    return value;
}

TIFFStream& streamOf(thandle_t handle) {
    return *static_cast<TIFFStream*>(handle);
}

tmsize_t streamRead(thandle_t handle, void* buffer, tmsize_t size) {
    TIFFStream& stream = streamOf(handle);
    if (size <= 0 || !stream.source) return 0;
    const std::size_t n = stream.source->read(stream.position, static_cast<std::uint8_t*>(buffer),
                                              static_cast<std::size_t>(size));
    stream.position += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t streamWrite(thandle_t handle, void* buffer, tmsize_t size) {
    TIFFStream& stream = streamOf(handle);
    if (size <= 0 || !stream.sink) return 0;
    const std::uint64_t end = stream.position + static_cast<std::uint64_t>(size);
    if (end > maximumOffset) return 0;
    if (end > stream.sink->size()) stream.sink->resize(static_cast<std::size_t>(end));
    std::memcpy(stream.sink->data() + stream.position, buffer, static_cast<std::size_t>(size));
    stream.position = end;
    return size;
}

std::uint64_t streamSize(const TIFFStream& stream) {
    return stream.sink ? stream.sink->size() : stream.source ? stream.source->size() : 0;
}

toff_t streamSeek(thandle_t handle, toff_t offset, int whence) {
    TIFFStream& stream = streamOf(handle);
    const std::uint64_t base = whence == SEEK_CUR   ? stream.position
                               : whence == SEEK_END ? streamSize(stream)
                                                    : 0;
    if (offset > std::numeric_limits<std::uint64_t>::max() - base) return static_cast<toff_t>(-1);
    stream.position = base + offset;
    return stream.position;
}

int streamClose(thandle_t) {
    return 0;
}

toff_t streamSizeProc(thandle_t handle) {
    return streamSize(streamOf(handle));
}

int streamMap(thandle_t, void**, toff_t*) {
    return 0;
}

void streamUnmap(thandle_t, void*, toff_t) {}

int streamError(TIFF*, void* user, const char*, const char*, va_list) {
    static_cast<TIFFStream*>(user)->failed = true;
    return 1;
}

int streamWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

}  // namespace

TIFFHandle openTIFFStream(TIFFStream& stream, const char* mode, std::uint64_t maximumAllocation) {
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(),
                                                                         TIFFOpenOptionsFree);
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), streamError, &stream);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), streamWarning, &stream);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(
                           std::min<std::uint64_t>(maximumAllocation, std::numeric_limits<tmsize_t>::max())));
    // "m": no mapping; the procedures below are the only way to the bytes.
    const std::string withoutMapping = std::string(mode) + "m";
    return TIFFHandle(TIFFClientOpenExt("tiff", withoutMapping.c_str(), &stream, streamRead, streamWrite,
                                        streamSeek, streamClose, streamSizeProc, streamMap, streamUnmap,
                                        options.get()));
}

int tiffElementSize(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 5:   // RATIONAL, two LONGs
        case 9:   // SLONG
        case 10:  // SRATIONAL
        case 11:  // FLOAT
        case 13:  // IFD
            return 4;
        case 12:  // DOUBLE
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            return 8;
        default:
            return 0;
    }
}

std::optional<std::uint64_t> tiffValueLength(std::uint16_t type, std::uint64_t count) {
    const int size = tiffElementSize(type);
    if (size == 0) return std::nullopt;
    const std::uint64_t elements = (type == 5 || type == 10) ? count * 2 : count;
    const std::uint64_t length = elements * static_cast<std::uint64_t>(size);
    if (length > maximumOffset) return std::nullopt;
    return length;
}

std::optional<TIFFDictionary> readTIFFDictionary(const ByteSource& source, bool bigEndian,
                                                 std::uint64_t offset, std::uint64_t& budget) {
    std::uint8_t countBytes[2];
    if (!source.readExact(offset, countBytes, 2)) return std::nullopt;
    const auto entries = static_cast<std::size_t>(readNumber(countBytes, 2, bigEndian));
    std::vector<std::uint8_t> table(entries * 12);
    if (!source.readExact(offset + 2, table.data(), table.size())) return std::nullopt;
    TIFFDictionary dictionary;
    for (std::size_t i = 0; i < entries; ++i) {
        const std::uint8_t* entry = table.data() + 12 * i;
        const auto tag = static_cast<std::uint16_t>(readNumber(entry, 2, bigEndian));
        TIFFField field;
        field.type = static_cast<std::uint16_t>(readNumber(entry + 2, 2, bigEndian));
        field.count = static_cast<std::uint32_t>(readNumber(entry + 4, 4, bigEndian));
        if (tag == tiffTags::stripOffsets || tag == tiffTags::stripByteCounts ||
            tag == tiffTags::tileOffsets || tag == tiffTags::tileByteCounts) {
            continue;
        }
        const auto length = tiffValueLength(field.type, field.count);
        if (!length || *length > budget) return std::nullopt;
        budget -= *length;
        // Where the directories lie is no property of the page; their entries follow apart.
        if (tag == tiffTags::exifDirectory || tag == tiffTags::gpsDirectory) {
            dictionary[tag] = std::move(field);
            continue;
        }
        field.value.resize(static_cast<std::size_t>(*length));
        if (*length <= 4) {
            std::copy_n(entry + 8, *length, field.value.begin());
        } else if (!source.readExact(readNumber(entry + 8, 4, bigEndian), field.value.data(),
                                     field.value.size())) {
            return std::nullopt;
        }
        const int size = tiffElementSize(field.type);
        if (!bigEndian && size > 1) {
            for (std::size_t at = 0; at < field.value.size(); at += static_cast<std::size_t>(size)) {
                std::reverse(field.value.begin() + static_cast<std::ptrdiff_t>(at),
                             field.value.begin() + static_cast<std::ptrdiff_t>(at) + size);
            }
        }
        dictionary[tag] = std::move(field);
    }
    return dictionary;
}

std::optional<std::uint32_t> tiffFieldUnsigned(const TIFFField& field, std::uint32_t index) {
    const int size = field.type == 1 ? 1 : field.type == 3 ? 2 : field.type == 4 ? 4 : 0;
    if (size == 0 || index >= field.count ||
        field.value.size() < static_cast<std::size_t>(index + 1) * static_cast<std::size_t>(size)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(
        readNumber(field.value.data() + static_cast<std::size_t>(index) * size, size, true));
}

TIFFWriter::TIFFWriter(bool bigEndian) : bigEndian_(bigEndian) {
    bytes_ = bigEndian ? std::vector<std::uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 0}
                       : std::vector<std::uint8_t>{'I', 'I', 42, 0, 0, 0, 0, 0};
}

void TIFFWriter::put(std::uint64_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        const int shift = 8 * (bigEndian_ ? width - 1 - i : i);
        bytes_[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(value >> shift);
    }
}

void TIFFWriter::putElements(std::uint64_t at, const TIFFField& field) {
    const int size = tiffElementSize(field.type);
    for (std::size_t i = 0; i < field.value.size(); ++i) {
        // Elements are big-endian in the field; each is reversed for a little-endian file.
        const std::size_t element = i / static_cast<std::size_t>(size);
        const std::size_t within = i % static_cast<std::size_t>(size);
        const std::size_t from = bigEndian_ ? i : element * size + (size - 1 - within);
        bytes_[static_cast<std::size_t>(at) + i] = field.value[from];
    }
}

std::uint64_t TIFFWriter::appendData(std::span<const std::uint8_t> data) {
    if (bytes_.size() % 2) bytes_.push_back(0);
    const std::uint64_t at = bytes_.size();
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    if (bytes_.size() > maximumOffset) overflow_ = true;
    return at;
}

std::uint64_t TIFFWriter::appendDirectory(const TIFFDictionary& entries) {
    if (bytes_.size() % 2) bytes_.push_back(0);
    const std::uint64_t at = bytes_.size();
    const std::uint64_t tableLength = 2 + 12 * static_cast<std::uint64_t>(entries.size()) + 4;
    bytes_.resize(bytes_.size() + static_cast<std::size_t>(tableLength), 0);
    put(at, entries.size(), 2);
    std::uint64_t entry = at + 2;
    for (const auto& [tag, field] : entries) {
        put(entry, tag, 2);
        put(entry + 2, field.type, 2);
        put(entry + 4, field.count, 4);
        if (field.value.size() <= 4) {
            putElements(entry + 8, field);
        } else {
            if (bytes_.size() % 2) bytes_.push_back(0);
            const std::uint64_t valueAt = bytes_.size();
            bytes_.resize(bytes_.size() + field.value.size());
            putElements(valueAt, field);
            put(entry + 8, valueAt, 4);
        }
        entry += 12;
    }
    if (bytes_.size() > maximumOffset) overflow_ = true;
    return at;
}

void TIFFWriter::linkFirst(std::uint64_t directoryOffset) {
    put(4, directoryOffset, 4);
}

void TIFFWriter::link(std::uint64_t directoryOffset, std::uint64_t nextOffset) {
    const std::uint8_t* p = bytes_.data() + directoryOffset;
    const std::uint64_t entries = readNumber(p, 2, bigEndian_);
    put(directoryOffset + 2 + 12 * entries, nextOffset, 4);
}

std::optional<std::vector<std::uint8_t>> TIFFWriter::finish() {
    if (overflow_) return std::nullopt;
    return std::move(bytes_);
}

TIFFField TIFFWriter::longs(std::span<const std::uint64_t> values) {
    TIFFField field{4, static_cast<std::uint32_t>(values.size()), {}};
    field.value.reserve(values.size() * 4);
    for (const auto v : values) {
        for (int shift = 24; shift >= 0; shift -= 8)
            field.value.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    return field;
}

}  // namespace platform::image::detail
