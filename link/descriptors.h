#pragma once

// EMFILE or ENFILE when this process could not open one more file right now, else 0. Qt names neither:
// a serial port says PermissionError for its lock file, a socket only that it lacks resources.
int descriptorShortage();
