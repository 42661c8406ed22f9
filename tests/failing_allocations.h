// Allocations through operator new that fail on request, for the tests of
// what memory running out leaves behind.
//
// The test executable's operator new (plain, array and their nothrow forms)
// and the library's large blocks (allocateLarge, foundation/os/large_blocks.h)
// count the allocations of every thread while armed and fail the chosen
// ones: the throwing forms of new throw std::bad_alloc, its nothrow forms and
// allocateLarge return null. Every other allocation, and every one while
// disarmed, is passed on to the operator new the executable would have used
// (the C++ library's, or a sanitizer's, which then still checks each new
// against its delete) or to the real allocateLarge. Other memory taken with
// malloc is never failed.
//
// Link it with zk_fail_allocations (tests/CMakeLists.txt): the linker hands
// every call of allocateLarge to the wrapper here (--wrap), the sanitizers'
// malloc untouched.
#pragma once

namespace failing_allocations {

// Allocations are counted from 0 as of this call; allocation `first` and,
// when `all` is set, every one after it fail until disarm. With
// `laterElsewhere`, so does every one after it made on another thread than
// the one that armed (memory that runs out for the workers alone).
void arm(long first, bool all, bool laterElsewhere = false);
// Counting stops; nothing fails any more.
void disarm();
// Allocations counted since arm.
long counted();
// Allocations failed since arm.
long failed();

// Armed while it lives.
class Armed {
public:
    Armed(long first, bool all, bool laterElsewhere = false) { arm(first, all, laterElsewhere); }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

} // namespace failing_allocations
