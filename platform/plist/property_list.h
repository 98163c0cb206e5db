#pragma once

// Reading property lists in the binary ("bplist00") and XML forms, and writing the binary form.
//
// The reader is meant for outside bytes: every offset, count and nesting level is checked against
// the input, an object that refers back to one of its ancestors is refused, and objects shared by
// many references may not expand the result past a limit tied to the input's size. Anything
// malformed or beyond those limits throws PlistError; nothing crashes, hangs or allocates without
// bound. XML is parsed by expat with no external entities, no unknown encodings, and no document
// type internal subset or entity declarations at all.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/plist/plist_error.h"
#include "platform/plist/value.h"

namespace platform::plist {

// Arrays and dictionaries nested deeper than this (the top value counts as level 1) are refused by
// the reader and the writer alike.
inline constexpr std::size_t maxDepth = 256;

// Reads a binary or an XML property list; the form is told by the bytes. Throws PlistError.
Value read(std::span<const std::uint8_t> bytes);

// Writes a binary property list (bplist00). The output depends only on the value: dictionaries are
// written in key order, nothing is shared. Throws PlistError for a string that is not valid UTF-8
// or nesting deeper than maxDepth.
std::vector<std::uint8_t> writeBinary(const Value& value);

}  // namespace platform::plist
