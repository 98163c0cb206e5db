#pragma once

// The application's one identifier: its D-Bus names, its desktop entry and its log ident.
namespace brimvaler {

inline constexpr char applicationId[] = "com.quendalworks.brimvaler";

}  // namespace brimvaler
