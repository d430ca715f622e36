// The caller walk over stacks made for the purpose: where it stops on each
// kind of broken chain, and that it never reads outside its range. The stack
// lies between two pages that cannot be read, so a read past either end
// faults; every read is also checked against the range.
#include "console/run_end/caller_walk.hpp"

#include <gtest/gtest.h>

#include "console/platform/code_location.hpp"
#include "console/run_end/error_stop.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using console::walk::CallerWalk;
using console::walk::FrameLayout;
using console::walk::StackRange;

constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
constexpr auto kSignedWord = static_cast<std::intptr_t>(kWord);

// The layouts of a frame record that processors use, each walked over the
// same stacks on every processor: the record at the frame pointer (x86,
// x86-64, AArch64), just below it (RISC-V), one word below it, with the
// return address at it (32-bit ARM), the return address far above the link
// (s390x) and in the caller's frame (POWER).
struct NamedLayout {
  const char* name;
  FrameLayout layout;
};
constexpr NamedLayout kLayouts[] = {
    {"at the frame pointer", {0, kSignedWord, false}},
    {"below the frame pointer", {-2 * kSignedWord, -kSignedWord, false}},
    {"return address at the frame pointer", {-kSignedWord, 0, false}},
    {"return address far above the link", {0, 14 * kSignedWord, false}},
    {"return address in the caller's frame", {0, 2 * kSignedWord, true}},
};

bool same_layout(const FrameLayout& one, const FrameLayout& other) {
  return one.caller_frame_offset == other.caller_frame_offset &&
         one.return_address_offset == other.return_address_offset &&
         one.return_address_in_caller_frame == other.return_address_in_caller_frame;
}

// The code, for the walk's test of it: a location is the offset into it.
constexpr std::uintptr_t kCodeStart = 0x10000;
constexpr std::uintptr_t kCodeEnd = 0x20000;

bool in_code(std::uintptr_t address, std::uint32_t& location) {
  if (address < kCodeStart || address >= kCodeEnd) {
    return false;
  }
  location = static_cast<std::uint32_t>(address - kCodeStart);
  return true;
}

// A return address into the code whose call has location `location`.
constexpr std::uintptr_t returning_to(std::uint32_t location) { return kCodeStart + location + 1; }

// Pages to hold a stack, with a page on each side that faults when read.
class GuardedStack {
 public:
  // Room for the longest chain below, 300 frames of kFrameSpacing bytes.
  static constexpr std::size_t kBytes = std::size_t{128} * 1024;

  explicit GuardedStack(const FrameLayout& layout)
      : page_(page_size()), pages_((kBytes + page_ - 1) / page_), layout_(layout) {
    const std::size_t size = (pages_ + 2) * page_;
#ifdef _WIN32
    void* region = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old_protection = 0;
    const bool guarded = region != nullptr &&
                         VirtualProtect(region, page_, PAGE_NOACCESS, &old_protection) != 0 &&
                         VirtualProtect(static_cast<char*>(region) + (pages_ + 1) * page_, page_,
                                        PAGE_NOACCESS, &old_protection) != 0;
#else
    void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool guarded =
        region != MAP_FAILED &&
        mprotect(static_cast<char*>(region) + page_, pages_ * page_, PROT_READ | PROT_WRITE) == 0;
#endif
    if (!guarded) {
      ADD_FAILURE() << "no guarded stack";
      return;
    }
    region_ = region;
    bottom_ = reinterpret_cast<std::uintptr_t>(region) + page_;
  }

  GuardedStack(const GuardedStack&) = delete;
  GuardedStack& operator=(const GuardedStack&) = delete;

  ~GuardedStack() {
    if (region_ == nullptr) {
      return;
    }
#ifdef _WIN32
    VirtualFree(region_, 0, MEM_RELEASE);
#else
    munmap(region_, (pages_ + 2) * page_);
#endif
  }

  [[nodiscard]] bool usable() const { return region_ != nullptr; }
  [[nodiscard]] std::uintptr_t bottom() const { return bottom_; }
  [[nodiscard]] std::uintptr_t top() const { return bottom_ + pages_ * page_; }
  [[nodiscard]] const FrameLayout& layout() const { return layout_; }

