#pragma once

// Images inside test PDFs: photo-like samples, JPEGs made by cjpeg, image and form XObjects, and
// the images of a written PDF as poppler's pdfimages lists them.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/pdf/pdf_fixture.h"

namespace testing_support::pdf {

// 8-bit samples of a photo: smooth gradients with mild noise, which JPEG shrinks far more than
// Flate does. 1, 3 or 4 components.
std::string photoSamples(int width, int height, int components, std::uint32_t seed = 1);

// A JPEG of grey (1) or RGB (3) samples made by cjpeg, with extra arguments such as "-progressive".
std::string cjpeg(const std::string& samples, int width, int height, int components,
                  const std::vector<std::string>& arguments = {});

// An image XObject. With no filter the data is the samples, stored deflated; otherwise the data is
// stored as given under that /Filter syntax. `extra` adds dictionary entries in PDF
// syntax ("/Intent /Perceptual").
QPDFObjectHandle addImage(PDFBuilder& builder, int width, int height, std::string_view colorSpace,
                          std::string data, std::string_view filter = {}, std::string_view extra = {},
                          int bitsPerComponent = 8);

// A form XObject drawing `content` with its own resources.
QPDFObjectHandle addForm(PDFBuilder& builder, std::string content, std::string_view extra = {});

// Names an XObject in the /XObject resources of a page or form.
void addXObject(QPDFObjectHandle pageOrForm, const std::string& name, QPDFObjectHandle xobject);

// Content that draws an XObject scaled to width x height points at (x, y).
std::string drawXObject(const std::string& name, double width, double height, double x = 0, double y = 0);

// Writes the document with every stream as it is, and a fixed /ID.
void writeAsIs(QPDF& pdf, const std::filesystem::path& path);

// A one-page PDF of a photo of width x height samples, drawn 360 x 240 points large above a line of
// text, written as it is: a document whose picture our compression shrinks.
void writePhotoPage(const std::filesystem::path& path, int width, int height);

struct ListedImage {
    int page = 0;
    std::string type;  // image, smask, mask, stencil
    int width = 0;
    int height = 0;
    std::string color;
    int components = 0;
    int bits = 0;
    std::string encoding;  // image (Flate or none), jpeg, ccitt, jpx, jbig2
    int object = 0;
};

// `pdfimages -list`: every image drawn on every page, in page order.
std::vector<ListedImage> listImages(const std::filesystem::path& pdf);

}  // namespace testing_support::pdf
