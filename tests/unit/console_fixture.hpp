// Opens the streams over a freshly reset fake before each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "console/input/input.hpp"
#include "console/number/number_input.hpp"
#include "console/output/output.hpp"
#include "console/streams/streams.hpp"
#include "tests/unit/fake_os.hpp"

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override { open(); }

  // Reopens the streams, for tests that set up the fake's handles first.
  static void open(bool output_is_console = false) {
    fake::reset();
    fake::system().output_is_console = output_is_console;
    console::open_streams();
  }

  // What is left to read: the rest of INPUT's buffer and the queued pieces.
  static std::string unread_input() {
    const console::TextStream& in = console::INPUT;
    std::string rest(reinterpret_cast<const char*>(in.buffer.data()) + in.position,
                     static_cast<std::size_t>(in.fill_count - in.position));
    for (const fake::Read& piece : fake::system().reads) {
      rest += piece.bytes;
    }
    return rest;
  }
};
