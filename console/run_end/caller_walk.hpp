// The walk along the chain of frame records that the calls lay down, for the
// error stop's caller lines. The stack range it may read, the test of what
// is the program's code and where a record's words lie are given to it, so
// that it can be driven over a stack made for the purpose.
#pragma once

#include <cstdint>

#include "console/platform/arch.hpp"

namespace console::walk {

// The caller's frame address, then the return address into the caller, as
// the calls lay them down with frame records kept.
struct FrameRecord {
  std::uintptr_t caller_frame;
  std::uintptr_t return_address;
};

// Where the two words of a frame's record lie, in bytes from the frame
// address (what __builtin_frame_address(0) gives in the function): the
// caller's frame address from this frame's; the return address from this
// frame's too, or from the caller's where the calls save it in the
// caller's frame (POWER). Each processor's is in console/platform/arch/*.hpp.
struct FrameLayout {
  std::intptr_t caller_frame_offset;
  std::intptr_t return_address_offset;
  bool return_address_in_caller_frame;

  // The bytes from the lowest of the two words to the end of the highest,
  // as offsets from one frame address: the part of a frame the walk reads
  // in it. Each frame of a chain lies wholly above the one before.
  [[nodiscard]] constexpr std::uintptr_t span() const {
    const std::intptr_t low = lowest_offset();
    const std::intptr_t high =
        caller_frame_offset > return_address_offset ? caller_frame_offset : return_address_offset;
    return static_cast<std::uintptr_t>(high - low) + sizeof(std::uintptr_t);
  }

  [[nodiscard]] constexpr std::intptr_t lowest_offset() const {
    return caller_frame_offset < return_address_offset ? caller_frame_offset
                                                       : return_address_offset;
  }
};

inline constexpr FrameLayout kFrameLayout{arch::kCallerFrameOffset, arch::kReturnAddressOffset,
                                          arch::kReturnAddressInCallerFrame};

// The part of the stack the walk may read: every word it reads starts above
// `lowest` and ends at or below `top`.
struct StackRange {
  std::uintptr_t lowest;
  std::uintptr_t top;
};

// `base` moved by `offset` bytes; false where that leaves the address space.
inline bool moved(std::uintptr_t base, std::intptr_t offset, std::uintptr_t& place) {
  return !__builtin_add_overflow(base, offset, &place);
}

// Where the lowest word of the record of the frame at `frame` lies: the
// bound below which a walk from a caller of that frame reads nothing. A
// frame address too small to have the word below it gives the top of the
// address space, which no stack range holds.
inline std::uintptr_t record_address(std::uintptr_t frame,
                                     const FrameLayout& layout = kFrameLayout) {
  std::uintptr_t place = 0;
  return moved(frame, layout.lowest_offset(), place) ? place : UINTPTR_MAX;
}

// Reads one word of a frame record, which lies on this thread's stack. A
// broken chain can point anywhere in the stack, also into the guard zones
// that a sanitizer keeps around other frames' locals; the frame record itself
// was laid down by the calls, not by the language, so the read is left
// unchecked.
__attribute__((no_sanitize("address", "undefined"))) inline std::uintptr_t read_stack_word(
    std::uintptr_t place) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a word's place is only a number
  return *reinterpret_cast<const volatile std::uintptr_t*>(place);
}

// Reads the record of the frame at `frame`, a frame of this thread's own
// chain, without the walk's checks.
inline FrameRecord read_frame_record(std::uintptr_t frame) {
  const std::uintptr_t caller_frame =
      read_stack_word(frame + static_cast<std::uintptr_t>(kFrameLayout.caller_frame_offset));
  const std::uintptr_t base = kFrameLayout.return_address_in_caller_frame ? caller_frame : frame;
  return FrameRecord{
      caller_frame,
      read_stack_word(base + static_cast<std::uintptr_t>(kFrameLayout.return_address_offset))};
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

using WordReader = std::uintptr_t (*)(std::uintptr_t);

// Walks the chain from the frame at `frame` outward and gives the location
// of each call in it, at most `max_calls` of them. The reader gets the
// places of the words it reads. It reads only whole, aligned words inside
// the range, and each frame's words wholly above the one before, so it ends
// on any chain, however broken: at a word outside the range or not aligned,
// at a return address outside the code, or where a link is null or does not
// rise. Where the return address lies in the caller's frame, a frame whose
// link is broken has none, and gives no location.
template <class Locate, class Read = WordReader>
class CallerWalk {
 public:
  CallerWalk(std::uintptr_t frame, StackRange range, std::uint32_t max_calls, Locate locate,
             Read read = read_stack_word, const FrameLayout& layout = kFrameLayout)
      : frame_(frame),
        range_(range),
        calls_left_(max_calls),
        locate_(locate),
        read_(read),
        layout_(layout) {}

  // The location of the next call in the chain; false where the chain ends.
  bool next(std::uint32_t& location) {
    std::uintptr_t link_place = 0;
    if (ended_ || calls_left_ == 0 || !moved(frame_, layout_.caller_frame_offset, link_place) ||
        !readable(link_place)) {
      return end();
    }
    const std::uintptr_t caller_frame = read_(link_place);
    // The caller's frame must lie wholly above this one.
    const bool rises = caller_frame > frame_ && caller_frame - frame_ >= layout_.span();
    if (layout_.return_address_in_caller_frame && !rises) {
      return end();
    }
    const std::uintptr_t base = layout_.return_address_in_caller_frame ? caller_frame : frame_;
    std::uintptr_t return_place = 0;
    if (!moved(base, layout_.return_address_offset, return_place) || !readable(return_place) ||
        !call_location(locate_, read_(return_place), location)) {
      return end();
    }
    --calls_left_;
    frame_ = caller_frame;
    ended_ = !rises;
    return true;
  }

 private:
  bool end() {
    ended_ = true;
    return false;
  }

  [[nodiscard]] bool readable(std::uintptr_t place) const {
    return place > range_.lowest && place < range_.top &&
           range_.top - place >= sizeof(std::uintptr_t) && place % alignof(std::uintptr_t) == 0;
  }

  std::uintptr_t frame_;
  StackRange range_;
  std::uint32_t calls_left_;
  Locate locate_;
  Read read_;
  FrameLayout layout_;
  bool ended_ = false;
};

}  // namespace console::walk
