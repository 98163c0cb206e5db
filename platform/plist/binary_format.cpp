// The binary form "bplist00": an 8-byte header, the objects, a table of their offsets and a 32-byte
// trailer that locates the table and names the top object.

#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "platform/plist/formats.h"
#include "platform/plist/property_list.h"

namespace platform::plist {
namespace {

constexpr std::size_t headerSize = 8;
constexpr std::size_t trailerSize = 32;
constexpr char magic[] = "bplist00";

// Shared objects are decoded once per reference; this bounds what a small list of objects that
// refer to each other many times can expand to.
constexpr std::uint64_t expansionFactor = 64;
constexpr std::uint64_t expansionAllowance = 16u << 20;

std::string hex(unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[(value >> 4) & 15] + digits[value & 15];
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

class BinaryReader {
public:
    explicit BinaryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Value read() {
        if (bytes_.size() < headerSize + 1 + trailerSize)
            throw PlistError("binary list too short for its header and trailer (" +
                             std::to_string(bytes_.size()) + " bytes)");
        if (std::memcmp(bytes_.data(), magic, headerSize) != 0)
            throw PlistError("unsupported binary list version \"" +
                             std::string(reinterpret_cast<const char*>(bytes_.data()), headerSize) + "\"");
        const std::size_t trailer = bytes_.size() - trailerSize;
        offsetSize_ = bytes_[trailer + 6];
        refSize_ = bytes_[trailer + 7];
        const std::uint64_t objectCount = big(trailer + 8, 8);
        const std::uint64_t top = big(trailer + 16, 8);
        const std::uint64_t table = big(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8)
            throw PlistError("offset size " + std::to_string(offsetSize_) + " in the trailer is not 1 to 8");
        if (refSize_ < 1 || refSize_ > 8)
            throw PlistError("reference size " + std::to_string(refSize_) + " in the trailer is not 1 to 8");
        if (objectCount == 0) throw PlistError("the trailer counts no objects");
        if (table < headerSize + 1 || table > trailer)
            throw PlistError("offset table at " + std::to_string(table) + " lies outside the list");
        if (objectCount > (trailer - table) / offsetSize_)
            throw PlistError("offset table of " + std::to_string(objectCount) +
                             " entries runs past the trailer");
        if (top >= objectCount)
            throw PlistError("top object " + std::to_string(top) + " is not among the " +
                             std::to_string(objectCount) + " objects");
        objectCount_ = static_cast<std::size_t>(objectCount);
        table_ = static_cast<std::size_t>(table);
        budget_ = expansionAllowance + expansionFactor * bytes_.size();
        onPath_.assign(objectCount_, false);
        return object(top, 1);
    }

private:
    // Big-endian unsigned of width bytes at offset; the caller has checked the range.
    std::uint64_t big(std::size_t offset, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | bytes_[offset + i];
        return value;
    }

    // Objects live between the header and the offset table.
    void need(std::size_t position, std::uint64_t count, std::uint64_t unit, std::uint64_t ref) const {
        if (count > (table_ - position) / unit)
            throw PlistError("object " + std::to_string(ref) + " runs past the end of the object area");
    }

    void charge(std::uint64_t cost) {
        if (cost > budget_)
            throw PlistError("shared objects expand past " + std::to_string(expansionFactor) +
                             " times the size of the list");
        budget_ -= cost;
    }

    std::size_t offsetOf(std::uint64_t ref) const {
        if (ref >= objectCount_)
            throw PlistError("reference to object " + std::to_string(ref) + " of only " +
                             std::to_string(objectCount_));
        const std::uint64_t offset = big(table_ + static_cast<std::size_t>(ref) * offsetSize_, offsetSize_);
        if (offset < headerSize || offset >= table_)
            throw PlistError("object " + std::to_string(ref) + " at offset " + std::to_string(offset) +
                             " lies outside the object area");
        return static_cast<std::size_t>(offset);
    }

    // The length in the marker's low nibble, or in the integer that follows it when the nibble is 15.
    std::uint64_t length(std::size_t& position, std::uint8_t info, std::uint64_t ref) const {
        if (info != 0x0F) return info;
        need(position, 1, 1, ref);
        const std::uint8_t marker = bytes_[position++];
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
            throw PlistError("object " + std::to_string(ref) + " has a length marker " + hex(marker) +
                             " that is not an integer");
        const std::size_t width = std::size_t{1} << (marker & 0x0F);
        need(position, width, 1, ref);
        const std::uint64_t value = big(position, width);
        position += width;
        return value;
    }

    std::string utf16(std::size_t position, std::uint64_t units, std::uint64_t ref) const {
        std::string out;
        out.reserve(static_cast<std::size_t>(units));
        for (std::uint64_t i = 0; i < units; ++i) {
            char32_t c = static_cast<char32_t>(big(position + 2 * i, 2));
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
                const auto low = static_cast<char32_t>(big(position + 2 * (i + 1), 2));
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            if (c >= 0xD800 && c <= 0xDFFF)
                throw PlistError("string object " + std::to_string(ref) + " holds an unpaired surrogate");
            appendUtf8(out, c);
        }
        return out;
    }

    std::int64_t integer(std::size_t position, std::uint8_t info, std::uint64_t ref) const {
        if (info > 4)
            throw PlistError("integer object " + std::to_string(ref) + " has a width code " +
                             std::to_string(info) + " above 4");
        const std::size_t width = std::size_t{1} << info;
        need(position, width, 1, ref);
        if (width < 8) return static_cast<std::int64_t>(big(position, width));
        if (width == 8) return static_cast<std::int64_t>(big(position, 8));
        // 16 bytes, two's complement: kept only when it fits in 64 signed bits.
        const std::uint64_t high = big(position, 8);
        const std::uint64_t low = big(position + 8, 8);
        const bool negative = low >> 63;
        if (high != (negative ? ~std::uint64_t{0} : 0))
            throw PlistError("integer object " + std::to_string(ref) + " does not fit in 64 signed bits");
        return static_cast<std::int64_t>(low);
    }

    std::string key(std::uint64_t ref) {
        const std::size_t offset = offsetOf(ref);
        const std::uint8_t type = bytes_[offset] >> 4;
        if (type != 0x5 && type != 0x6)
            throw PlistError("dictionary key object " + std::to_string(ref) + " is not a string");
        Value value = object(ref, 0);
        return std::move(*value.get<std::string>());
    }

    Value object(std::uint64_t ref, std::size_t depth) {
        std::size_t position = offsetOf(ref);
        const std::uint8_t marker = bytes_[position++];
        const std::uint8_t type = marker >> 4;
        const std::uint8_t info = marker & 0x0F;
        charge(sizeof(Value));
        switch (type) {
            case 0x0:
                if (info == 0x8) return false;
                if (info == 0x9) return true;
                break;
            case 0x1:
                return integer(position, info, ref);
            case 0x2: {
                if (info == 2) {
                    need(position, 4, 1, ref);
                    return static_cast<double>(
                        std::bit_cast<float>(static_cast<std::uint32_t>(big(position, 4))));
                }
                if (info == 3) {
                    need(position, 8, 1, ref);
                    return std::bit_cast<double>(big(position, 8));
                }
                break;
            }
            case 0x3:
                if (info == 3) {
                    need(position, 8, 1, ref);
                    return Date{std::bit_cast<double>(big(position, 8))};
                }
                break;
            case 0x4: {
                const std::uint64_t count = length(position, info, ref);
                need(position, count, 1, ref);
                charge(count);
                return Data(bytes_.begin() + position, bytes_.begin() + position + count);
            }
            case 0x5: {
                const std::uint64_t count = length(position, info, ref);
                need(position, count, 1, ref);
                charge(count);
                std::string text(reinterpret_cast<const char*>(bytes_.data()) + position, count);
                for (unsigned char c : text)
                    if (c >= 0x80)
                        throw PlistError("ASCII string object " + std::to_string(ref) + " holds byte " +
                                         hex(c));
                return text;
            }
            case 0x6: {
                const std::uint64_t units = length(position, info, ref);
                need(position, units, 2, ref);
                charge(3 * units);
                return utf16(position, units, ref);
            }
            case 0xA:
            case 0xD: {
                if (depth > maxDepth)
                    throw PlistError("containers nested deeper than " + std::to_string(maxDepth) + " levels");
                if (onPath_[ref])
                    throw PlistError("object " + std::to_string(ref) +
                                     " contains itself (a reference cycle)");
                const std::uint64_t count = length(position, info, ref);
                need(position, count, type == 0xA ? refSize_ : 2 * refSize_, ref);
                onPath_[ref] = true;
                Value result =
                    type == 0xA ? array(position, count, depth) : dictionary(position, count, depth);
                onPath_[ref] = false;
                return result;
            }
            default:
                break;
        }
        throw PlistError("object " + std::to_string(ref) + " has an unsupported marker " + hex(marker));
    }

    Value array(std::size_t position, std::uint64_t count, std::size_t depth) {
        Array items;
        items.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i)
            items.push_back(object(big(position + i * refSize_, refSize_), depth + 1));
        return items;
    }

    Value dictionary(std::size_t position, std::uint64_t count, std::size_t depth) {
        Dictionary entries;
        const std::size_t values = position + static_cast<std::size_t>(count) * refSize_;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string name = key(big(position + i * refSize_, refSize_));
            entries.insert_or_assign(std::move(name),
                                     object(big(values + i * refSize_, refSize_), depth + 1));
        }
        return entries;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t objectCount_ = 0;
    std::size_t table_ = 0;
    std::uint64_t budget_ = 0;
    std::vector<bool> onPath_;
};

// Bytes needed for an unsigned value, as the format's integers come: 1, 2, 4 or 8.
std::size_t widthFor(std::uint64_t value) {
    if (value < (1u << 8)) return 1;
    if (value < (1u << 16)) return 2;
    if (value < (std::uint64_t{1} << 32)) return 4;
    return 8;
}

// Code points of valid UTF-8 as UTF-16 units; refuses anything else (overlong forms, surrogates,
// values past U+10FFFF, cut sequences).
std::vector<char16_t> toUtf16(const std::string& text) {
    std::vector<char16_t> units;
    units.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char lead = p[i];
        std::size_t extra;
        char32_t c;
        char32_t least;
        if (lead < 0x80) {
            extra = 0, c = lead, least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, least = 0x10000;
        } else {
            throw PlistError("string is not valid UTF-8");
        }
        if (extra > n - i - 1) throw PlistError("string is not valid UTF-8");
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) throw PlistError("string is not valid UTF-8");
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw PlistError("string is not valid UTF-8");
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return units;
}

class BinaryWriter {
public:
    std::vector<std::uint8_t> write(const Value& top) {
        flatten(top, 1);
        refSize_ = widthFor(objects_.size());
        std::vector<std::uint64_t> offsets;
        offsets.reserve(objects_.size());
        out_.assign(magic, magic + headerSize);
        for (const auto& object : objects_) {
            offsets.push_back(out_.size());
            if (object.key) {
                string(*object.key);
            } else {
                encode(*object.value, object.refs);
            }
        }
        const std::uint64_t table = out_.size();
        const std::size_t offsetSize = widthFor(table);
        for (std::uint64_t offset : offsets) append(offset, offsetSize);
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offsetSize));
        out_.push_back(static_cast<std::uint8_t>(refSize_));
        append(objects_.size(), 8);
        append(0, 8);
        append(table, 8);
        return std::move(out_);
    }

