// A failed check in a fuzz target: the fuzzer reports the input that led here.
#pragma once

#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) {       \
      __builtin_trap();       \
    }                         \
  } while (false)
