// The number reader's conversion of one token, on its own for the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace console {

inline constexpr std::size_t kMaxTokenLength = 255;

struct Conversion {
  bool valid = false;
  std::int32_t value = 0;
};

// Converts a token: optional sign, optional base mark ($, x, X or 0x for 16,
// % for 2, & for 8), then digits of that base within 32 bits.
Conversion convert_token(std::string_view token);

}  // namespace console