  // The frame whose record's lowest word lies at `place`.
  [[nodiscard]] std::uintptr_t frame_with_record_at(std::uintptr_t place) const {
    return place - static_cast<std::uintptr_t>(layout_.lowest_offset());
  }

  // The frame whose record's highest word ends at `place`.
  [[nodiscard]] std::uintptr_t frame_with_record_ending_at(std::uintptr_t place) const {
    return frame_with_record_at(place - layout_.span());
  }

  // Lays the record of the frame at `frame` down, as the layout places its
  // words; a return address that the layout puts in a caller's frame
  // outside the stack, or off a word's alignment, is left out, as nothing
  // could read it there.
  void put(std::uintptr_t frame, std::uintptr_t caller_frame, std::uintptr_t return_address) const {
    put_word(frame + static_cast<std::uintptr_t>(layout_.caller_frame_offset), caller_frame);
    const std::uintptr_t base = layout_.return_address_in_caller_frame ? caller_frame : frame;
    std::uintptr_t place = 0;
    if (console::walk::moved(base, layout_.return_address_offset, place) &&
        (holds_word(place) || !layout_.return_address_in_caller_frame)) {
      put_word(place, return_address);
    }
  }

  // Where the walk would read the return address of the frame at `frame`,
  // in a layout that keeps it in the frame itself.
  [[nodiscard]] std::uintptr_t return_address_place(std::uintptr_t frame) const {
    return frame + static_cast<std::uintptr_t>(layout_.return_address_offset);
  }

  void put_word(std::uintptr_t place, std::uintptr_t value) const {
    ASSERT_TRUE(holds_word(place)) << "no room for a word there";
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the word's place is a stack address
    *reinterpret_cast<std::uintptr_t*>(place) = value;
  }

 private:
  [[nodiscard]] bool holds_word(std::uintptr_t place) const {
    return place >= bottom() && place < top() && top() - place >= kWord && place % kWord == 0;
  }

  static std::size_t page_size() {
#ifdef _WIN32
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
  }

  std::size_t page_;
  std::size_t pages_;
  FrameLayout layout_;
  void* region_ = nullptr;
  std::uintptr_t bottom_ = 0;
};

// One broken (or good) chain: `lay` puts its records on the stack and gives
// the frame the walk starts at; the walk must give exactly `locations`, or,
// where the layout keeps the return address in the caller's frame,
// `in_caller_locations`: there a frame whose link is broken has no return
// address to give. The walk's range ends at the stack's top, or where `top`
// puts it.
struct Chain {
  std::string name;
  std::function<std::uintptr_t(GuardedStack&)> lay;
  std::vector<std::uint32_t> locations;
  std::vector<std::uint32_t> in_caller_locations;
  std::uint32_t max_calls = console::MAX_FRAME_DUMP;
  std::function<std::uintptr_t(const GuardedStack&)> top{};
};

// Frames lie this far apart, more than any layout's record spans, and frame
// 1 as far above the bottom: room for the rows that link below it.
constexpr std::uintptr_t kFrameSpacing = 32 * kWord;

std::uintptr_t frame_of(const GuardedStack& stack, std::uint32_t n) {
  return stack.bottom() + static_cast<std::uintptr_t>(n) * kFrameSpacing;
}

// A chain of `count` good records from frame 1 upward; the last one's link
// is the frame `last_link`, and frame n returns to location n.
std::uintptr_t lay_chain(const GuardedStack& stack, std::uint32_t count,
                         std::uintptr_t last_link = 0) {
  for (std::uint32_t n = 1; n <= count; ++n) {
    const std::uintptr_t link = n == count ? last_link : frame_of(stack, n + 1);
    stack.put(frame_of(stack, n), link, returning_to(n));
  }
  return frame_of(stack, 1);
}

