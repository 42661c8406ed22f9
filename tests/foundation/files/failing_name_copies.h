// The test executable's strdup, failing on request: a folder listing copies
// its names with it, an allocation of the C library that the failing
// operator new (tests/failing_allocations.h) never reaches. While
// armed, the calls of every thread are counted and the chosen one returns
// null with errno ENOMEM, as strdup does when memory runs out; every other
// call copies as the C library's does.
#pragma once

namespace failing_name_copies {

// Calls are counted from 0 as of this call; call `fail` fails.
void arm(long fail);
// Counting stops; nothing fails any more.
void disarm();
// Calls failed since arm.
long failed();

} // namespace failing_name_copies
