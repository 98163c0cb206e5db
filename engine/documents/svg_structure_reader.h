#pragma once

// The collector of an SVG document's structure log, fed by the event XML parser of one parse. It
// drops what the cleaner may remove (comments, white-space-only text outside preserving elements,
// the removed elements with everything inside them, the editor attributes and namespace
// declarations, the Sketch signature) and orders attributes by name, so that a document and its
// cleaned copy give the same log.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/documents/svg_validation.h"

namespace zorvane {

class SVGInspector::StructureReader {
public:
    std::vector<std::string> events;
    std::optional<std::string> root;  // the first element's qualified name
    bool failed = false;              // an entity was declared, or the log outgrew its limit

    // Parser events. Names are qualified names as written; attributes arrive in source order with
    // references decoded.
    void startElement(std::string_view name,
                      const std::vector<std::pair<std::string_view, std::string_view>>& attributes);
    void endElement(std::string_view name);
    void characters(std::string_view data);
    void startCDATA();
    void endCDATA();
    void processingInstruction(std::string_view target, std::string_view data);
    void entityDeclaration();

    // Turns the character data collected since the last event into a "text:" event when it counts:
    // inside a preserving element always, elsewhere only when it holds more than XML white space.
    void flushText();
    // False for the editor attributes and the editor namespace declarations.
    static bool keepsAttribute(std::string_view name);

private:
    struct Entry {
        std::string name;
        bool preserve;
    };

    void append(std::string event);

    std::vector<Entry> stack_;
    std::optional<std::size_t> skipping_;  // the depth of the removed element being passed over
    std::string text_;
    std::optional<std::string> cdata_;  // the CDATA block being collected
};

}  // namespace zorvane
