// The machine and its session: temporary folder, system version, console
// size, computer name and memory figures.
//
// None of these throws or logs; failures are results.
#pragma once

#include <cstdint>

// The temporary folder ($TMPDIR, or /tmp when that is unset or empty) with its
// trailing separators removed (at least one character stays), in buf. Returns
// its length; 0 with an empty text when it does not fit in size - 1
// characters (a cut folder would name another one).
int tempDir(char* buf, int size);

// "<system>, version <release>, <build>" from uname, or "Generic Linux" when
// that fails; made on the first call (safe from any thread) and kept.
const char* osVersionText();

// The standard output terminal's columns and rows; false when it is not a
// terminal or does not tell.
bool consoleSize(int* width, int* height);
// The terminal's columns; 0 when unknown.
int consoleWidth();

// The host name in lower case in buf; *size holds the buffer's bytes on entry
// and the bytes written (terminator included) on return. 0 on success; -1,
// with *size 0, when the name cannot be read or does not fit.
int computerName(char* buf, int* size);

// bytes >> 20 rounded up to a multiple of `multiple` (8191 MB and 8192 MB give
// 8192 for 16, 8193 MB gives 8208).
int64_t memoryFigureMB(uint64_t bytes, int multiple);
// Physical memory in MB, a multiple of 16; 0 when unknown.
int64_t totalMemoryMB();
// The smaller of the available physical memory and the free virtual address
// space in MB, a multiple of 16; 0 when unknown.
int64_t availableMemoryMB();
// The virtual address space this process may use (its address-space limit,
// or the user address space of the system) in MB, a multiple of 4.
int64_t totalVirtualMemoryMB();
