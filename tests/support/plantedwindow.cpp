// A window module someone else planted: the test that plants it sees whether it ran.
#include <cstdio>

extern "C" int corvaneWindowMain(int, char *[]) {
    std::fputs("PLANTED MODULE RAN\n", stderr);
    return 42;
}
