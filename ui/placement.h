#pragma once

// Where Form_Load puts the window, in twips. Only the widths are compared: a screen wider than the window
// centres it, also when the screen is less tall (Top then comes out negative); any other screen puts it
// at 0, 0. Single precision, unrounded: half a twip stays half a twip until the window system rounds it.
struct FormPlace {
    float Left;
    float Top;
};

FormPlace formLoadPlace(float screenWidth, float screenHeight, float windowWidth, float windowHeight);
