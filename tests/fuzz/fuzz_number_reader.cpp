// The number reader over arbitrary bytes and fill boundaries, against a
// plain tokenizer and a 64-bit conversion of each token.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/number/convert_token.hpp"
#include "console/number/number_input.hpp"
#include "console/output/output.hpp"
#include "console/streams/streams.hpp"
#include "tests/fuzz/fuzz_check.hpp"
#include "tests/unit/fake_os.hpp"

namespace {

// Runs of bytes above 32 in pieces of at most 255, up to the first byte 26.
std::vector<std::string> tokens_of(std::string_view input) {
  std::vector<std::string> tokens;
  std::string token;
  for (const char byte : input) {
    const auto value = static_cast<unsigned char>(byte);
    if (value == 26) {
      break;
    }
    if (value <= 32) {
      if (!token.empty()) {
        tokens.push_back(token);
        token.clear();
      }
      continue;
    }
    token += byte;
    if (token.size() == 255) {
      tokens.push_back(token);
      token.clear();
    }
  }
  if (!token.empty()) {
    tokens.push_back(token);
  }
  return tokens;
}

int digit_of(char byte) {
  if (byte >= '0' && byte <= '9') {
    return byte - '0';
  }
  if (byte >= 'a' && byte <= 'f') {
    return byte - 'a' + 10;
  }
  if (byte >= 'A' && byte <= 'F') {
    return byte - 'A' + 10;
  }
  return 99;
}

// Sign, base mark, digits; the magnitude within 31 bits plus sign for
// decimal and 32 bits for the other bases.
std::optional<std::int32_t> expected_value(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '-' || token[0] == '+')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  int base = 10;
  if (token.starts_with("0x") || token.starts_with("0X")) {
    base = 16;
    token.remove_prefix(2);
  } else if (!token.empty() && (token[0] == '$' || token[0] == 'x' || token[0] == 'X')) {
    base = 16;
    token.remove_prefix(1);
  } else if (!token.empty() && (token[0] == '%' || token[0] == '&')) {
    base = token[0] == '%' ? 2 : 8;
    token.remove_prefix(1);
  }
  if (token.empty()) {
    return std::nullopt;
  }
  const std::uint64_t limit = base != 10 ? 0xFFFFFFFFULL : negative ? 0x80000000ULL : 0x7FFFFFFFULL;
  std::uint64_t magnitude = 0;
  for (const char byte : token) {
    const int digit = digit_of(byte);
    if (digit >= base) {
      return std::nullopt;
    }
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (magnitude > limit) {
      return std::nullopt;
    }
  }
  const auto pattern = static_cast<std::uint32_t>(magnitude);
  return static_cast<std::int32_t>(negative ? 0U - pattern : pattern);
}

// What write number gives for `value`, read back by the converter.
void check_round_trip(std::int32_t value) {
  fake::system().output.clear();
  console::write_number(console::OUTPUT, value);
  console::flush(console::OUTPUT);
  const console::Conversion back = console::convert_token(fake::system().output);
  FUZZ_CHECK(back.valid && back.value == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  // The first byte picks the fill boundaries: pieces of two alternating sizes.
  const std::size_t small_piece = (data[0] & 0x0FU) + 1U;
  const std::size_t large_piece = (data[0] >> 4U) * 16U + 1U;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fake::reset();
  for (std::size_t at = 0, piece = 0; at < input.size(); ++piece) {
    const std::size_t length = piece % 2 == 0 ? small_piece : large_piece;
    fake::system().reads.push_back(fake::Read{input.substr(at, length)});
    at += length;
  }
  console::open_streams();

  const std::vector<std::string> tokens = tokens_of(input);
  for (const std::string& token : tokens) {
    const std::int32_t value = console::read_number(console::INPUT);
    const std::optional<std::int32_t> expected = expected_value(token);
    if (!expected) {
      FUZZ_CHECK(value == 0 && console::INOUTRES == console::kErrorInvalidNumber);
      FUZZ_CHECK(!console::convert_token(token).valid);
      return 0;
    }
    FUZZ_CHECK(console::INOUTRES == 0 && value == *expected);
    check_round_trip(value);
  }
  // Past the last token every read gives 0 without an error.
  FUZZ_CHECK(console::read_number(console::INPUT) == 0 && console::INOUTRES == 0);
  FUZZ_CHECK(console::read_number(console::INPUT) == 0 && console::INOUTRES == 0);
  return 0;
}
