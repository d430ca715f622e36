// Reading whole numbers from the input stream.
#pragma once

#include <cstdint>

#include "console/streams/streams.hpp"

namespace console {

// Error number of a token that is not a whole number.
inline constexpr std::uint16_t kErrorInvalidNumber = 106;

// Skips blanks, then reads one token and converts it. Gives 0 at the end of
// the input; a token that does not convert gives 0 and error 106.
std::int32_t read_number(TextStream& stream);

}  // namespace console
