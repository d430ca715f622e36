// A program on the Windows start alone that ends as a failed check ends it,
// with a DLL loaded that tells whether the end ran its code
// (detach_note_windows.cpp). The first byte of its standard input tells it
// after which table of processor features to end:
//   r  the system's own, as the handlers of failed checks end;
//   p  one that says the system has fail-fast;
//   a  one that says it has not.
// It exits with 1 where it was not ended.
#include <array>
#include <cstdint>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "console/platform/failed_check_windows.hpp"
#include "console/platform/os.hpp"
#include "console/platform/start.hpp"
#include "console/platform/start_calls.hpp"
#include "tests/freestanding/asked_for.hpp"

extern "C" __declspec(dllimport) void detach_note_loaded();

namespace {

// A table of the system's layout that has fail-fast, or not, and no other
// feature.
std::array<unsigned char, console::os::kProcessorFeatureCount> table_with_fail_fast(bool present) {
  std::array<unsigned char, console::os::kProcessorFeatureCount> features{};
  features[PF_FASTFAIL_AVAILABLE] = present ? 1 : 0;
  return features;
}

}  // namespace

void console::start::program() {
  detach_note_loaded();
  const unsigned char asked = probe::asked_for();
  if (asked == 'r') {
    console::os::end_at_failed_check();
  }
  if (asked == 'p' || asked == 'a') {
    const auto features = table_with_fail_fast(asked == 'p');
    console::os::end_at_failed_check(features.data());
  }
  console::os::exit_process(1);
}
