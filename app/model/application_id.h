#pragma once

// The application's one identifier: its D-Bus names, its desktop entry and its log ident; and the
// object path under which it answers on the session bus.
namespace brimvaler {

inline constexpr char applicationId[] = "com.quendalworks.brimvaler";
inline constexpr char applicationObjectPath[] = "/com/quendalworks/brimvaler";

}  // namespace brimvaler
