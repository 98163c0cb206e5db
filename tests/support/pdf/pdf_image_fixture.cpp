#include "tests/support/pdf/pdf_image_fixture.h"

#include <unistd.h>

#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support::pdf {

std::string photoSamples(int width, int height, int components, std::uint32_t seed) {
    std::string samples(static_cast<std::size_t>(width) * height * components, '\0');
    std::uint32_t noise = seed * 2654435761u + 1;
    std::size_t at = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double fx = static_cast<double>(x) / width;
            const double fy = static_cast<double>(y) / height;
            for (int c = 0; c < components; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double wave = std::sin((fx * (3 + c) + fy * (2 + seed % 5)) * 6.28318) * 60;
                const double value = 128 + wave + (fx - fy) * 50 + static_cast<double>((noise >> 24) % 9) - 4;
                samples[at++] = static_cast<char>(static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0)));
            }
        }
    }
    return samples;
}

std::string cjpeg(const std::string& samples, int width, int height, int components,
                  const std::vector<std::string>& arguments) {
    std::string path = (std::filesystem::temp_directory_path() / "brimvaler-cjpeg-XXXXXX").string();
    const int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        out << (components == 1 ? "P5\n" : "P6\n") << width << ' ' << height << "\n255\n";
        out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    }
    std::vector<std::string> command{"cjpeg"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.push_back(path);
    ProgramResult result = runProgram(command);
    std::filesystem::remove(path);
    if (result.status != 0 || result.output.empty()) throw std::runtime_error("cjpeg failed");
    return result.output;
}

namespace {

std::string deflated(const std::string& data) {
    Pl_Buffer buffer("fixture");
    Pl_Flate flate("fixture", &buffer, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    flate.finish();
    std::shared_ptr<Buffer> bytes = buffer.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(bytes->getBuffer()), bytes->getSize());
}

}  // namespace

QPDFObjectHandle addImage(PDFBuilder& builder, int width, int height, std::string_view colorSpace,
                          std::string data, std::string_view filter, std::string_view extra,
                          int bitsPerComponent) {
    std::ostringstream dictionary;
    dictionary << "<< /Type /XObject /Subtype /Image /Width " << width << " /Height " << height;
    if (!colorSpace.empty()) dictionary << " /ColorSpace " << colorSpace;
    dictionary << " /BitsPerComponent " << bitsPerComponent;
    if (filter.empty()) {
        data = deflated(data);
        filter = "/FlateDecode";
    }
    dictionary << " /Filter " << filter;
    dictionary << ' ' << extra << " >>";
    QPDFObjectHandle image = QPDFObjectHandle::newStream(&builder.qpdf(), std::move(data));
    QPDFObjectHandle parsed = QPDFObjectHandle::parse(dictionary.str());
    for (const auto& key : parsed.getKeys()) image.getDict().replaceKey(key, parsed.getKey(key));
    return image;
}

QPDFObjectHandle addForm(PDFBuilder& builder, std::string content, std::string_view extra) {
    QPDFObjectHandle form = QPDFObjectHandle::newStream(&builder.qpdf(), std::move(content));
    QPDFObjectHandle parsed = QPDFObjectHandle::parse(
        "<< /Type /XObject /Subtype /Form /BBox [0 0 1000 1000] " + std::string(extra) + " >>");
    for (const auto& key : parsed.getKeys()) form.getDict().replaceKey(key, parsed.getKey(key));
    form.getDict().replaceKey("/Resources", QPDFObjectHandle::newDictionary());
    return form;
}

void addXObject(QPDFObjectHandle pageOrForm, const std::string& name, QPDFObjectHandle xobject) {
    QPDFObjectHandle holder = pageOrForm.isStream() ? pageOrForm.getDict() : pageOrForm;
    QPDFObjectHandle resources = holder.getKey("/Resources");
    if (!resources.isDictionary()) {
        resources = QPDFObjectHandle::newDictionary();
        holder.replaceKey("/Resources", resources);
    }
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) {
        xobjects = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/XObject", xobjects);
    }
    xobjects.replaceKey(name, xobject);
}

std::string drawXObject(const std::string& name, double width, double height, double x, double y) {
    std::ostringstream content;
    content << "q " << width << " 0 0 " << height << ' ' << x << ' ' << y << " cm " << name << " Do Q\n";
    return content.str();
}

void writeAsIs(QPDF& pdf, const std::filesystem::path& path) {
    QPDFWriter writer(pdf, path.c_str());
    writer.setStaticID(true);
    writer.setDecodeLevel(qpdf_dl_none);
    writer.setCompressStreams(false);
    writer.write();
}

void writePhotoPage(const std::filesystem::path& path, int width, int height) {
    PDFBuilder builder;
    QPDFObjectHandle photo = addImage(builder, width, height, "/DeviceRGB", photoSamples(width, height, 3));
    const std::string content =
        drawXObject("/Im", 360, 240, 100, 400) + PDFBuilder::textContent("At the sea");
    addXObject(builder.addPage(content), "/Im", photo);
    writeAsIs(builder.qpdf(), path);
}

std::vector<ListedImage> listImages(const std::filesystem::path& pdf) {
    ProgramResult result = runProgram({"pdfimages", "-list", pdf.string()});
    if (result.status != 0) throw std::runtime_error("pdfimages failed on " + pdf.string());
    std::vector<ListedImage> images;
    std::istringstream lines(result.output);
    std::string line;
    int row = 0;
    while (std::getline(lines, line)) {
        if (row++ < 2) continue;  // the heading and its rule
        std::istringstream fields(line);
        ListedImage image;
        int number = 0;
        std::string interpolate;
        if (fields >> image.page >> number >> image.type >> image.width >> image.height >> image.color >>
            image.components >> image.bits >> image.encoding >> interpolate >> image.object)
            images.push_back(image);
    }
    return images;
}

}  // namespace testing_support::pdf
