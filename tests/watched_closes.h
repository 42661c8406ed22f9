// The closes of descriptors that the test executable and its static
// libraries make, watched for the two that are faults: a second close of a
// descriptor (it fails with EBADF, or, when the number was opened again
// meanwhile, closes another owner's file: in a program with threads, a file
// another thread is using), and a close of a descriptor the test holds.
//
// Link it with zk_watch_closes (tests/CMakeLists.txt): the linker hands every
// call of close made in the executable's own code and in the library's
// static archives to the wrapper here (--wrap); what the C library closes
// itself (fclose, closedir) is not seen. Every close is passed on to the
// real one; the wrapper only records, in memory of its own (it allocates
// nothing, so memory running out on purpose does not reach it), from every
// thread.
#pragma once

#include <string>

namespace watched_closes {

// Forgets what was seen so far: counting starts again.
void reset();
// The closes seen since reset, whatever their result.
long seen();
// The wrong closes seen since reset, one after another ("close(7) failed
// with EBADF: it was closed before"); empty when there was none.
std::string wrong();

// A descriptor the test holds (opened on /dev/null): while it lives, a close
// of its number by anyone else is wrong; it closes it itself when it ends.
class Held {
public:
    Held();
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    int fd() const { return fd_; }

private:
    int fd_;
};

// Marks a descriptor the test has been handed (by a release) as held by the
// test until forgetHeld, or closeHeld closes it. A wrong close of it unmarks
// it.
void markHeld(int fd);
void forgetHeld(int fd);
// Closes a descriptor marked held, as its holder: 0, or close's error code;
// EBADF without a close when it is not marked (someone else closed it, and
// its number may be another file's by now).
int closeHeld(int fd);

} // namespace watched_closes
