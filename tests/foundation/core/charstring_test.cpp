/*
 * Tests CharString, a text handle whose copies share one reference-counted buffer until one of
 * them is written, along with the bounded copy and append helpers. The cases cover null versus
 * empty texts, copy-on-write through append, makeUnique and assignment, sharing by concat, reserve
 * shrinking and growing, arguments that point into the handle's own text, and handles shared
 * between threads. A last case runs in a death-test child process with the address space capped.
 * Its exit code reports whether every failing operation threw and left each handle's text
 * unchanged.
 */
#include "foundation/core/charstring.h"
#include "foundation/core/error.h"
#include "tests/sanitized.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// Reads the shared buffer's count, or 0 for a handle with no buffer, so tests can see when copies
// share a buffer or split apart.
int refs(const CharString& s) { return s.buffer() ? s.buffer()->refcount.load() : 0; }

TEST(CharString, NullAndEmptyTextsDiffer) {
    const CharString none(static_cast<const char*>(nullptr));
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(nullptr, none.cStr());
    EXPECT_EQ(0, none.length());

    const CharString blank("");
    ASSERT_NE(nullptr, blank.cStr());
    EXPECT_STREQ("", blank.cStr());

    CharString s("abc");
    s.set("xyz", 0); // a count of 0 empties the handle
    EXPECT_EQ(nullptr, s.cStr());
    s = "abc";
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.isEmpty());

    CharString t;
    t.append(static_cast<const char*>(nullptr));
    EXPECT_TRUE(t.isEmpty());
    t.append("ab");
    t.append("cdef", 2);
    EXPECT_STREQ("abcd", t.cStr());
    t.set("hello", 3);
    EXPECT_STREQ("hel", t.cStr());
    t.set("hi", 10); // the text ends first
    EXPECT_STREQ("hi", t.cStr());
}

TEST(CharString, CopiesShareUntilWritten) {
    CharString a("path/to/object");
    CharString b(a);
    EXPECT_EQ(a.cStr(), b.cStr());
    // Copy construction shares the buffer: both handles give the same pointer, and the count goes
    // from 1 to 2.
    EXPECT_EQ(2, refs(a));

    b.append("/child"); // b gets its own buffer; a keeps the old text
    EXPECT_STREQ("path/to/object", a.cStr());
    EXPECT_STREQ("path/to/object/child", b.cStr());
    // Once b has its own buffer, the old buffer's count drops back from 2 to 1.
    EXPECT_EQ(1, refs(a));
    EXPECT_EQ(1, refs(b));

    CharString c = a;
    // On a shared handle, makeUnique gives c a private copy, so writing through cStr() below is
    // not seen by a.
    c.makeUnique();
    EXPECT_NE(a.cStr(), c.cStr());
    c.cStr()[4] = '\0'; // written in place, as a path is split
    EXPECT_STREQ("path", c.cStr());
    EXPECT_STREQ("path/to/object", a.cStr());
    EXPECT_EQ(1, refs(a));

    const char* own = c.cStr();
    c.makeUnique(); // unshared: left as it is
    EXPECT_EQ(own, c.cStr());

    CharString d = a;
    d = a; // same buffer: nothing
    EXPECT_EQ(2, refs(a));
    const CharString& alias = d;
    d = alias; // self-assignment
    EXPECT_EQ(2, refs(a));
    d = "other"; // d's shared buffer is not overwritten
    EXPECT_STREQ("path/to/object", a.cStr());
    EXPECT_EQ(1, refs(a));
}

TEST(CharString, Concat) {
    const CharString abc("abc"), empty, def("def");
    EXPECT_STREQ("abc", CharString::concat(empty, abc).cStr());
    const CharString same = CharString::concat(abc, empty);
    EXPECT_EQ(abc.cStr(), same.cStr()); // shares the first text's buffer
    const CharString joined = CharString::concat(abc, def);
    EXPECT_STREQ("abcdef", joined.cStr());
    EXPECT_STREQ("abcabc", CharString::concat(abc, abc).cStr());
    EXPECT_STREQ("abc", abc.cStr());
    // Two empty handles concatenate to a handle with no buffer, which gives null rather than "".
    EXPECT_EQ(nullptr, CharString::concat(empty, empty).cStr());
}

TEST(CharString, ReserveSizesTheBufferAndKeepsItTerminated) {
    CharString s("hello world");
    CharString shared(s);
    s.reserve(5, true); // shared: a private copy of the first five characters
    EXPECT_STREQ("hello", s.cStr());
    EXPECT_STREQ("hello world", shared.cStr());

    CharString t("hello world");
    t.reserve(4, false); // unshared: shrunk in place, still a valid text
    EXPECT_STREQ("hell", t.cStr());

    CharString u;
    // Reserving on an empty handle creates a buffer holding "", so cStr() is no longer null.
    u.reserve(16, false);
    ASSERT_NE(nullptr, u.cStr());
    EXPECT_STREQ("", u.cStr());
}

