#pragma once

namespace zorvane {

// A prepared conversion of an image into another format that the user may accept in place of the
// original. Outcomes hold it by reference and compare it by identity; its fields and operations
// belong to the image conversions, which derive from this type.
class ImageConversion {
public:
    virtual ~ImageConversion() = default;
    ImageConversion(const ImageConversion&) = delete;
    ImageConversion& operator=(const ImageConversion&) = delete;

protected:
    ImageConversion() = default;
};

}  // namespace zorvane
