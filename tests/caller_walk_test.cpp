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
using console::walk::FrameRecord;
using console::walk::StackRange;

constexpr std::uintptr_t kWord = sizeof(std::uintptr_t);
constexpr std::uintptr_t kRecord = sizeof(FrameRecord);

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

// The frame pointer whose frame record lies at `record`: records are laid
// down at chosen places, and the walk follows frame pointers to them.
constexpr std::uintptr_t pointer_to(std::uintptr_t record) {
  return record - static_cast<std::uintptr_t>(console::arch::kFrameRecordOffset);
}

// A return address into the code whose call has location `location`.
constexpr std::uintptr_t returning_to(std::uint32_t location) { return kCodeStart + location + 1; }

// Pages to hold a stack, with a page on each side that faults when read.
class GuardedStack {
 public:
  static constexpr std::size_t kPages = 8;

  GuardedStack() : page_(page_size()) {
    const std::size_t size = (kPages + 2) * page_;
#ifdef _WIN32
    void* region = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old_protection = 0;
    const bool guarded = region != nullptr &&
                         VirtualProtect(region, page_, PAGE_NOACCESS, &old_protection) != 0 &&
                         VirtualProtect(static_cast<char*>(region) + (kPages + 1) * page_, page_,
                                        PAGE_NOACCESS, &old_protection) != 0;
#else
    void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const bool guarded =
        region != MAP_FAILED &&
        mprotect(static_cast<char*>(region) + page_, kPages * page_, PROT_READ | PROT_WRITE) == 0;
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
    munmap(region_, (kPages + 2) * page_);
#endif
  }

  [[nodiscard]] bool usable() const { return region_ != nullptr; }
  [[nodiscard]] std::uintptr_t bottom() const { return bottom_; }
  [[nodiscard]] std::uintptr_t top() const { return bottom_ + kPages * page_; }

  // Lays a frame record down at `record`, which must lie inside the stack.
  // The record is in the pages, not in this object.
  void put(std::uintptr_t record, std::uintptr_t caller_frame,
           std::uintptr_t return_address) const {
    ASSERT_TRUE(record >= bottom() && record + kRecord <= top()) << "no room for a record there";
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the record's place is a stack address
    auto* words = reinterpret_cast<std::uintptr_t*>(record);
    words[0] = caller_frame;
    words[1] = return_address;
  }

 private:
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
  void* region_ = nullptr;
  std::uintptr_t bottom_ = 0;
};

// One broken (or good) chain: `lay` puts its records on the stack and gives
// the frame pointer the walk starts at; the walk must give exactly `locations`.
struct Chain {
  std::string name;
  std::function<std::uintptr_t(GuardedStack&)> lay;
  std::vector<std::uint32_t> locations;
  std::uint32_t max_calls = console::MAX_FRAME_DUMP;
};

// Record n of lay_chain lies at this address: two records' room above the
// bottom for the row that links down, and a record's room between records.
std::uintptr_t frame_of(const GuardedStack& stack, std::uint32_t n) {
  const std::uintptr_t records_below = 3 * (static_cast<std::uintptr_t>(n) - 1);
  return stack.bottom() + 2 * kRecord + records_below * kRecord;
}

// A chain of `count` good records from record 1 upward; the last one's link
// is the frame pointer `last_link`, and record n returns to location n.
std::uintptr_t lay_chain(const GuardedStack& stack, std::uint32_t count,
                         std::uintptr_t last_link = 0) {
  for (std::uint32_t n = 1; n <= count; ++n) {
    const std::uintptr_t link = n == count ? last_link : pointer_to(frame_of(stack, n + 1));
    stack.put(frame_of(stack, n), link, returning_to(n));
  }
  return pointer_to(frame_of(stack, 1));
}

std::vector<std::uint32_t> one_to(std::uint32_t last) {
  std::vector<std::uint32_t> locations;
  for (std::uint32_t n = 1; n <= last; ++n) {
    locations.push_back(n);
  }
  return locations;
}