std::vector<std::uint32_t> one_to(std::uint32_t last) {
  std::vector<std::uint32_t> locations;
  for (std::uint32_t n = 1; n <= last; ++n) {
    locations.push_back(n);
  }
  return locations;
}

constexpr auto kLastCall = static_cast<std::uint32_t>(kCodeEnd - kCodeStart - 1);

// Where the lowest word of the record of the frame at `frame` lies.
std::uintptr_t record_of(const GuardedStack& stack, std::uintptr_t frame) {
  return console::walk::record_address(frame, stack.layout());
}

// Ranges whose top is not on a word but `past` bytes above one: the word
// that holds the top reaches past it, and the walk must not read it. Across
// the top lies the lowest word of frame 3's record (its link, in every
// layout) or its highest (a return address: frame 3's own, or frame 2's
// where the layout keeps it in the caller's frame). Read, it would give
// location 3, or 2 in the caller's frame.
void add_tops_off_a_word(std::vector<Chain>& chains) {
  using S = GuardedStack;
  const auto lay_three = [](S& s) {
    const std::uintptr_t start = lay_chain(s, 2, frame_of(s, 3));
    s.put(frame_of(s, 3), 0, returning_to(3));
    return start;
  };
  for (std::uintptr_t past = 1; past < kWord; ++past) {
    const std::string bytes = std::to_string(past) + " bytes past a word";
    chains.push_back({"record's lowest word across a top " + bytes,
                      lay_three,
                      {1, 2},
                      {1},
                      console::MAX_FRAME_DUMP,
                      [past](const S& s) { return record_of(s, frame_of(s, 3)) + past; }});
    chains.push_back({"record's highest word across a top " + bytes,
                      lay_three,
                      {1, 2},
                      {1},
                      console::MAX_FRAME_DUMP,
                      [past](const S& s) {
                        return record_of(s, frame_of(s, 3)) + s.layout().span() - kWord + past;
                      }});
  }
}

