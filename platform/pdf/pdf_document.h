#pragma once

// A PDF opened for reading: its structure (pages, boxes, rotation, annotations and form fields,
// actions, outline) from qpdf, its text, labels and drawing from poppler. Both read the one regular
// file that was opened and checked, never a file swapped in by name afterwards; when qpdf had to
// repair the file to read it, poppler reads qpdf's repair (held in memory), so that both read one
// document and a check made on qpdf's reading covers what poppler draws.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::pdf {

// Why a document could not be opened or read.
class Error : public std::runtime_error {
public:
    enum class Kind : std::uint8_t {
        unreadable,     // not a PDF, damaged beyond repair, or a library failure while reading
        encrypted,      // needs a password to open
        limitExceeded,  // a structure larger than the caller allows
    };

    Error(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// A rectangle in PDF points: x and y the lower-left corner, the sides never negative.
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool operator==(const Rect&) const = default;
};

// Where a destination leads: the page's index (none when the page is not in the document) and the
// point it names (left and top; 0 where it names none).
struct Destination {
    std::optional<std::size_t> pageIndex;
    double x = 0;
    double y = 0;
    bool operator==(const Destination&) const = default;
};

struct Action {
    enum class Kind : std::uint8_t { url, goTo, other };
    Kind kind = Kind::other;
    std::optional<std::string> url;          // url: the /URI string
    std::optional<Destination> destination;  // goTo: the destination, when it resolves
    std::string name;                        // other: the /S name without the slash
    bool operator==(const Action&) const = default;
};

struct Annotation {
    std::optional<std::string> subtype;  // /Subtype without the slash
    Rect rect;                           // /Rect, normalised
    std::optional<std::string> contents;
    bool widget = false;
    std::string fieldType;                  // inherited /FT without the slash; "" when none or not a widget
    std::optional<std::string> fieldName;   // fully qualified; widgets with a name only
    std::optional<std::string> fieldValue;  // inherited /V as text; widgets only
    bool holdsSignature = false;            // the inherited /V is a signature dictionary
    std::optional<Action> action;           // /A, or a bare /Dest as a go-to
    bool hidden = false;
    bool noView = false;
    bool print = false;
    bool operator==(const Annotation&) const = default;
};

struct OutlineItem {
    std::optional<std::string> title;
    std::optional<Destination> destination;  // /Dest, else the /D of a go-to action
    std::optional<Action> action;            // /A, or a bare /Dest as a go-to
    std::vector<OutlineItem> children;
    bool operator==(const OutlineItem&) const = default;
};

// The media, crop, bleed, trim and art boxes with their inheritance and fallbacks, the inherited
// rotation (0, 90, 180 or 270) and the annotations in /Annots order.
struct PageStructure {
    std::array<Rect, 5> boxes;
    int rotation = 0;
    std::vector<Annotation> annotations;
};

// Premultiplied RGBA, 4 bytes a pixel, rows top first without padding.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::span<std::uint8_t> pixels;
};

// Not for use from two threads at once; separate documents may be used in parallel.
class Document {
public:
    // Opens a regular file. Throws Error: encrypted for a document that needs a password to open
    // (qpdf's password failure or poppler's lock; one with owner restrictions only opens), unreadable
    // for anything else.
    static Document open(const std::filesystem::path& path);
    // The same for a file already opened and checked by the caller: a copy of the descriptor is
    // read (the caller keeps its own); unreadable when it is not a regular file.
    static Document open(int descriptor);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The number of pages in the page tree.
    std::size_t pageCount() const;

    // Whether the text and drawing engine has this page too.
    bool pageAvailable(std::size_t index) const;

    // The following throw Error unreadable when the libraries fail on damaged content, and
    // std::out_of_range for an index past the page count (or not available, for the last three).
    PageStructure pageStructure(std::size_t index) const;
    // The page label and the page's whole text in UTF-8; none when empty.
    std::optional<std::string> label(std::size_t index) const;
    std::optional<std::string> text(std::size_t index) const;
    // Draws the page's crop box (rotated as the page is) scaled by `scale`, its lower-left corner
    // on the bitmap's lower-left pixel; what falls outside the bitmap is left out and the rest of
    // the bitmap is untouched. Returns false when the page cannot be drawn.
    bool drawCropBox(std::size_t index, double scale, const Bitmap& into) const;

    // The outline, top level first. Cycle-safe: an entry reached a second time ends its list.
    // Throws Error limitExceeded past maxDepth levels or maxEntries entries.
    std::vector<OutlineItem> outline(int maxDepth, std::size_t maxEntries) const;

    // The libraries' handles, opaque outside the layer.
    struct State;

private:
    explicit Document(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace platform::pdf
