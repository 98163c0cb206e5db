#pragma once

// Editor-style SVG documents for the tests of the SVG cleaner, compressor and checks, written the
// way the editors write them.

#include <string>
#include <vector>

#include "engine/documents/svg_cleaner.h"

namespace zorvane::svg_testing {

// The cleaner's failures, as the tables of cases name them.
inline constexpr auto malformed = SVGCleaner::Failure::malformed;
inline constexpr auto unsupported = SVGCleaner::Failure::unsupported;

struct Document {
    const char* name;
    std::string text;
};

// A drawing as a node-based editor saves it: editor attributes and namespaces on the root, a named
// view with a child, layer attributes, a text element.
inline const std::string kNodeEditorDrawing = R"svg(<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Created with the node editor -->

<svg
   width="64"
   height="32"
   viewBox="0 0 64 32"
   version="1.1"
   id="svg5"
   inkscape:version="1.2.2 (b0a8486541, 2022-12-01)"
   sodipodi:docname="drawing.svg"
   inkscape:export-filename="drawing.png"
   inkscape:export-xdpi="96"
   inkscape:export-ydpi="96"
   xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape"
   xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd"
   xmlns="http://www.w3.org/2000/svg"
   xmlns:svg="http://www.w3.org/2000/svg">
  <sodipodi:namedview
     id="namedview7"
     pagecolor="#ffffff"
     inkscape:zoom="2.5">
    <inkscape:page x="0" y="0" width="64" height="32" id="page9" />
  </sodipodi:namedview>
  <defs
     id="defs2" />
  <g
     inkscape:label="Layer 1"
     inkscape:groupmode="layer"
     id="layer1">
    <rect
       style="fill:#ff0000;stroke:none"
       id="rect1"
       width="40"
       height="20"
       x="4"
       y="6" />
    <text x="10" y="20"
       style="font-size:8px">  A &amp; B  <tspan>c</tspan> </text>
  </g>
</svg>
)svg";

// A symbol as a design tool exports it: its generator comment, the signature description, editor
// type attributes and their namespace.
inline const std::string kDesignToolIcon = R"svg(<?xml version="1.0" encoding="UTF-8"?>
<svg width="24px" height="24px" viewBox="0 0 24 24" version="1.1" xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:sketch="http://www.bohemiancoding.com/sketch/ns">
    <!-- Generator: Sketch 3.8.3 (29802) - http://www.bohemiancoding.com/sketch -->
    <title>icon</title>
    <desc>Created with Sketch.</desc>
    <defs></defs>
    <g id="Page-1" stroke="none" stroke-width="1" fill="none" fill-rule="evenodd" sketch:type="MSPage">
        <circle id="Oval" fill="#0000FF" sketch:type="MSShapeGroup" cx="12" cy="12" r="10"></circle>
    </g>
</svg>
)svg";

// An illustration program's export: a generator comment, an http DOCTYPE, a CDATA style sheet and a
// root that preserves white space.
inline const std::string kIllustrationExport =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!-- Generator: Illustration program 24.0.0, SVG Export Plug-In . SVG Version: 6.00 Build 0)  -->\r\n"
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
    "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\r\n"
    "<svg version=\"1.1\" id=\"Layer_1\" xmlns=\"http://www.w3.org/2000/svg\" "
    "xmlns:xlink=\"http://www.w3.org/1999/xlink\" x=\"0px\" y=\"0px\"\r\n"
    "\t viewBox=\"0 0 50 50\" style=\"enable-background:new 0 0 50 50;\" xml:space=\"preserve\">\r\n"
    "<style type=\"text/css\">\r\n"
    "\t<![CDATA[\r\n"
    "\t.st0{fill:#00FF00;}\r\n"
    "\t]]>\r\n"
    "</style>\r\n"
    "<!-- the shapes -->\r\n"
    "<g>\r\n"
    "\t<path class=\"st0\" d=\"M10,10h30v30H10V10z\"/>\r\n"
    "</g>\r\n"
    "</svg>\r\n";

// A drawing that keeps one editor name besides the dropped ones, so its namespace declaration stays.
inline const std::string kKeptEditorName = R"svg(<svg xmlns="http://www.w3.org/2000/svg"
     xmlns:sodipodi="http://sodipodi.sourceforge.net/DTD/sodipodi-0.dtd"
     xmlns:sketch="http://www.bohemiancoding.com/sketch/ns"
     sodipodi:docname="arrow.svg" width="10" height="10">
  <!-- an arrow -->
  <path sodipodi:nodetypes="ccc" sketch:type="MSShapeGroup" d="M1 1 L9 5 L1 9 z" fill="black"/>
</svg>
)svg";

inline std::vector<Document> editorStyleDocuments() {
    return {{"node editor drawing", kNodeEditorDrawing},
            {"design tool icon", kDesignToolIcon},
            {"illustration export", kIllustrationExport},
            {"kept editor name", kKeptEditorName}};
}

}  // namespace zorvane::svg_testing