std::vector<Chain> chains() {
  using S = GuardedStack;
  std::vector<Chain> chains{
      {"good chain, ending at a null link",
       [](S& s) { return lay_chain(s, 3); },
       {1, 2, 3},
       {1, 2}},
      // As the start leaves the chain's end: the last frame returns to 0,
      // and links to a frame of zeros.
      {"good chain, ending at a return address 0",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3, frame_of(s, 4));
         s.put(frame_of(s, 3), frame_of(s, 4), 0);
         s.put(frame_of(s, 4), 0, 0);
         return start;
       },
       {1, 2},
       {1, 2}},
      {"cycle", [](S& s) { return lay_chain(s, 3, frame_of(s, 1)); }, {1, 2, 3}, {1, 2}},
      {"record linked to itself", [](S& s) { return lay_chain(s, 1, frame_of(s, 1)); }, {1}, {}},
      {"link that points down",
       [](S& s) {
         const std::uintptr_t below = frame_of(s, 1) - kFrameSpacing / 2;
         const std::uintptr_t start = lay_chain(s, 2, below);
         s.put(below, 0, returning_to(9));
         return start;
       },
       {1, 2},
       {1}},
      // Read from the link, the record would return to location 7 (and, in
      // the caller's frame, to location 1).
      {"link into its own record",
       [](S& s) {
         const std::uintptr_t inside = frame_of(s, 1) + kWord;
         const std::uintptr_t start = lay_chain(s, 1, inside);
         if (!s.layout().return_address_in_caller_frame) {
           s.put_word(s.return_address_place(inside), returning_to(7));
         }
         return start;
       },
       {1},
       {}},
      {"link to the record right above",
       [](S& s) {
         const std::uintptr_t above = frame_of(s, 1) + s.layout().span();
         s.put(frame_of(s, 1), above, returning_to(1));
         s.put(above, 0, returning_to(2));
         return frame_of(s, 1);
       },
       {1, 2},
       {1}},
      {"link to a record that overlaps from above",
       [](S& s) {
         const std::uintptr_t above = frame_of(s, 1) + s.layout().span() - kWord;
         s.put(above, 0, returning_to(2));
         s.put(frame_of(s, 1), above, returning_to(1));
         return frame_of(s, 1);
       },
       {1},
       {}},
      {"misaligned frame", [](S& s) { return lay_chain(s, 2, frame_of(s, 3) + 1); }, {1, 2}, {1}},
      {"misaligned first frame", [](S& s) { return lay_chain(s, 2) + kWord / 2; }, {}, {}},
      {"record that straddles the top",
       [](S& s) { return lay_chain(s, 2, s.frame_with_record_ending_at(s.top()) + kWord); },
       {1, 2},
       {1}},
      {"record that ends at the top",
       [](S& s) {
         const std::uintptr_t last = s.frame_with_record_ending_at(s.top());
         const std::uintptr_t start = lay_chain(s, 2, last);
         s.put(last, 0, returning_to(3));
         return start;
       },
       {1, 2, 3},
       {1, 2}},
      {"frame at the top",
       [](S& s) { return lay_chain(s, 2, s.frame_with_record_at(s.top())); },
       {1, 2},
       {1}},
      {"frame beyond the top, far",
       [](S& s) { return lay_chain(s, 2, UINTPTR_MAX - kWord + 1); },
       {1, 2},
       {1}},
      {"first frame at the bottom of the range",
       [](S& s) { return s.frame_with_record_at(s.bottom()); },
       {},
       {}},
      {"first frame below the range",
       [](S& s) { return s.frame_with_record_at(s.bottom() - kWord); },
       {},
       {}},
      {"first frame at address 0", [](S&) { return std::uintptr_t{0}; }, {}, {}},
      {"return address 0",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), frame_of(s, 3), 0);
         return start;
       },
       {1},
       {1}},
      {"return address above the code",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), frame_of(s, 3), kCodeEnd + 1);
         return start;
       },
       {1},
       {1}},
      // The call before the code's first byte is not in the code.
      {"return address at the start of the code",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), frame_of(s, 3), kCodeStart);
         return start;
       },
       {1},
       {1}},
      {"return address right after the code's last call",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), frame_of(s, 3), kCodeEnd);
         return start;
       },
       {1, kLastCall, 3},
       {1, kLastCall}},
      {"chain longer than the console's limit", [](S& s) { return lay_chain(s, 300); },
       one_to(console::MAX_FRAME_DUMP), one_to(console::MAX_FRAME_DUMP)},
      {"chain longer than the redirected limit", [](S& s) { return lay_chain(s, 300); },
       one_to(console::kMaxFrameDumpRedirected), one_to(console::kMaxFrameDumpRedirected),
       console::kMaxFrameDumpRedirected},
      {"no calls allowed", [](S& s) { return lay_chain(s, 3); }, {}, {}, 0},
  };
  add_tops_off_a_word(chains);
  return chains;
}

// The processor's own layout is one of those walked.
TEST(CallerWalk, TheProcessorsLayoutIsAmongThoseTested) {
  bool found = false;
  for (const NamedLayout& named : kLayouts) {
    found = found || same_layout(named.layout, console::walk::kFrameLayout);
  }
  EXPECT_TRUE(found);
}

TEST(CallerWalk, StopsWhereEachChainBreaksAndReadsOnlyInsideTheRange) {
  for (const NamedLayout& named : kLayouts) {
    SCOPED_TRACE(named.name);
    ASSERT_LT(named.layout.span(), kFrameSpacing / 2);
    for (const Chain& chain : chains()) {
      SCOPED_TRACE(chain.name);
      GuardedStack stack(named.layout);
      ASSERT_TRUE(stack.usable());
      const std::uintptr_t start = chain.lay(stack);
      const StackRange range{stack.bottom(), chain.top ? chain.top(stack) : stack.top()};
      auto checked_read = [&range](std::uintptr_t place) {
        EXPECT_GT(place, range.lowest) << "read below the range";
        EXPECT_LE(place + kWord, range.top) << "read beyond the range";
        EXPECT_EQ(place % kWord, 0U) << "misaligned read";
        return console::walk::read_stack_word(place);
      };
      CallerWalk walk(start, range, chain.max_calls, in_code, checked_read, named.layout);
      std::vector<std::uint32_t> locations;
      std::uint32_t location = 0;
      // Bounded, so that a walk that never ends fails instead of hanging.
      while (locations.size() <= 1000 && walk.next(location)) {
        locations.push_back(location);
      }
      EXPECT_EQ(locations, named.layout.return_address_in_caller_frame ? chain.in_caller_locations
                                                                       : chain.locations);
      // Once ended, the walk stays ended.
      EXPECT_FALSE(walk.next(location));
    }
  }
}

