#pragma once

// How large each image is drawn: page content and the form XObjects it draws are interpreted with
// the current transformation matrix, and every image object keeps the largest width and height it
// is shown at.

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <cstddef>
#include <map>
#include <set>
#include <vector>

namespace brimvaler_pdf {

// In default user-space units scaled by the page's user unit; each field only grows.
struct ImageUse {
    double displayWidth = 0;
    double displayHeight = 0;
};

struct ImageUses {
    std::map<QPDFObjGen, ImageUse> uses;
    // Images of a page whose interpretation stopped at a cap: they count as never measured, so no
    // image is shrunk from a partial record.
    std::set<QPDFObjGen> unmeasured;

    // The use to size an image by, none for an image never drawn or not fully measured.
    const ImageUse* find(QPDFObjGen image) const;
};

// a b c d e f, row-vector convention.
using Matrix = std::array<double, 6>;

// Limits of one page's interpretation; a page that reaches one stops and measures nothing.
constexpr std::size_t maximumFormDepth = 32;
constexpr std::size_t maximumFormInvocations = 100'000;
// Unbalanced q operators would otherwise hold memory many times the content's size.
constexpr std::size_t maximumSavedStates = 100'000;

// Inline images of at least this many data bytes become image XObjects before a page is measured;
// smaller ones stay inline and are never optimised.
constexpr std::size_t minimumExternalizedInlineImage = 1024;

// Turns the page's large inline images, also those inside its forms, into image XObjects.
void externalizeLargeInlineImages(QPDFPageObjectHelper& page);

// Records the images the page draws, directly or through forms, into `uses`.
void measurePage(QPDFPageObjectHelper& page, ImageUses& uses);

// Whether the pages together draw at most `limit` form XObjects, interpreted as measurePage does and
// within its depth and saved-state caps. The costs of drawing a page grow with these draws, so a
// document over the limit is refused before anything else interprets or draws it.
bool drawsWithin(std::vector<QPDFPageObjectHelper>& pages, std::size_t limit);

}  // namespace brimvaler_pdf
