// How the Windows layer ends the process at a failed check (start_calls.hpp),
// in the pieces that its tests take apart: where the system tells which
// processor features it has, and the end that follows from the table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace console::os {

// The system maps a page of data it shares with every process
// (KUSER_SHARED_DATA, documented in the driver kit's ntddk.h) read-only at
// the same address in every 32-bit and 64-bit process. Its ProcessorFeatures
// member, PROCESSOR_FEATURE_MAX bytes at offset 0x274, holds for each
// feature (PF_*) a byte that is not zero where the system has it: the table
// that IsProcessorFeaturePresent reads, read here without that import.
inline constexpr std::uintptr_t kSharedUserData = 0x7FFE0000;  // MM_SHARED_USER_DATA_VA
inline constexpr std::uintptr_t kProcessorFeaturesOffset = 0x274;
inline constexpr std::size_t kProcessorFeatureCount = 64;  // PROCESSOR_FEATURE_MAX

// The system's table of processor features.
const volatile unsigned char* processor_features();

// Ends the process after `features`, a table laid out as the system's: where
// it says the system has fail-fast (PF_FASTFAIL_AVAILABLE, Windows 8 and
// later), by that fail-fast, int 0x29 with the reason
// FAST_FAIL_STACK_COOKIE_CHECK_FAILURE, as the code of Microsoft's /GS
// check ends it; elsewhere by ExitProcess. Either ends it with the status
// STATUS_STACK_BUFFER_OVERRUN.
[[noreturn]] void end_at_failed_check(const volatile unsigned char* features);

}  // namespace console::os