TEST(CharString, OwnTextAsArgument) {
    CharString s("abcdef");
    const char* own = s.cStr();
    s = own; // its own text pointer: nothing happens
    EXPECT_EQ(own, s.cStr());
    // The source starts 2 characters into the handle's own buffer; the expected "cdef" shows the
    // text survives the buffer being replaced.
    s = s.cStr() + 2;
    EXPECT_STREQ("cdef", s.cStr());
    // Appending its own text doubles it, so the source must stay readable while the buffer grows.
    s.append(s.cStr());
    EXPECT_STREQ("cdefcdef", s.cStr());
    // In "cdefcdef", index 6 is 'e', and a count of 1 appends just that character.
    s.append(s.cStr() + 6, 1);
    EXPECT_STREQ("cdefcdefe", s.cStr());
    // The source s.cStr()+1 is "defcdefe"; a count of 3 keeps "def".
    s.set(s.cStr() + 1, 3);
    EXPECT_STREQ("def", s.cStr());
}

TEST(CharString, BoundedCopyAndAppend) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    // With a limit of 4, "abc" and a terminator are written and 4 is returned; a limit of 1 writes
    // only the terminator; a limit of 0 writes nothing.
    EXPECT_EQ(4, copyBounded(buf, "abcdef", 4));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(1, copyBounded(buf, "abcdef", 1));
    EXPECT_STREQ("", buf);
    buf[0] = 'q';
    EXPECT_EQ(0, copyBounded(buf, "abcdef", 0));
    EXPECT_EQ('q', buf[0]);

    char dst[8] = "ab";
    memset(dst + 3, 'x', 5);
    // "ab" has length 2, so a limit of 5 leaves room for "cd" and a terminator at index 4; 3 is
    // returned and index 5 keeps its 'x'.
    EXPECT_EQ(3, appendBounded(dst, "cdef", 5)); // characters appended plus one
    EXPECT_STREQ("abcd", dst);
    EXPECT_EQ('x', dst[5]);
    EXPECT_EQ(1, appendBounded(dst, "zz", 5)); // full: only the terminator
    EXPECT_STREQ("abcd", dst);
    char noNul[4] = {'a', 'b', 'c', 'd'};
    // No terminator lies within the 4 bytes, so nothing is appended and 0 is returned.
    EXPECT_EQ(0, appendBounded(noNul, "z", 4));
    EXPECT_EQ('d', noNul[3]);
}

TEST(CharString, HandlesSharedAcrossThreads) {
    const CharString origin("shared text");
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Four threads copy, assign and sometimes append to handles of one origin 2000 times each,
    // driving the shared count from several threads at once.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CharString local(origin);
                CharString other;
                other = local;
                if (i % 3 == 0) other.append("!");
                if (strncmp(other.cStr(), "shared text", 11) != 0) ++mismatches;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, mismatches.load());
    // Every copy made in the threads has released its reference, leaving only the origin's own.
    EXPECT_EQ(1, refs(origin));
}

// With the address space capped, large buffers cannot be had: every
// operation must throw and leave the handle's text as it was.
TEST(CharStringDeathTest, FailedAllocationKeepsTheText) {
#ifdef ZK_SANITIZED
    GTEST_SKIP() << "sanitizer allocators do not return null";
#else
    // The threadsafe style re-executes the test binary for the child instead of forking a process
    // that has already started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string big(3 << 20, 'a');
            CharString unshared("keep me");
            CharString shared("shared text");
            CharString sharer(shared);
            CharString empty;

            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            limit.rlim_cur = 0;
            // Room for what the process already has, not for 1 GiB more.
            FILE* f = fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (!f || fscanf(f, "%lu", &pages) != 1) _exit(3);
            fclose(f);
            limit.rlim_cur = rlim_t(pages) * 4096 + (64u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);

            int failures = 0;
            auto expectThrow = [&](auto op) {
                try {
                    op();
                } catch (const ZkUtils::ExceptionMsg& e) {
                    // Only failures whose message names allocation are counted, so an exception
                    // for any other reason leaves the total short of 4.
                    if (strstr(e.getMessage(), "Could not allocate memory")) ++failures;
                }
            };
            expectThrow([&] { unshared.reserve(1 << 30, true); });
            expectThrow([&] { shared.reserve(1 << 30, true); });
            expectThrow([&] { empty.reserve(1 << 30, false); });
            for (int i = 0; i < 400; ++i) { // grows the unshared text until it fails
                // Each append adds 3 MiB; 400 of them would need 1200 MiB, far above the 64 MiB of
                // headroom, so one of them is bound to fail.
                try {
                    unshared.append(big.c_str());
                } catch (const ZkUtils::ExceptionMsg&) {
                    // This is the fourth expected failure, after the three 1 GiB reserves; the
                    // break stops the growing there.
                    ++failures;
                    break;
                }
            }
            const bool kept = failures == 4 && strncmp(unshared.cStr(), "keep me", 7) == 0 &&
                              strcmp(shared.cStr(), "shared text") == 0 &&
                              shared.cStr() == sharer.cStr() && empty.isEmpty();
            _exit(kept ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
#endif
}

} // namespace
