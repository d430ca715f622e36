// Reading whole numbers from an input stream.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/stream.hpp"

namespace console {

inline constexpr std::uint16_t kErrorInvalidNumber = 106;
inline constexpr std::size_t kMaxTokenLength = 255;

// Skips blanks, then reads one token and converts it. Gives 0 at the end of
// the input; a token that does not convert gives 0 and error 106.
std::int32_t read_number(TextStream& stream);

struct Conversion {
  bool valid = false;
  std::int32_t value = 0;
};

// Converts a token: optional sign, optional base mark ($, x, X or 0x for 16,
// % for 2, & for 8), then digits of that base within 32 bits.
Conversion convert_token(std::string_view token);

}  // namespace console
