/*
 * Maps each mode to its raw word and back; a word matching no mode in allAppModes gives no mode.
 */
#include "app/model/app_mode.h"

namespace brimvaler {

std::string_view rawValue(AppMode mode) {
    return mode == AppMode::convert ? "convert" : "compress";
}

std::optional<AppMode> appModeFromRawValue(std::string_view raw) {
    for (AppMode mode : allAppModes) {
        if (rawValue(mode) == raw) return mode;
    }
    return std::nullopt;
}

}  // namespace brimvaler