std::vector<Chain> chains() {
  using S = GuardedStack;
  return {
      {"good chain, ending at a null link", [](S& s) { return lay_chain(s, 3); }, {1, 2, 3}},
      {"cycle", [](S& s) { return lay_chain(s, 3, pointer_to(frame_of(s, 1))); }, {1, 2, 3}},
      {"record linked to itself",
       [](S& s) { return lay_chain(s, 1, pointer_to(frame_of(s, 1))); },
       {1}},
      {"link that points down",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 2);
         s.put(frame_of(s, 2), pointer_to(frame_of(s, 1) - kRecord), returning_to(2));
         s.put(frame_of(s, 1) - kRecord, 0, returning_to(9));
         return start;
       },
       {1, 2}},
      // Read from the link, the record would return to location 7.
      {"link into its own record",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 1, pointer_to(frame_of(s, 1) + kWord));
         s.put(frame_of(s, 1) + kRecord, returning_to(7), 0);
         return start;
       },
       {1}},
      {"link to the record right above",
       [](S& s) {
         s.put(s.bottom() + kRecord, pointer_to(s.bottom() + 2 * kRecord), returning_to(1));
         s.put(s.bottom() + 2 * kRecord, 0, returning_to(2));
         return pointer_to(s.bottom() + kRecord);
       },
       {1, 2}},
      {"misaligned frame",
       [](S& s) { return lay_chain(s, 2, pointer_to(frame_of(s, 3) + 1)); },
       {1, 2}},
      {"misaligned first frame", [](S& s) { return lay_chain(s, 2) + kWord / 2; }, {}},
      {"record that straddles the top",
       [](S& s) { return lay_chain(s, 2, pointer_to(s.top() - kWord)); },
       {1, 2}},
      {"record that ends at the top",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 2, pointer_to(s.top() - kRecord));
         s.put(s.top() - kRecord, 0, returning_to(3));
         return start;
       },
       {1, 2, 3}},
      {"frame at the top", [](S& s) { return lay_chain(s, 2, pointer_to(s.top())); }, {1, 2}},
      {"frame beyond the top, far",
       [](S& s) { return lay_chain(s, 2, UINTPTR_MAX - kWord + 1); },
       {1, 2}},
      {"first frame at the bottom of the range", [](S& s) { return pointer_to(s.bottom()); }, {}},
      {"first frame below the range", [](S& s) { return pointer_to(s.bottom() - kRecord); }, {}},
      {"return address 0",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), pointer_to(frame_of(s, 3)), 0);
         return start;
       },
       {1}},
      {"return address above the code",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), pointer_to(frame_of(s, 3)), kCodeEnd + 1);
         return start;
       },
       {1}},
      // The call before the code's first byte is not in the code.
      {"return address at the start of the code",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 3);
         s.put(frame_of(s, 2), pointer_to(frame_of(s, 3)), kCodeStart);
         return start;
       },
       {1}},
      {"return address right after the code's last call",
       [](S& s) {
         const std::uintptr_t start = lay_chain(s, 2);
         s.put(frame_of(s, 2), 0, kCodeEnd);
         return start;
       },
       {1, static_cast<std::uint32_t>(kCodeEnd - kCodeStart - 1)}},
      {"chain longer than the console's limit", [](S& s) { return lay_chain(s, 300); },
       one_to(console::MAX_FRAME_DUMP)},
      {"chain longer than the redirected limit", [](S& s) { return lay_chain(s, 300); },
       one_to(console::kMaxFrameDumpRedirected), console::kMaxFrameDumpRedirected},
      {"no calls allowed", [](S& s) { return lay_chain(s, 3); }, {}, 0},
  };
}

TEST(CallerWalk, StopsWhereEachChainBreaksAndReadsOnlyInsideTheRange) {
  for (const Chain& chain : chains()) {
    SCOPED_TRACE(chain.name);
    GuardedStack stack;
    ASSERT_TRUE(stack.usable());
    const std::uintptr_t start = chain.lay(stack);
    const StackRange range{stack.bottom(), stack.top()};
    auto checked_read = [&range](std::uintptr_t record) {
      EXPECT_GT(record, range.lowest) << "read below the range";
      EXPECT_LE(record + kRecord, range.top) << "read beyond the range";
      EXPECT_EQ(record % alignof(FrameRecord), 0U) << "misaligned read";
      return console::walk::read_frame_record(record);
    };
    CallerWalk walk(start, range, chain.max_calls, in_code, checked_read);
    std::vector<std::uint32_t> locations;
    std::uint32_t location = 0;
    // Bounded, so that a walk that never ends fails instead of hanging.
    while (locations.size() <= 1000 && walk.next(location)) {
      locations.push_back(location);
    }
    EXPECT_EQ(locations, chain.locations);
    // Once ended, the walk stays ended.
    EXPECT_FALSE(walk.next(location));
  }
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
      console::walk::record_address(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0))));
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
  GuardedStack stack;
  ASSERT_TRUE(stack.usable());
  EXPECT_DEATH((void)console::walk::read_frame_record(stack.top() - kWord), "");
  EXPECT_DEATH((void)console::walk::read_frame_record(stack.bottom() - kWord), "");
}
#endif

}  // namespace
