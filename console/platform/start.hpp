// The program's entry, as the platform's start sees it.
//
// A program has one start, chosen by how it is built: without a C library
// (start_linux.cpp, start_windows.cpp), the start is the process's first
// instruction; under one (start_hosted.cpp, for the sanitizer build), it is
// main(). Either calls this once the process is ready for the program.
#pragma once

namespace console::start {

// Defined by the program (search/main.cpp). It ends the process itself.
[[noreturn]] void program();

}  // namespace console::start
