// Diagnostics: the heap check, allocations with 4 spare bytes, and numbered
// debug log files.
//
// Debug logs live in a folder of this user's own, never in the shared
// temporary folder where another user could plant a link under the fixed
// name: $XDG_RUNTIME_DIR when it is a folder (not a link) owned by this user
// and closed to others, else "<tempDir>/zelk-dbg-<uid>", made with mode 0700
// and used only when it passes the same test. Log n is the file
// "zelk_dbg_log_<n>" in it. A log that cannot be made or opened is skipped
// without a message.
#pragma once

#include "foundation/printf_format.h"

#include <cstddef>

namespace ZkUtils {

// Heap walk status: the walk reached the end of an intact heap.
constexpr int kHeapEnd = -5;

// Checks the runtime heap for blocks written after they were freed and
// returns the walk's final status. The C library here offers no heap walk;
// the AddressSanitizer builds catch such writes as they happen. So it walks
// nothing and reports kHeapEnd.
int checkHeap();

}  // namespace ZkUtils

// n + 4 bytes (count x size + 4) from the C heap, the 4 extra bytes
// uninitialised; null when the size overflows or memory is short. freeMemory
// releases either (null is ignored).
void* allocateExtra(size_t n);
void* allocateArrayExtra(size_t count, size_t size);
void freeMemory(void* block);

// The file name of debug log n in buf; false (with an empty text) when there
// is no usable log folder or the name does not fit.
bool debugLogPath(int n, char* buf, int size);
// Creates or empties debug log n (mode 0600; a link in its place is not
// followed).
void createDebugLog(int n);
// Appends the printf-style text (at most 1023 characters, the rest cut) to an
// existing debug log n; nothing happens when it does not exist.
void appendDebugLog(int n, const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);
