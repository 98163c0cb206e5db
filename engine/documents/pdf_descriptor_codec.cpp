#include "engine/documents/pdf_descriptor_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace zorvane {
namespace {

// Outline entries nest no deeper than the inspector reads them.
constexpr int kMaxDepth = 64;

class Writer {
public:
    void u64(std::uint64_t value) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void f64(double value) { u64(std::bit_cast<std::uint64_t>(value)); }
    void flag(bool value) { bytes.push_back(value ? 1 : 0); }
    void text(const std::string& value) {
        u64(value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
    }
    void optionalText(const std::optional<std::string>& value) {
        flag(value.has_value());
        if (value) text(*value);
    }
    void box(const PDFDescriptor::PDFBox& b) {
        f64(b.x);
        f64(b.y);
        f64(b.width);
        f64(b.height);
    }
    void outline(const std::vector<PDFDescriptor::OutlineEntry>& entries) {
        u64(entries.size());
        for (const auto& entry : entries) {
            optionalText(entry.label);
            optionalText(entry.destination);
            optionalText(entry.action);
            outline(entry.children);
        }
    }

    std::vector<std::uint8_t> bytes;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint64_t u64() {
        need(8);
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value |= std::uint64_t{bytes_[at_ + i]} << (8 * i);
        at_ += 8;
        return value;
    }
    double f64() { return std::bit_cast<double>(u64()); }
    bool flag() {
        need(1);
        const std::uint8_t value = bytes_[at_++];
        if (value > 1) throw PDFDescriptorCodec::Malformed();
        return value == 1;
    }
    // A count of items that each take at least `itemBytes` bytes: never more than remain.
    std::size_t count(std::size_t itemBytes) {
        const std::uint64_t value = u64();
        if (value > (bytes_.size() - at_) / itemBytes) throw PDFDescriptorCodec::Malformed();
        return static_cast<std::size_t>(value);
    }
    std::string text() {
        const std::size_t length = count(1);
        std::string value(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return value;
    }
    std::optional<std::string> optionalText() {
        if (!flag()) return std::nullopt;
        return text();
    }
    PDFDescriptor::PDFBox box() {
        PDFDescriptor::PDFBox b;
        b.x = f64();
        b.y = f64();
        b.width = f64();
        b.height = f64();
        return b;
    }
    std::vector<PDFDescriptor::OutlineEntry> outline(int depth) {
        if (depth > kMaxDepth) throw PDFDescriptorCodec::Malformed();
        std::vector<PDFDescriptor::OutlineEntry> entries(count(4));
        for (auto& entry : entries) {
            entry.label = optionalText();
            entry.destination = optionalText();
            entry.action = optionalText();
            entry.children = outline(depth + 1);
        }
        return entries;
    }
    bool atEnd() const { return at_ == bytes_.size(); }

private:
    void need(std::size_t count) const {
        if (bytes_.size() - at_ < count) throw PDFDescriptorCodec::Malformed();
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint8_t> PDFDescriptorCodec::encode(const PDFDescriptor& descriptor) {
    Writer w;
    w.u64(descriptor.pages.size());
    for (const auto& page : descriptor.pages) {
        w.u64(page.boxes.size());
        for (const auto& b : page.boxes) w.box(b);
        w.u64(static_cast<std::uint64_t>(static_cast<std::int64_t>(page.rotation)));
        w.optionalText(page.label);
        w.optionalText(page.text);
        w.u64(page.annotations.size());
        for (const auto& a : page.annotations) {
            w.optionalText(a.type);
            w.box(a.bounds);
            w.optionalText(a.contents);
            w.optionalText(a.fieldName);
            w.optionalText(a.fieldValue);
            w.text(a.widgetType);
            w.optionalText(a.action);
            w.flag(a.shouldDisplay);
            w.flag(a.shouldPrint);
        }
        w.u64(page.preview.size());
        w.bytes.insert(w.bytes.end(), page.preview.begin(), page.preview.end());
    }
    w.outline(descriptor.outline);
    return std::move(w.bytes);
}

PDFDescriptor PDFDescriptorCodec::decode(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    PDFDescriptor descriptor;
    descriptor.pages.resize(r.count(34));  // the fewest bytes a page takes
    for (auto& page : descriptor.pages) {
        page.boxes.resize(r.count(32));
        for (auto& b : page.boxes) b = r.box();
        const auto rotation = static_cast<std::int64_t>(r.u64());
        if (rotation < std::numeric_limits<int>::min() || rotation > std::numeric_limits<int>::max())
            throw Malformed();
        page.rotation = static_cast<int>(rotation);
        page.label = r.optionalText();
        page.text = r.optionalText();
        page.annotations.resize(r.count(47));  // the fewest bytes an annotation takes
        for (auto& a : page.annotations) {
            a.type = r.optionalText();
            a.bounds = r.box();
            a.contents = r.optionalText();
            a.fieldName = r.optionalText();
            a.fieldValue = r.optionalText();
            a.widgetType = r.text();
            a.action = r.optionalText();
            a.shouldDisplay = r.flag();
            a.shouldPrint = r.flag();
        }
        const std::string preview = r.text();
        page.preview.assign(preview.begin(), preview.end());
    }
    descriptor.outline = r.outline(1);
    if (!r.atEnd()) throw Malformed();
    return descriptor;
}

}  // namespace zorvane