void nothing() {}
// Called through a pointer that no optimiser can see through, so that the
// call stays one.
void (*volatile g_call)() = nothing;

// The record of this function's own frame, as the calls laid it down. It
// makes a call, as every function in a chain does, so it saves its return
// address where a function that calls saves it.
[[gnu::noinline]] console::walk::FrameRecord own_record() {
  g_call();
  return console::walk::read_frame_record(
      reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
}

// On the stack itself: the record read where the processor's file says
// holds the return address into the caller and the caller's own frame.
TEST(CallerWalk, TheProcessorsRecordHoldsTheReturnAddressAndTheCallersFrame) {
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const console::walk::FrameRecord record = own_record();
  std::uint32_t location = 0;
  EXPECT_TRUE(
      console::walk::call_location(console::code::location_of, record.return_address, location));
  EXPECT_EQ(record.caller_frame, here);
}

#ifdef __ARM_FEATURE_PAC_DEFAULT
// The return address that the innermost of `depth` nested calls holds in its
// frame record, as stored. Each call saves the link register and, built for
// pointer authentication, signs it first, against its own stack pointer.
[[gnu::noinline]] std::uintptr_t stored_return_address(int depth) {
  if (depth > 0) {
    const std::uintptr_t stored = stored_return_address(depth - 1);
    // Not a tail call: each depth keeps a frame of its own.
    asm volatile("" ::: "memory");
    return stored;
  }
  const console::walk::FrameRecord record = console::walk::read_frame_record(
      reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));
  return record.return_address;
}

// A signature has the bits that the virtual addresses leave above them: 7
// with 48-bit addresses, 3 where the kernel gives 52-bit ones (Debian's 16
// KiB kernel on a processor with LPA2), so that one signature in eight is
// zero there and the address is stored as it is. Signed against this many
// stack pointers, not one of them signed is as good as impossible.
constexpr int kSigningDepths = 16;

// Built with -mbranch-protection=standard, the records hold signed return
// addresses where the processor (or its emulator) has pointer
// authentication; the walk must take the signature off to find the call.
TEST(CallerWalk, SignedReturnAddressesAreFoundInTheCodeOnceStripped) {
  int signed_addresses = 0;
  for (int depth = 0; depth < kSigningDepths; ++depth) {
    const std::uintptr_t stored = stored_return_address(depth);
    const std::uintptr_t stripped = console::arch::code_address(stored);
    std::uint32_t location = 0;
    if (stored != stripped) {
      ++signed_addresses;
      EXPECT_FALSE(console::code::location_of(stored - 1, location)) << "depth " << depth;
    }
    EXPECT_TRUE(console::code::location_of(stripped - 1, location)) << "depth " << depth;
    EXPECT_TRUE(console::walk::call_location(console::code::location_of, stored, location))
        << "depth " << depth;
  }
  EXPECT_GT(signed_addresses, 0) << "no return address is signed: no pointer authentication";
}
#endif

#ifndef _WIN32
// The guard pages are what make the bound checks above a proof: a read just
// past either end of the stack ends the process.
TEST(CallerWalkDeathTest, GuardPagesFaultOnAReadJustOutsideTheStack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GuardedStack stack(console::walk::kFrameLayout);
  ASSERT_TRUE(stack.usable());
  EXPECT_DEATH((void)console::walk::read_stack_word(stack.top()), "");
  EXPECT_DEATH((void)console::walk::read_stack_word(stack.bottom() - kWord), "");
}
#endif

}  // namespace
