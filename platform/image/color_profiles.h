#pragma once

// Colour-engine (lcms2) handles for colour spaces, for the renderer. Internal to the image layer.

#include <memory>
#include <type_traits>

#include <lcms2.h>

#include "platform/image/color_space.h"

namespace platform::image::detail {

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<std::remove_pointer_t<cmsHPROFILE>, ProfileCloser>;

// The profile of a space: its bytes when it has some, else the built-in profile of its name. Null
// for device CMYK, which has no profile.
Profile openProfile(const ColorSpace& space);

}  // namespace platform::image::detail
