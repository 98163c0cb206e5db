// The structure of a document as qpdf reads it: boxes, rotation, annotations and form fields,
// actions and the outline.

#include <qpdf/Constants.h>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFNameTreeObjectHelper.hh>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/pdf/pdf_document.h"
#include "platform/pdf/pdf_document_state.h"

namespace platform::pdf {

namespace {

// Lookups that answer null on the wrong type instead of asking qpdf, which warns or throws there.
QPDFObjectHandle key(QPDFObjectHandle dictionary, const std::string& name) {
    return dictionary.isDictionary() ? dictionary.getKey(name) : QPDFObjectHandle::newNull();
}

QPDFObjectHandle item(QPDFObjectHandle array, int index) {
    return array.isArray() && index < array.getArrayNItems() ? array.getArrayItem(index)
                                                             : QPDFObjectHandle::newNull();
}

std::optional<std::string> nameWithoutSlash(QPDFObjectHandle object) {
    if (!object.isName()) return std::nullopt;
    std::string name = object.getName();
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    return name;
}

std::optional<std::string> textOf(QPDFObjectHandle object) {
    if (!object.isString()) return std::nullopt;
    return object.getUTF8Value();
}

double numberOr0(QPDFObjectHandle object) {
    double value = 0;
    return object.getValueAsNumber(value) ? value : 0;
}

// A four-number array as a rectangle with its lower-left corner first; anything else is empty.
Rect rectOf(QPDFObjectHandle object) {
    if (!object.isArray() || object.getArrayNItems() != 4) return {};
    double v[4];
    for (int i = 0; i < 4; ++i) {
        if (!item(object, i).getValueAsNumber(v[i])) return {};
    }
    const double x = std::min(v[0], v[2]);
    const double y = std::min(v[1], v[3]);
    return {x, y, std::max(v[0], v[2]) - x, std::max(v[1], v[3]) - y};
}

int rotationOf(QPDFObjectHandle object) {
    if (!object.isInteger()) return 0;
    const long long reduced = ((object.getIntValue() % 360) + 360) % 360;
    // Only quarter turns are valid; anything else draws unrotated.
    return reduced % 90 == 0 ? static_cast<int>(reduced) : 0;
}

class Reader {
public:
    explicit Reader(const Document::State& state) : state_(state) {}

    std::optional<Destination> destination(QPDFObjectHandle dest) {
        dest = resolveNamed(dest);
        if (dest.isDictionary()) dest = key(dest, "/D");
        if (!dest.isArray() || dest.getArrayNItems() < 1) return std::nullopt;
        Destination result;
        const auto page = item(dest, 0);
        if (page.isIndirect()) {
            auto found = state_.pageIndexes.find(page.getObjGen());
            if (found != state_.pageIndexes.end()) result.pageIndex = found->second;
        }
        const auto fit = nameWithoutSlash(item(dest, 1)).value_or("");
        auto at = [&](int i) { return numberOr0(item(dest, i)); };
        if (fit == "XYZ") {
            result.x = at(2);
            result.y = at(3);
        } else if (fit == "FitH" || fit == "FitBH") {
            result.y = at(2);
        } else if (fit == "FitV" || fit == "FitBV") {
            result.x = at(2);
        } else if (fit == "FitR") {
            result.x = at(2);
            result.y = at(5);
        }
        return result;
    }

    std::optional<Action> action(QPDFObjectHandle dictionary) {
        if (!dictionary.isDictionary()) return std::nullopt;
        const auto kind = nameWithoutSlash(dictionary.getKey("/S"));
        if (!kind) return std::nullopt;
        Action result;
        if (*kind == "URI") {
            result.kind = Action::Kind::url;
            auto uri = dictionary.getKey("/URI");
            // A URI is a byte string, not text.
            if (uri.isString()) result.url = uri.getStringValue();
        } else if (*kind == "GoTo") {
            result.kind = Action::Kind::goTo;
            result.destination = destination(dictionary.getKey("/D"));
        } else {
            result.name = *kind;
        }
        return result;
    }

    // /A, or a bare /Dest read as a go-to.
    std::optional<Action> actionOf(QPDFObjectHandle owner) {
        if (owner.hasKey("/A")) return action(owner.getKey("/A"));
        if (owner.hasKey("/Dest")) {
            Action result;
            result.kind = Action::Kind::goTo;
            result.destination = destination(owner.getKey("/Dest"));
            return result;
        }
        return std::nullopt;
    }

