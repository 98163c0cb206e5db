#include "tests/support/pdf/hostile_pdfs.h"

#include <zlib.h>
#include <qpdf/QPDFObjectHandle.hh>

#include <stdexcept>

#include "tests/support/pdf/pdf_fixture.h"
#include "tests/support/pdf/pdf_image_fixture.h"

namespace testing_support::pdf {
namespace {

constexpr std::uint64_t kChunk = 1 << 20;

// Compresses one chunk with a full flush: the output depends on that chunk alone.
std::string flushed(z_stream& stream, const std::string& chunk) {
    std::string out(chunk.size() + 1024, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    stream.avail_in = static_cast<uInt>(chunk.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FULL_FLUSH) != Z_OK || stream.avail_in != 0) throw std::runtime_error("deflate");
    out.resize(out.size() - stream.avail_out);
    return out;
}

QPDFObjectHandle page(PDFBuilder& b, std::string content) {
    return b.addPage(content);
}

void drawJPEG(const std::filesystem::path& path, const std::string& jpeg, int width, int height) {
    PDFBuilder b;
    auto image = addImage(b, width, height, "/DeviceRGB", jpeg, "/DCTDecode");
    auto p = page(b, drawXObject("/Im", 100, 100));
    addXObject(p, "/Im", image);
    writeAsIs(b.qpdf(), path);
}

}  // namespace

std::string deflatedRun(std::uint64_t count, char byte) {
    z_stream stream{};
    if (deflateInit(&stream, 9) != Z_OK) throw std::runtime_error("deflateInit");
    const std::string chunk(kChunk, byte);
    const std::uint64_t chunks = count / kChunk;
    const std::string rest(count % kChunk, byte);
    std::string out;
    if (chunks > 0) {
        out = flushed(stream, chunk);  // with the zlib header
        if (chunks > 1) {
            const std::string repeated = flushed(stream, chunk);
            out.reserve(out.size() + repeated.size() * (chunks - 1) + 64);
            for (std::uint64_t i = 1; i < chunks; ++i) out += repeated;
        }
    }
    if (count == 0) throw std::runtime_error("empty run");
    // A flush with nothing new to compress makes no progress, which zlib reports as an error.
    if (!rest.empty()) out += flushed(stream, rest);
    deflateEnd(&stream);
    // The last block: empty, stored and final; then the Adler-32 of everything.
    out += std::string("\x01\x00\x00\xff\xff", 5);
    const uLong chunkSum =
        adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(chunk.data()), kChunk);
    uLong sum = adler32(0, nullptr, 0);
    for (std::uint64_t i = 0; i < chunks; ++i)
        sum = adler32_combine(sum, chunkSum, static_cast<z_off_t>(kChunk));
    sum = adler32(sum, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((sum >> shift) & 0xFF);
    return out;
}

void flateBombPDF(const std::filesystem::path& path, std::uint64_t decodedBytes) {
    PDFBuilder b;
    auto p = page(b, "");
    p.getKey("/Contents")
        .replaceStreamData(deflatedRun(decodedBytes), QPDFObjectHandle::newName("/FlateDecode"),
                           QPDFObjectHandle::newNull());
    writeAsIs(b.qpdf(), path);
}

void nestedFormsPDF(const std::filesystem::path& path, int depth) {
    PDFBuilder b;
    QPDFObjectHandle next = addForm(b, "0 0 1 1 re f");
    for (int level = 1; level < depth; ++level) {
        QPDFObjectHandle form = addForm(b, "/Next Do q 1 0 0 1 1 1 cm /Next Do Q");
        addXObject(form, "/Next", next);
        next = form;
    }
    auto p = page(b, "/Top Do");
    addXObject(p, "/Top", next);
    b.write(path);
}

void repeatedFormPDF(const std::filesystem::path& path, int draws) {
    PDFBuilder b;
    QPDFObjectHandle form = addForm(b, "0 0 1 1 re f");
    std::string content;
    content.reserve(static_cast<std::size_t>(draws) * 7);
    for (int i = 0; i < draws; ++i) content += "/F Do\n";
    auto p = page(b, content);
    addXObject(p, "/F", form);
    b.write(path);
}

std::string progressiveJPEGMarkers(int width, int height, int scans) {
    std::string jpeg("\xff\xd8", 2);
    const auto u16 = [](int value) {
        return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)};
    };
    jpeg += std::string("\xff\xc2", 2) + u16(17) + '\x08' + u16(height) + u16(width) + '\x03';
    for (int component = 1; component <= 3; ++component)
        jpeg += std::string{static_cast<char>(component), '\x11', '\x00'};
    for (int scan = 0; scan < scans; ++scan) {
        jpeg += std::string("\xff\xda", 2) + u16(12) + '\x03';
        for (int component = 1; component <= 3; ++component)
            jpeg += std::string{static_cast<char>(component), '\x00'};
        jpeg += std::string("\x00\x00\x00", 3);
        jpeg += std::string("\x12\x34\xff\x00\x56", 5);  // entropy-coded bytes, a stuffed 0xFF among them
    }
    jpeg += std::string("\xff\xd9", 2);
    return jpeg;
}

void progressiveJPEGPDF(const std::filesystem::path& path, int width, int height) {
    drawJPEG(path, progressiveJPEGMarkers(width, height, 10), width, height);
}

void manyScansJPEGPDF(const std::filesystem::path& path, int scans) {
    drawJPEG(path, progressiveJPEGMarkers(64, 64, scans), 64, 64);
}

std::vector<HostilePDF> hostilePDFs() {
    return {
        {"a content stream inflating to 1 GiB",
         [](const auto& path) { flateBombPDF(path, std::uint64_t{1} << 30); }},
        {"forty nested forms each drawing the next twice",
         [](const auto& path) { nestedFormsPDF(path, 40); }},
        {"a progressive JPEG of 30000 x 20000",
         [](const auto& path) { progressiveJPEGPDF(path, 30000, 20000); }},
        {"a page drawing a form 100,000 times", [](const auto& path) { repeatedFormPDF(path, 100'000); }},
        {"a JPEG of 10,000 scans", [](const auto& path) { manyScansJPEGPDF(path, 10'000); }},
    };
}

}  // namespace testing_support::pdf
