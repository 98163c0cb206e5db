#include "platform/image/tiff_tags.h"

namespace platform::image {

const std::set<std::uint16_t>& acceptedTIFFTags() {
    static const std::set<std::uint16_t> accepted{
        254, 255, 256, 257, 258, 259, 262, 263, 266, 269,   270,   271,   272,   273,   274, 277,
        278, 279, 280, 281, 282, 283, 284, 285, 296, 297,   305,   306,   315,   316,   317, 318,
        319, 320, 322, 323, 324, 325, 338, 339, 700, 33432, 33723, 34665, 34675, 34853,
    };
    return accepted;
}

}  // namespace platform::image
