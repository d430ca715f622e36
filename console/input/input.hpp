// Reading from the input stream: the line skip. Whole numbers are read by
// console/number/number_input.hpp.
#pragma once

#include "console/streams/streams.hpp"

namespace console {

// Consumes the rest of the current line and its line end (LF, CR LF or a
// lone CR). When nothing is buffered it waits for the next line first, which
// makes it the program's wait for Enter.
void skip_rest_of_line(TextStream& stream);

}  // namespace console
