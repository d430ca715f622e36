// The baseline the program is measured against: the same prompts, reads and
// listing in plain C style, scanning every number of the range with the
// four-part formula, through raw read(2) and write(2).
#include <unistd.h>

namespace {

// Bytes from input_position up to input_length are read but not yet consumed; when the two are
// equal, next_byte must read again.
char input[256];
long input_length = 0;
long input_position = 0;
char output[256];
long output_length = 0;

// Gives -1 at the end of the input and on a failed read alike, and leaves the buffer empty, so a
// later call tries read again.
int next_byte() {
  if (input_position == input_length) {
    input_length = read(0, input, sizeof input);
    input_position = 0;
    if (input_length <= 0) {
      input_length = 0;
      return -1;
    }
  }
  return static_cast<unsigned char>(input[input_position++]);
}

void flush_output() {
  if (output_length > 0 && write(1, output, static_cast<unsigned long>(output_length)) < 0) {
    _exit(101);
  }
  output_length = 0;
}

void put(const char* text) {
  for (; *text != '\0'; ++text) {
    // Flushes only when another byte needs the room, so a text that just fills the buffer stays in
    // it.
    if (output_length == sizeof output) {
      flush_output();
    }
    output[output_length++] = *text;
  }
}

void put_number(int value) {
  // Room for "-2147483648", 11 characters, and the terminator.
  char digits[12];
  int at = 11;
  digits[at] = '\0';
  unsigned magnitude = value < 0 ? 0U - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) {
    digits[--at] = '-';
  }
  put(digits + at);
}

int read_number() {
  int byte = next_byte();
  while (byte >= 0 && byte <= 32) {
    byte = next_byte();
  }
  bool negative = false;
  if (byte == '-') {
    negative = true;
    byte = next_byte();
  }
  int value = 0;
  while (byte >= '0' && byte <= '9') {
    value = value * 10 + (byte - '0');
    byte = next_byte();
  }
  // Puts back the byte that ended the number, so that skip_line still sees the line end. next_byte
  // has just moved input_position past it, so the position is at least 1.
  if (byte > 0) {
    --input_position;
  }
  return negative ? -value : value;
}

void skip_line() {
  int byte = next_byte();
  while (byte >= 0 && byte != '\n') {
    byte = next_byte();
  }
}

}  // namespace

int main() {
  put("Please input number!\r\n");
  put("e.g. 1 2009 18\r\n");
  // Narrowing wraps a number outside 16 bits: 40000 becomes -25536.
  const auto lower = static_cast<short>(read_number());
  const auto upper = static_cast<short>(read_number());
  const auto target = static_cast<short>(read_number());
  skip_line();
  if (upper > lower) {
    put("number:\r\n\r\n");
    int count = 0;
    // An int counter, since a short could never pass an upper bound of 32767.
    for (int current = lower; current <= upper; ++current) {
      // Division truncates toward zero, so a negative number has negative parts: -1234 gives -1,
      // -2, -3 and -4, sum -10. The thousands part may exceed nine: 12345 gives 12 + 3 + 4 + 5 =
      // 24.
      const int thousands = current / 1000;
      const int hundreds = (current - 1000 * thousands) / 100;
      const int tens = (current - 1000 * thousands - 100 * hundreds) / 10;
      const int ones = current % 10;
      if (thousands + hundreds + tens + ones == target) {
        ++count;
        put_number(current);
        put("\r\n");
      }
    }
    put("total:");
    put_number(count);
    put("\r\n");
  }
  // Waits for one more line before the last buffered output is written.
  skip_line();
  flush_output();
  return 0;
}
