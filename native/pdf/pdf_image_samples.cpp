#include "native/pdf/pdf_image_samples.h"

#include <algorithm>
#include <map>
#include <utility>

namespace brimvaler_pdf {

BoundedSamples::BoundedSamples(brimvaler_pdf_budget& budget, std::size_t expected)
    : Pipeline("Brimvaler bounded samples", nullptr), budget_(budget) {
    if (expected > 0 && expected <= budget.max_decoded_bytes) bytes.reserve(expected);
}

void BoundedSamples::write(unsigned char const* data, std::size_t length) {
    if (budget_.max_decoded_bytes - bytes.size() < length) {
        limitReached = true;
        throw SampleLimit();
    }
    bytes.append(reinterpret_cast<const char*>(data), length);
    budget_.peak_decoded_bytes = std::max<std::uint64_t>(budget_.peak_decoded_bytes, bytes.size());
}

SharedBytes readSamples(QPDFObjectHandle stream, bool decode, brimvaler_pdf_budget& budget,
                        std::size_t expected) {
    BoundedSamples sink(budget, expected);
    bool attempted = false;
    bool succeeded = false;
    try {
        succeeded =
            stream.pipeStreamData(&sink, &attempted, 0, decode ? qpdf_dl_all : qpdf_dl_none, true, false);
    } catch (const SampleLimit&) {
        // qpdf lets it through for data it holds in memory and swallows it for data in the file.
        succeeded = false;
    }
    if (sink.limitReached) {
        ++budget.skipped_over_budget;
        return nullptr;
    }
    if (!succeeded || (decode && !attempted)) return nullptr;
    return std::make_shared<const std::string>(std::move(sink.bytes));
}

int declaredComponents(QPDFObjectHandle colorSpace) {
    if (colorSpace.isName()) {
        const std::string name = colorSpace.getName();
        if (name == "/DeviceGray" || name == "/CalGray" || name == "/G") return 1;
        if (name == "/DeviceRGB" || name == "/CalRGB" || name == "/Lab" || name == "/RGB") return 3;
        if (name == "/DeviceCMYK" || name == "/CMYK") return 4;
        return 0;
    }
    if (!colorSpace.isArray() || colorSpace.getArrayNItems() < 1) return 0;
    QPDFObjectHandle family = colorSpace.getArrayItem(0);
    if (!family.isName()) return 0;
    const std::string name = family.getName();
    if (name == "/CalGray" || name == "/Indexed" || name == "/I" || name == "/Separation") return 1;
    if (name == "/CalRGB" || name == "/Lab") return 3;
    if (name == "/ICCBased" && colorSpace.getArrayNItems() >= 2) {
        QPDFObjectHandle profile = colorSpace.getArrayItem(1);
        if (!profile.isStream()) return 0;
        QPDFObjectHandle n = profile.getDict().getKey("/N");
        if (!n.isInteger()) return 0;
        const long long value = n.getIntValue();
        return value == 1 || value == 3 || value == 4 ? static_cast<int>(value) : 0;
    }
    if (name == "/DeviceN" && colorSpace.getArrayNItems() >= 2) {
        QPDFObjectHandle names = colorSpace.getArrayItem(1);
        if (!names.isArray()) return 0;
        const int count = names.getArrayNItems();
        return count >= 1 && count <= 32 ? count : 0;
    }
    return 0;
}

namespace {

std::uint32_t bigEndian16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (static_cast<std::uint32_t>(bytes[at]) << 8) | bytes[at + 1];
}

}  // namespace

std::optional<JPEGFrame> jpegFrameOf(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return std::nullopt;
    std::optional<JPEGFrame> frame;
    bool progressive = false;
    std::size_t at = 2;
    for (;;) {
        if (at >= bytes.size() || bytes[at] != 0xFF) return std::nullopt;
        while (at < bytes.size() && bytes[at] == 0xFF) ++at;  // fill bytes
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t marker = bytes[at++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x00) return std::nullopt;
        if (bytes.size() - at < 2) return std::nullopt;
        const std::size_t length = bigEndian16(bytes, at);
        if (length < 2 || bytes.size() - at < length) return std::nullopt;
        const std::span<const std::uint8_t> payload = bytes.subspan(at + 2, length - 2);
        at += length;
        const bool startOfFrame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (startOfFrame) {
            // libjpeg decodes baseline, extended and progressive frames, Huffman or arithmetic coded.
            if (frame ||
                (marker != 0xC0 && marker != 0xC1 && marker != 0xC2 && marker != 0xC9 && marker != 0xCA))
                return std::nullopt;
            if (payload.size() < 6 || payload[0] != 8) return std::nullopt;
            JPEGFrame found;
            found.height = bigEndian16(payload, 1);
            found.width = bigEndian16(payload, 3);
            found.components = payload[5];
            if (found.width == 0 || found.height == 0 || found.components == 0 ||
                payload.size() < 6 + 3 * static_cast<std::size_t>(found.components))
                return std::nullopt;
            progressive = marker == 0xC2 || marker == 0xCA;
            frame = found;
        } else if (marker == 0xDA) {
            if (!frame || payload.empty()) return std::nullopt;
            frame->multipleScans = progressive || payload[0] < frame->components;
            return frame;
        }
    }
}