    Annotation annotation(QPDFAnnotationObjectHelper helper) {
        auto object = helper.getObjectHandle();
        Annotation result;
        result.subtype = nameWithoutSlash(object.getKey("/Subtype"));
        result.rect = rectOf(object.getKey("/Rect"));
        result.contents = textOf(object.getKey("/Contents"));
        const int flags = helper.getFlags();
        result.hidden = (flags & an_hidden) != 0;
        result.noView = (flags & an_no_view) != 0;
        result.print = (flags & an_print) != 0;
        result.widget = result.subtype == "Widget";
        if (result.widget) {
            // A widget is its field's terminal, or merged with it; inherited values come from /Parent.
            QPDFFormFieldObjectHelper field(object);
            result.fieldType = nameWithoutSlash(field.getInheritableFieldValue("/FT")).value_or("");
            auto name = field.getFullyQualifiedName();
            if (!name.empty()) result.fieldName = std::move(name);
            auto value = field.getInheritableFieldValue("/V");
            result.fieldValue = value.isName() ? nameWithoutSlash(value) : textOf(value);
            result.holdsSignature = value.isDictionary();
        }
        result.action = actionOf(object);
        return result;
    }

    std::vector<OutlineItem> outline(int maxDepth, std::size_t maxEntries) {
        maxDepth_ = maxDepth;
        maxEntries_ = maxEntries;
        std::vector<OutlineItem> items;
        readLevel(key(key(state_.qpdf->getRoot(), "/Outlines"), "/First"), 1, items);
        return items;
    }

private:
    QPDFObjectHandle resolveNamed(QPDFObjectHandle dest) {
        auto root = state_.qpdf->getRoot();
        if (dest.isName()) {
            return key(key(root, "/Dests"), dest.getName());
        }
        if (dest.isString()) {
            auto tree = key(key(root, "/Names"), "/Dests");
            QPDFObjectHandle found = QPDFObjectHandle::newNull();
            if (tree.isDictionary()) {
                QPDFNameTreeObjectHelper names(tree, *state_.qpdf, false);
                if (!names.findObject(dest.getUTF8Value(), found)) found = QPDFObjectHandle::newNull();
            }
            return found;
        }
        return dest;
    }

    void readLevel(QPDFObjectHandle node, int depth, std::vector<OutlineItem>& items) {
        for (; node.isDictionary(); node = node.getKey("/Next")) {
            if (node.isIndirect() && !seen_.insert(node.getObjGen()).second) return;
            if (depth > maxDepth_ || ++entries_ > maxEntries_) {
                throw Error(Error::Kind::limitExceeded, "The PDF outline is too large");
            }
            OutlineItem entry;
            entry.title = textOf(node.getKey("/Title"));
            if (node.hasKey("/Dest")) {
                entry.destination = destination(node.getKey("/Dest"));
            } else {
                const auto a = node.getKey("/A");
                if (nameWithoutSlash(key(a, "/S")) == "GoTo") entry.destination = destination(key(a, "/D"));
            }
            entry.action = actionOf(node);
            readLevel(node.getKey("/First"), depth + 1, entry.children);
            items.push_back(std::move(entry));
        }
    }

    const Document::State& state_;
    std::set<QPDFObjGen> seen_;
    int maxDepth_ = 0;
    std::size_t maxEntries_ = 0;
    std::size_t entries_ = 0;
};

}  // namespace

PageStructure Document::pageStructure(std::size_t index) const {
    if (index >= state_->pages.size()) throw std::out_of_range("No such page");
    return detail::guarded([&] {
        auto page = state_->pages[index];
        PageStructure result;
        const QPDFObjectHandle boxes[] = {page.getMediaBox(), page.getCropBox(), page.getBleedBox(),
                                          page.getTrimBox(), page.getArtBox()};
        std::transform(std::begin(boxes), std::end(boxes), result.boxes.begin(), rectOf);
        result.rotation = rotationOf(page.getAttribute("/Rotate", false));
        Reader reader(*state_);
        for (auto& annotation : page.getAnnotations())
            result.annotations.push_back(reader.annotation(annotation));
        return result;
    });
}

std::vector<OutlineItem> Document::outline(int maxDepth, std::size_t maxEntries) const {
    return detail::guarded([&] { return Reader(*state_).outline(maxDepth, maxEntries); });
}

}  // namespace platform::pdf
