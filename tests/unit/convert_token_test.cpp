// Token conversion: each token and the exact value it gives, or no value.
#include "console/number/convert_token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One row of the tables below: the text given to the conversion and the result it must have.
struct Case {
  std::string token;
  std::optional<std::int32_t> value;  // nullopt: the conversion fails
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter, so a
// failure names the token instead of dumping the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << '"' << c.token << '"'; }

constexpr std::nullopt_t kFails = std::nullopt;

class ConvertToken : public testing::TestWithParam<Case> {};

// Validity is asserted first, so a mismatch ends the case before the value is compared. For a
// token that must fail, result.value is left unchecked.
TEST_P(ConvertToken, GivesExactValueOrFails) {
  const Case& c = GetParam();
  const console::Conversion result = console::convert_token(c.token);
  ASSERT_EQ(result.valid, c.value.has_value());
  if (c.value) {
    EXPECT_EQ(result.value, *c.value);
  }
}

// Decimal tokens must fit the signed 32-bit range, so 2147483648 fails while -2147483648 passes.
// Leading zeros don't count towards the size, and 4294967296 must fail rather than wrap to 0.
INSTANTIATE_TEST_SUITE_P(
    Decimal, ConvertToken,
    testing::Values(Case{"0", 0}, Case{"-0", 0}, Case{"+0", 0}, Case{"7", 7}, Case{"+7", 7},
                    Case{"007", 7}, Case{"-42", -42}, Case{"2009", 2009},
                    Case{"000000000000000000000000012", 12}, Case{"2147483647", 2147483647},
                    Case{"2147483648", kFails}, Case{"+2147483647", 2147483647},
                    Case{"+2147483648", kFails}, Case{"-2147483648", INT32_MIN},
                    Case{"-2147483649", kFails}, Case{"-2147483647", -2147483647},
                    Case{"4294967295", kFails}, Case{"4294967296", kFails},
                    Case{"99999999999", kFails}, Case{"00000000002147483647", 2147483647}));

// Prefixed digits may fill all 32 bits, which are then read as signed: $FFFFFFFF is -1. A minus
// negates that result, so -$FFFFFFFF gives 1, and -$80000000 stays INT32_MIN because its negation
// wraps. The sign goes before the prefix, never after it.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, ConvertToken,
    testing::Values(Case{"$1F", 31}, Case{"x1F", 31}, Case{"X1F", 31}, Case{"0x1F", 31},
                    Case{"0X1f", 31}, Case{"$abcdef", 0xABCDEF}, Case{"$ABCDEF", 0xABCDEF},
                    Case{"$0", 0}, Case{"0x0", 0}, Case{"-$10", -16}, Case{"-0x10", -16},
                    Case{"+$10", 16}, Case{"$-10", kFails}, Case{"$FFFFFFFF", -1},
                    Case{"$80000000", INT32_MIN}, Case{"$7FFFFFFF", INT32_MAX},
                    Case{"-$FFFFFFFF", 1}, Case{"-$80000000", INT32_MIN},
                    Case{"$100000000", kFails}, Case{"$0000000000FFFFFFFF", -1},
                    Case{"$FFFFFFFF0", kFails}, Case{"$G", kFails}, Case{"0xx1", kFails},
                    Case{"$$1", kFails}, Case{"x0x1", kFails}));

// The same 32-bit limit holds here: &37777777777 is 2^32 - 1 and gives -1, while &40000000000 is
// 2^32 and fails.
INSTANTIATE_TEST_SUITE_P(BinaryAndOctal, ConvertToken,
                         testing::Values(Case{"%101", 5}, Case{"&17", 15}, Case{"-%101", -5},
                                         Case{"&0", 0},
                                         Case{"%11111111111111111111111111111111", -1},
                                         Case{"%100000000000000000000000000000000", kFails},
                                         Case{"&37777777777", -1}, Case{"&40000000000", kFails},
                                         Case{"&17777777777", INT32_MAX}, Case{"&8", kFails},
                                         Case{"%2", kFails}, Case{"%", kFails}, Case{"&", kFails}));

// A sign or prefix needs at least one digit after it, and one bad character anywhere fails the
// whole token. 00x1 fails because 0x counts as a prefix only at the start, after an optional sign.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ConvertToken,
    testing::Values(Case{"", kFails}, Case{"-", kFails}, Case{"+", kFails}, Case{"$", kFails},
                    Case{"x", kFails}, Case{"X", kFails}, Case{"0x", kFails}, Case{"-0x", kFails},
                    Case{"--5", kFails}, Case{"+-5", kFails}, Case{"-+5", kFails},
                    Case{"12abc", kFails}, Case{"1,2", kFails}, Case{"1.5", kFails},
                    Case{"1e3", kFails}, Case{"5-", kFails}, Case{"\x80", kFails},
                    Case{"1\xff", kFails}, Case{"0a", kFails}, Case{"00x1", kFails}));

}  // namespace
