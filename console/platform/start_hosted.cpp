// The program's start under a C library: the library has set the process up
// and calls main.
#include "console/platform/start.hpp"

int main() { console::start::program(); }
