#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "console/platform/code_location.hpp"

// The image as loaded, wherever the loader placed it.
extern "C" IMAGE_DOS_HEADER
    __ImageBase;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace console::code {
namespace {

// Locations are told as if the image were at the base it is linked for, so
// that they match the executable's tools in every run. The build links the
// image for this base.
constexpr std::uintptr_t kPreferredBase = DIGITSUM_PREFERRED_IMAGE_BASE;
// A location is 32 bits wide: the preferred base and any offset into the
// image must fit, which an image base above 2 GiB would no longer promise.
static_assert(kPreferredBase < 0x80000000U, "the image base must leave locations 32 bits wide");

const IMAGE_NT_HEADERS& image_headers() {
  const auto* base = reinterpret_cast<const unsigned char*>(&__ImageBase);
  return *reinterpret_cast<const IMAGE_NT_HEADERS*>(base + __ImageBase.e_lfanew);
}

bool in_code_section(std::uintptr_t offset) {
  const IMAGE_NT_HEADERS& headers = image_headers();
  // The section table follows the optional header.
  const auto* section = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
      reinterpret_cast<const unsigned char*>(&headers.OptionalHeader) +
      headers.FileHeader.SizeOfOptionalHeader);
  for (WORD index = 0; index < headers.FileHeader.NumberOfSections; ++index, ++section) {
    if ((section->Characteristics & IMAGE_SCN_CNT_CODE) != 0 && offset >= section->VirtualAddress &&
        offset - section->VirtualAddress < section->Misc.VirtualSize) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool location_of(std::uintptr_t code_address, std::uint32_t& location) {
  const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
  if (code_address < base) {
    return false;
  }
  const std::uintptr_t offset = code_address - base;
  if (!in_code_section(offset)) {
    return false;
  }
  location = static_cast<std::uint32_t>(kPreferredBase + offset);
  return true;
}

std::uintptr_t stack_top() {
  // StackBase of the thread information block (NT_TIB), its second word,
  // which GS addresses on 64-bit Windows and FS on 32-bit Windows.
  std::uintptr_t stack_base = 0;
#if defined(__x86_64__)
  asm("movq %%gs:8, %0" : "=r"(stack_base));
#elif defined(__i386__)
  asm("movl %%fs:4, %0" : "=r"(stack_base));
#else
#error "the thread information block is known for x86 and x86-64 Windows only"
#endif
  return stack_base;
}

}  // namespace console::code
