// What a probe is asked to do: the first byte of its standard input, or 0
// where there is none.
#pragma once

#include <cstdint>

#include "console/platform/os.hpp"

namespace probe {

inline unsigned char asked_for() {
  unsigned char first = 0;
  std::uint32_t delivered = 0;
  const console::os::Handle input =
      console::os::standard_handle(console::os::StandardHandle::input);
  (void)console::os::read(input, &first, 1, delivered);
  return delivered == 1 ? first : 0;
}

}  // namespace probe
