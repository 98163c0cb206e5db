#pragma once

// How large each image is drawn: page content and the form XObjects it draws are interpreted with
// the current transformation matrix, and every image object keeps the largest width and height it
// is shown at.

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <vector>

namespace brimvaler_pdf {

// In default user-space units scaled by the page's user unit; each field only grows.
struct ImageUse {
    double displayWidth = 0;
    double displayHeight = 0;
};

// What one form, drawn with given resources, costs wherever it is drawn: the forms it draws in
// turn, how deeply they nest below it, and whether any image is drawn inside it. Learned once, so a
// form drawn thousands of times is read once where its placements do not matter.
struct FormSummary {
    std::uint64_t draws = 0;  // forms drawn inside it, itself not counted
    std::uint64_t operators = 0;  // content operators interpreted inside it, those of its forms included
    std::size_t height = 1;   // nesting levels, itself included
    bool drawsImages = false;
};

// A form, and the object whose resources it draws with when it has none of its own.
using FormContext = std::pair<QPDFObjGen, QPDFObjGen>;

struct ImageUses {
    std::map<QPDFObjGen, ImageUse> uses;
    // Images of a page whose interpretation stopped at a cap: they count as never measured, so no
    // image is shrunk from a partial record.
    std::set<QPDFObjGen> unmeasured;
    std::map<FormContext, FormSummary> forms;

    // The use to size an image by, none for an image never drawn or not fully measured.
    const ImageUse* find(QPDFObjGen image) const;
};

// a b c d e f, row-vector convention.
using Matrix = std::array<double, 6>;

// Limits of one page's interpretation; a page that reaches one stops and measures nothing.
constexpr std::size_t maximumFormDepth = 32;
constexpr std::uint64_t maximumFormInvocations = 100'000;
// Unbalanced q operators would otherwise hold memory many times the content's size.
constexpr std::size_t maximumSavedStates = 100'000;
// Content operators a page may have drawn, its forms' at every draw included: a large form drawn
// thousands of times costs its drawing as much as that many pages.
constexpr std::uint64_t maximumPageOperators = 10'000'000;
// Forms that draw each other in a loop are read again at every draw, since what they draw depends
// on the forms active above them; real documents have no such loops.
constexpr std::uint64_t maximumFormRereads = 1'000;

// Inline images of at least this many data bytes become image XObjects before a page is measured;
// smaller ones stay inline and are never optimised.
constexpr std::size_t minimumExternalizedInlineImage = 1024;

// Turns the page's large inline images, also those inside its forms, into image XObjects.
void externalizeLargeInlineImages(QPDFPageObjectHelper& page);

// Records the images the page draws, directly or through forms, into `uses`.
void measurePage(QPDFPageObjectHelper& page, ImageUses& uses);

// The first page (counted from 0) that draws more than `limit` form XObjects or
// maximumPageOperators operators, interpreted as measurePage does, or passes its depth, saved-state
// or reread caps; none when every page is within them.
// The costs of drawing a page grow with these draws, so a document over the limit is turned away
// before anything else interprets or draws it. A form drawn many times is read once.
std::optional<std::size_t> pageOverDraws(std::vector<QPDFPageObjectHelper>& pages, std::uint64_t limit);

}  // namespace brimvaler_pdf
