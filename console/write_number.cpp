#include "console/stream.hpp"

namespace console {

void write_number(TextStream& stream, std::int32_t value) {
  // "-2147483648" is the longest form.
  std::array<char, 11> digits{};
  std::size_t start = digits.size();
  const bool negative = value < 0;
  // The magnitude of the most negative value only fits unsigned.
  std::uint32_t magnitude = static_cast<std::uint32_t>(value);
  if (negative) {
    magnitude = 0U - magnitude;
  }
  do {
    digits[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) {
    digits[--start] = '-';
  }
  write_text(stream, std::string_view(digits.data() + start, digits.size() - start));
}

}  // namespace console