std::optional<std::vector<std::string>> filterNames(QPDFObjectHandle dictionary) {
    static const std::map<std::string, std::string> abbreviations{
        {"/AHx", "/ASCIIHexDecode"}, {"/A85", "/ASCII85Decode"},  {"/LZW", "/LZWDecode"},
        {"/Fl", "/FlateDecode"},     {"/RL", "/RunLengthDecode"}, {"/CCF", "/CCITTFaxDecode"},
        {"/DCT", "/DCTDecode"}};
    std::vector<std::string> names;
    auto add = [&](QPDFObjectHandle item) {
        if (!item.isName()) return false;
        std::string name = item.getName();
        if (auto found = abbreviations.find(name); found != abbreviations.end()) name = found->second;
        names.push_back(std::move(name));
        return true;
    };
    QPDFObjectHandle filter = dictionary.getKey("/Filter");
    if (filter.isNull()) return names;
    if (filter.isName()) {
        add(filter);
        return names;
    }
    if (!filter.isArray()) return std::nullopt;
    for (int i = 0; i < filter.getArrayNItems(); ++i)
        if (!add(filter.getArrayItem(i))) return std::nullopt;
    return names;
}

FullDecode checkFullDecode(QPDFObjectHandle stream, brimvaler_pdf_budget& budget) {
    if (!stream.pipeStreamData(nullptr, 0, qpdf_dl_all, true, false)) return {};
    QPDFObjectHandle dictionary = stream.getDict();
    const auto names = filterNames(dictionary);
    if (!names) return {};
    if (std::find(names->begin(), names->end(), "/DCTDecode") == names->end()) return {true, false, nullptr};
    // Only a JPEG on its own: its header must be read before anything decodes it.
    if (names->size() != 1) return {};
    FullDecode check;
    check.rawRead = true;
    check.raw = readSamples(stream, false, budget);
    if (!check.raw) return check;
    const auto frame =
        jpegFrameOf(std::span(reinterpret_cast<const std::uint8_t*>(check.raw->data()), check.raw->size()));
    QPDFObjectHandle width = dictionary.getKey("/Width");
    QPDFObjectHandle height = dictionary.getKey("/Height");
    if (!frame || !width.isInteger() || !height.isInteger() || width.getIntValue() != frame->width ||
        height.getIntValue() != frame->height ||
        declaredComponents(dictionary.getKey("/ColorSpace")) != frame->components)
        return check;
    // At most 65,535 x 65,535 x 255 x 2: no overflow in 64 bits.
    std::uint64_t held =
        std::uint64_t{frame->width} * frame->height * static_cast<std::uint64_t>(frame->components);
    if (frame->multipleScans) held *= 2;
    check.possible = held <= budget.max_decoded_bytes;
    return check;
}

std::size_t decodedSizeHint(QPDFObjectHandle dictionary, const brimvaler_pdf_budget& budget) {
    QPDFObjectHandle width = dictionary.getKey("/Width");
    QPDFObjectHandle height = dictionary.getKey("/Height");
    QPDFObjectHandle bits = dictionary.getKey("/BitsPerComponent");
    if (!width.isInteger() || !height.isInteger() || !bits.isInteger()) return 0;
    const long long w = width.getIntValue();
    const long long h = height.getIntValue();
    const long long b = bits.getIntValue();
    const int components = declaredComponents(dictionary.getKey("/ColorSpace"));
    if (w < 1 || h < 1 || b < 1 || b > 16 || components < 1 || w > (1LL << 31) || h > (1LL << 31)) return 0;
    const std::uint64_t rowBits = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(components * b);
    const std::uint64_t rowBytes = (rowBits + 7) / 8;
    if (rowBytes > budget.max_decoded_bytes / static_cast<std::uint64_t>(h)) return 0;
    return static_cast<std::size_t>(rowBytes * static_cast<std::uint64_t>(h));
}

}  // namespace brimvaler_pdf