private:
    struct Object {
        const Value* value = nullptr;
        const std::string* key = nullptr;
        std::vector<std::uint64_t> refs;
    };

    // Numbers the objects depth first, the top one 0; a dictionary's keys come before its values.
    std::uint64_t flatten(const Value& value, std::size_t depth) {
        const std::uint64_t index = objects_.size();
        objects_.push_back({&value, nullptr, {}});
        std::vector<std::uint64_t> refs;
        if (const auto* items = value.get<Array>()) {
            checkDepth(depth);
            refs.reserve(items->size());
            for (const auto& item : *items) refs.push_back(flatten(item, depth + 1));
        } else if (const auto* entries = value.get<Dictionary>()) {
            checkDepth(depth);
            refs.reserve(2 * entries->size());
            for (const auto& [name, item] : *entries) {
                refs.push_back(objects_.size());
                objects_.push_back({nullptr, &name, {}});
            }
            for (const auto& [name, item] : *entries) refs.push_back(flatten(item, depth + 1));
        }
        objects_[index].refs = std::move(refs);
        return index;
    }

    static void checkDepth(std::size_t depth) {
        if (depth > maxDepth)
            throw PlistError("containers nested deeper than " + std::to_string(maxDepth) + " levels");
    }

    void append(std::uint64_t value, std::size_t width) {
        for (std::size_t i = width; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }

    void marker(std::uint8_t type, std::uint64_t count) {
        if (count < 15) {
            out_.push_back(static_cast<std::uint8_t>(type << 4 | count));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>(type << 4 | 0x0F));
        const std::size_t width = widthFor(count);
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
        append(count, width);
    }

    void string(const std::string& text) {
        bool ascii = true;
        for (unsigned char c : text) ascii = ascii && c < 0x80;
        if (ascii) {
            marker(0x5, text.size());
            out_.insert(out_.end(), text.begin(), text.end());
            return;
        }
        const std::vector<char16_t> units = toUtf16(text);
        marker(0x6, units.size());
        for (char16_t unit : units) append(unit, 2);
    }

    void encode(const Value& value, const std::vector<std::uint64_t>& refs) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool>) {
                    out_.push_back(v ? 0x09 : 0x08);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    // Negative values take eight bytes; the shorter widths are unsigned.
                    const std::size_t width = v < 0 ? 8 : widthFor(static_cast<std::uint64_t>(v));
                    out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
                    append(static_cast<std::uint64_t>(v), width);
                } else if constexpr (std::is_same_v<T, double>) {
                    out_.push_back(0x23);
                    append(std::bit_cast<std::uint64_t>(v), 8);
                } else if constexpr (std::is_same_v<T, Date>) {
                    out_.push_back(0x33);
                    append(std::bit_cast<std::uint64_t>(v.sinceReferenceDate), 8);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    string(v);
                } else if constexpr (std::is_same_v<T, Data>) {
                    marker(0x4, v.size());
                    out_.insert(out_.end(), v.begin(), v.end());
                } else if constexpr (std::is_same_v<T, Array>) {
                    marker(0xA, v.size());
                    for (std::uint64_t ref : refs) append(ref, refSize_);
                } else {
                    marker(0xD, v.size());
                    for (std::uint64_t ref : refs) append(ref, refSize_);
                }
            },
            value.storage());
    }

    std::vector<Object> objects_;
    std::size_t refSize_ = 1;
    std::vector<std::uint8_t> out_;
};

}  // namespace

namespace detail {

Value readBinary(std::span<const std::uint8_t> bytes) {
    return BinaryReader(bytes).read();
}

}  // namespace detail

std::vector<std::uint8_t> writeBinary(const Value& value) {
    return BinaryWriter().write(value);
}

}  // namespace platform::plist
