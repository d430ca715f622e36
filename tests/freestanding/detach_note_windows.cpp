// A DLL that writes a line on standard error when the system notifies it
// that the process ends: its TLS callback and its entry point, as a DLL's
// code runs when ExitProcess ends the process. A program that imports it
// shows by those lines whether its end ran the loaded DLLs' code
// (fail_fast_probe_windows.cpp). Built without a C runtime, whose own entry
// and TLS support would stand between the system and these.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

// The TLS directory, laid out as IMAGE_TLS_DIRECTORY but with pointers, so
// that it is constant data that the loader relocates, with no code to
// initialise it. It names a template of one word, so that the system sets
// up the DLL's TLS and runs its callbacks.
struct TlsDirectory {
  const void* template_start;
  const void* template_end;
  ULONG* index;
  const PIMAGE_TLS_CALLBACK* callbacks;
  DWORD zero_fill_size;
  DWORD characteristics;
};
static_assert(sizeof(TlsDirectory) == sizeof(IMAGE_TLS_DIRECTORY));

namespace {

void note(const char* line, DWORD size) {
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, size, &written, nullptr);
}

template <DWORD size>
void note(const char (&line)[size]) {
  note(line, size - 1);
}

void NTAPI tls_callback(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_PROCESS_DETACH) {
    note("detach_note: TLS callback\r\n");
  }
}

constinit ULONG tls_index = 0;
constinit const ULONG tls_template[1] = {};
constinit const PIMAGE_TLS_CALLBACK tls_callbacks[] = {tls_callback, nullptr};

}  // namespace

extern "C" {

// The linker points the image's TLS directory at the symbol of this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern const TlsDirectory _tls_used;
constinit const TlsDirectory _tls_used = {
    &tls_template[0], &tls_template[1], &tls_index, &tls_callbacks[0], 0, 0};

// What the program calls, so that it imports the DLL.
__declspec(dllexport) void detach_note_loaded();
void detach_note_loaded() {}

// The DLL's entry point.
BOOL WINAPI detach_note_entry(HINSTANCE module, DWORD reason, LPVOID reserved);
BOOL WINAPI detach_note_entry(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_DETACH) {
    note("detach_note: DLL_PROCESS_DETACH\r\n");
  }
  return TRUE;
}

}  // extern "C"
