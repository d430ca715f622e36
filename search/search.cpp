#include "search/search.hpp"

#include "console/number_input.hpp"
#include "console/stream.hpp"
#include "search/scan.hpp"

namespace search {

using console::end_line;
using console::INPUT;
using console::OUTPUT;
using console::read_number;
using console::skip_rest_of_line;
using console::write_number;
using console::write_text;

void run() {
  write_text(OUTPUT, "Please input number!");
  end_line(OUTPUT);
  write_text(OUTPUT, "e.g. 1 2009 18");
  end_line(OUTPUT);
  const std::int16_t lower = keep_low_16_bits(read_number(INPUT));
  const std::int16_t upper = keep_low_16_bits(read_number(INPUT));
  const std::int16_t target = keep_low_16_bits(read_number(INPUT));
  skip_rest_of_line(INPUT);
  if (upper > lower) {
    write_text(OUTPUT, "number:");
    end_line(OUTPUT);
    end_line(OUTPUT);
    std::int16_t count = 0;
    scan(lower, upper, target, [&count](std::int32_t number) {
      // No target has more than 1000 matches, so the count cannot wrap.
      ++count;
      write_number(OUTPUT, number);
      end_line(OUTPUT);
    });
    write_text(OUTPUT, "total:");
    write_number(OUTPUT, count);
    end_line(OUTPUT);
  }
  skip_rest_of_line(INPUT);
  console::finish(0);
}

}  // namespace search
