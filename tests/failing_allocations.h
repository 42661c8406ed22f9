// Allocations through operator new that fail on request, for the tests of
// what memory running out leaves behind.
//
// The test executable's operator new (plain, array and their nothrow forms)
// counts the allocations of every thread while armed and fails the chosen
// ones: the throwing forms throw std::bad_alloc, the nothrow forms return
// null. Every other allocation, and every one while disarmed, is passed on to
// the operator new the executable would have used (the C++ library's, or a
// sanitizer's, which then still checks each new against its delete). Memory
// taken with malloc is never failed.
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
