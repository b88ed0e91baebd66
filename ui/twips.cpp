/*
 * Rounds twips to pixels, where toPixels truncates.
 */
#include "twips.h"

#include <cmath>

// Halves go away from zero: 22.5 gives 2, -22.5 gives -2.
int Twips::roundToPixels(double twips) {
    return int(std::lround(twips / PerPixel));
}
