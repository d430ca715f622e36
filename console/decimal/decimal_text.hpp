// A number's decimal text, put together by a caller that already knows the
// digits, so that writing it needs no division: a leading "-" for negatives,
// no leading zeros.
//
// The text comes in two pieces: the leading digits, with the sign, which a
// run of numbers shares and which are made once for the run, and the last
// two digits, which are each number's own.
//
// It includes none of the program's own headers: the output and the scan
// use it, and so does the system seam below them, for a failed check's line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace console {

struct LeadingDigits {
  // Wide enough for "-327" and copied whole, in one move, into a buffer: the
  // bytes past the digits are never read as text.
  static constexpr std::size_t kField = 8;
  std::array<unsigned char, kField> bytes{};
  std::uint8_t size = 0;
  bool has_digits = false;  // else the tens digit of a number below ten is a leading zero

  void append_sign() { bytes[size++] = '-'; }

  // A zero with only zeros above it is a leading zero and is left out;
  // `above` is the number the digits above this one make up.
  void append_digit(std::int32_t above, std::int32_t digit) {
    if (above != 0 || digit != 0) {
      bytes[size++] = static_cast<unsigned char>('0' + digit);
      has_digits = true;
    }
  }
};

// A number's text: its leading digits, then its tens digit (unless that is
// a leading zero) and its ones digit.
struct DecimalText {
  const LeadingDigits& leading;
  std::int32_t tens;
  std::int32_t ones;
};

// Any whole number's decimal form, worked out digit by digit: a leading "-"
// for negatives, no leading zeros. For the numbers that are written once
// (the count, the error number), and for the line number of a failed check,
// which is written past the streams.
class NumberText {
 public:
  explicit constexpr NumberText(std::int32_t value) {
    // The magnitude of the most negative value only fits unsigned.
    auto magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
      magnitude = 0U - magnitude;
    }
    do {
      digits_[--start_] = static_cast<char>('0' + magnitude % 10U);
      magnitude /= 10U;
    } while (magnitude != 0);
    if (value < 0) {
      digits_[--start_] = '-';
    }
  }

  [[nodiscard]] constexpr std::string_view text() const {
    return {digits_.data() + start_, digits_.size() - start_};
  }

 private:
  std::array<char, 11> digits_{};  // "-2147483648" is the longest form
  std::size_t start_ = digits_.size();
};

}  // namespace console
