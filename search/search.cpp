#include "search/search.hpp"

#include "console/input/input.hpp"
#include "console/number/number_input.hpp"
#include "console/output/output.hpp"
#include "console/run_end/error_stop.hpp"
#include "console/streams/streams.hpp"
#include "search/scan.hpp"

namespace search {

using console::end_line;
using console::INPUT;
using console::OUTPUT;
using console::read_number;
using console::skip_rest_of_line;
using console::write_decimal;
using console::write_number;
using console::write_text;

// Each console statement is followed by the I/O check (CHECKED_IO), which
// ends the program at the statement that failed. Never inlined, so that the
// routine keeps a frame of its own and the report's caller lines name the
// entry point that called it.
[[gnu::noinline]] void run() {
  std::int16_t lower = 0;
  std::int16_t upper = 0;
  std::int16_t target = 0;
  std::int16_t count = 0;

  CHECKED_IO(write_text(OUTPUT, "Please input number!"));
  CHECKED_IO(end_line(OUTPUT));
  CHECKED_IO(write_text(OUTPUT, "e.g. 1 2009 18"));
  CHECKED_IO(end_line(OUTPUT));
  CHECKED_IO(lower = keep_low_16_bits(read_number(INPUT)));
  CHECKED_IO(upper = keep_low_16_bits(read_number(INPUT)));
  CHECKED_IO(target = keep_low_16_bits(read_number(INPUT)));
  CHECKED_IO(skip_rest_of_line(INPUT));
  if (upper > lower) {
    CHECKED_IO(write_text(OUTPUT, "number:"));
    CHECKED_IO(end_line(OUTPUT));
    CHECKED_IO(end_line(OUTPUT));
    scan(lower, upper, target, [&count](const Match& match) {
      // No target has more than 1000 matches, so the count cannot wrap.
      ++count;
      CHECKED_IO(write_decimal(OUTPUT, match.decimal));
      CHECKED_IO(end_line(OUTPUT));
    });
    CHECKED_IO(write_text(OUTPUT, "total:"));
    CHECKED_IO(write_number(OUTPUT, count));
    CHECKED_IO(end_line(OUTPUT));
  }
  CHECKED_IO(skip_rest_of_line(INPUT));
  console::finish(0);
}

}  // namespace search
