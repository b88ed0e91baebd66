/*
 * Centres the window by half the spare width and height, or returns 0, 0.
 */
#include "placement.h"

FormPlace formLoadPlace(float screenWidth, float screenHeight, float windowWidth, float windowHeight) {
    if (screenWidth > windowWidth)
        return {(screenWidth - windowWidth) / 2.0f, (screenHeight - windowHeight) / 2.0f};
    return {0.0f, 0.0f};
}
