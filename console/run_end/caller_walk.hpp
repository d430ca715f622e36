// The walk along the chain of frame records that the calls lay down, for the
// error stop's caller lines. The stack range it may read and the test of what
// is the program's code are given to it, so that it can be driven over a
// stack made for the purpose.
#pragma once

// With frame pointers, x86, x86-64 and AArch64 all lay down the record below
// at the address the frame pointer holds (on 64-bit Windows in code without
// unwind tables, or in a function that takes its own frame address; see
// DIGITSUM_KEEP_FRAME_RECORD). Elsewhere the walk would read
// something else as return addresses.
#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__)
#error "the error stop's caller walk knows the frame records of x86, x86-64 and AArch64 only"
#endif

#include <cstdint>

namespace console::walk {

// The caller's frame pointer, then the return address into the caller.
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

// Reads the frame record at `frame`, which lies on this thread's stack. A
// broken chain can point anywhere in the stack, also into the guard zones
// that a sanitizer keeps around other frames' locals; the frame record itself
// was laid down by the calls, not by the language, so the read is left
// unchecked.
__attribute__((no_sanitize("address", "undefined"))) inline FrameRecord read_frame_record(
    std::uintptr_t frame) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a frame address is only a number
  const auto* words = reinterpret_cast<const volatile std::uintptr_t*>(frame);
  return FrameRecord{words[0], words[1]};
}

// The location of the call that a return address returns from: the byte
// before the return address is still the call, so the tools name its line.
// `locate` is the test of the program's code, as code::location_of.
template <class Locate>
bool call_location(const Locate& locate, std::uintptr_t return_address, std::uint32_t& location) {
  return return_address != 0 && locate(return_address - 1, location);
}

using RecordReader = FrameRecord (*)(std::uintptr_t);

// Walks the chain from a frame outward and gives the location of each call
// in it, at most `max_calls` of them. It reads only whole records inside the
// range, each wholly above the one before, so it ends on any chain, however
// broken: at a record outside the range or not aligned, at a return address
// outside the code, or where a link does not rise.
template <class Locate, class Read = RecordReader>
class CallerWalk {
 public:
  CallerWalk(std::uintptr_t frame, StackRange range, std::uint32_t max_calls, Locate locate,
             Read read = read_frame_record)
      : frame_(frame), range_(range), calls_left_(max_calls), locate_(locate), read_(read) {}

  // The location of the next call in the chain; false where the chain ends.
  bool next(std::uint32_t& location) {
    if (calls_left_ == 0 || !readable(frame_)) {
      return false;
    }
    const FrameRecord record = read_(frame_);
    if (!call_location(locate_, record.return_address, location)) {
      return false;
    }
    --calls_left_;
    // From here a link that does not rise past this record ends the chain.
    frame_ = record.caller_frame >= frame_ + sizeof(FrameRecord) ? record.caller_frame : 0;
    return true;
  }

 private:
  [[nodiscard]] bool readable(std::uintptr_t frame) const {
    return frame > range_.lowest && frame < range_.top &&
           range_.top - frame >= sizeof(FrameRecord) && frame % alignof(FrameRecord) == 0;
  }

  std::uintptr_t frame_;
  StackRange range_;
  std::uint32_t calls_left_;
  Locate locate_;
  Read read_;
};

}  // namespace console::walk
