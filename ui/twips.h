#pragma once

#include <QRect>

// Places and sizes are kept in twips (1/1440 inch) as the layout was drawn; the screen works in pixels at
// 96 logical dots per inch. This is the only place the two meet.
namespace Twips {

inline constexpr int PerPixel = 15;

constexpr int toPixels(int twips) {
    return twips / PerPixel;
}

// Nearest pixel, for values that may carry a fraction of a twip (the window's centred place).
int roundToPixels(double twips);

constexpr double fromPixels(int pixels) {
    return double(pixels) * PerPixel;
}

constexpr QRect rect(int left, int top, int width, int height) {
    return QRect(toPixels(left), toPixels(top), toPixels(width), toPixels(height));
}

} // namespace Twips
