// The walk along the chain of frame records that the calls lay down, for the
// error stop's caller lines. The stack range it may read and the test of what
// is the program's code are given to it, so that it can be driven over a
// stack made for the purpose.
#pragma once

#include <cstdint>

#include "console/platform/arch.hpp"

namespace console::walk {

// The caller's frame pointer, then the return address into the caller, as
// the calls lay it down with frame pointers kept. Where it lies relative to
// the frame pointer is the processor's (console/platform/arch/*.hpp).
struct FrameRecord {
  std::uintptr_t caller_frame;
  std::uintptr_t return_address;
};

// The part of the stack the walk may read: every record it reads starts above
// `lowest` and ends at or below `top`.
struct StackRange {
  std::uintptr_t lowest;
  std::uintptr_t top;
};

// Where the frame record of the frame that `frame_pointer` holds lies. A
// frame pointer too small to have a record below it gives an address at the
// top of the address space, which no stack range holds.
inline std::uintptr_t record_address(std::uintptr_t frame_pointer) {
  return frame_pointer + static_cast<std::uintptr_t>(arch::kFrameRecordOffset);
}

// Reads the frame record at address `record`, which lies on this thread's stack. A
// broken chain can point anywhere in the stack, also into the guard zones
// that a sanitizer keeps around other frames' locals; the frame record itself
// was laid down by the calls, not by the language, so the read is left
// unchecked.
__attribute__((no_sanitize("address", "undefined"))) inline FrameRecord read_frame_record(
    std::uintptr_t record) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a record's address is only a number
  const auto* words = reinterpret_cast<const volatile std::uintptr_t*>(record);
  return FrameRecord{words[0], words[1]};
}

// The location of the call that a return address returns from: the byte
// before the return address is still the call, so the tools name its line.
// A return address may be stored signed; the signature is taken off first.
// `locate` is the test of the program's code, as code::location_of.
template <class Locate>
bool call_location(const Locate& locate, std::uintptr_t return_address, std::uint32_t& location) {
  const std::uintptr_t code = arch::code_address(return_address);
  return code != 0 && locate(code - 1, location);
}

using RecordReader = FrameRecord (*)(std::uintptr_t);

// Walks the chain from the frame that `frame_pointer` holds outward and gives
// the location of each call in it, at most `max_calls` of them. The reader
// gets the records' addresses. It reads only whole records inside the range,
// each wholly above the one before, so it ends on any chain, however broken:
// at a record outside the range or not aligned, at a return address outside
// the code, or where a link is null or does not rise.
template <class Locate, class Read = RecordReader>
class CallerWalk {
 public:
  CallerWalk(std::uintptr_t frame_pointer, StackRange range, std::uint32_t max_calls, Locate locate,
             Read read = read_frame_record)
      : record_(record_address(frame_pointer)),
        range_(range),
        calls_left_(max_calls),
        locate_(locate),
        read_(read) {}

  // The location of the next call in the chain; false where the chain ends.
  bool next(std::uint32_t& location) {
    if (calls_left_ == 0 || !readable(record_)) {
      return false;
    }
    const FrameRecord record = read_(record_);
    if (!call_location(locate_, record.return_address, location)) {
      return false;
    }
    --calls_left_;
    // From here a null link, or one whose record does not rise past this
    // one, ends the chain.
    const std::uintptr_t caller_record = record_address(record.caller_frame);
    const bool rises = record.caller_frame != 0 && caller_record >= record_ + sizeof(FrameRecord);
    record_ = rises ? caller_record : 0;
    return true;
  }

 private:
  [[nodiscard]] bool readable(std::uintptr_t record) const {
    return record > range_.lowest && record < range_.top &&
           range_.top - record >= sizeof(FrameRecord) && record % alignof(FrameRecord) == 0;
  }

  std::uintptr_t record_;
  StackRange range_;
  std::uint32_t calls_left_;
  Locate locate_;
  Read read_;
};

}  // namespace console::walk
