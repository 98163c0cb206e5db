#pragma once

// A Gaussian blur of a premultiplied picture in memory, for the few small pictures that animate
// out of a blur: drawing them through a graphics effect would cost the renderer an offscreen layer
// and its pipelines per item, which the software GL drivers keep.

#include <QImage>

namespace brimvaler {

// The picture blurred with this standard deviation in pixels, as premultiplied ARGB of the same
// size; outside its edges counts as transparent. A deviation below a tenth of a pixel returns it
// as it is (converted).
QImage gaussianBlurred(const QImage& image, double sigma);

}  // namespace brimvaler
