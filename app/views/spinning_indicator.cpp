#include "app/views/spinning_indicator.h"

namespace brimvaler {

double SpinningIndicatorStyle::spokeOpacity(int spoke, int lead) {
    // Each spoke behind the lead is a step fainter.
    const int behind = ((lead - spoke) % spokes + spokes) % spokes;
    return 1.0 - (1.0 - faintestOpacity) * behind / (spokes - 1);
}

}  // namespace brimvaler
