/*
 * Tests the error chain: makeError and addError build a chain of records, and the chain prints
 * newest first, each as "[source] message", joined by " | ". errorCode reads the code at a depth
 * counted from the newest record. ErrorChain handles share records by reference count, so copies,
 * releases and threads must leave every count balanced. The last two tests cover exceptionText and
 * saysOutOfMemory, which turn exceptions and reason strings into out-of-memory checks.
 */
#include "foundation/core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Converts the printed form to std::string so that EXPECT_EQ compares text, not pointers.
std::string text(const ErrorChain& chain) { return errorChainToString(chain).cStr(); }

TEST(ErrorChain, PrintedForms) {
    ErrorChain none;
    EXPECT_FALSE(none);
    EXPECT_EQ("No error", text(none));
    // errorCode counts from the newest record at depth 0, and an empty chain gives 0.
    EXPECT_EQ(0, errorCode(none, 0));

    ErrorChain chain;
    makeError(chain, "loadLib", 126, "cannot load %s", "a.dll");
    EXPECT_TRUE(chain);
    EXPECT_EQ("[loadLib] cannot load a.dll", text(chain));

    addError(chain, nullptr, -1, "export failed"); // no source: the message alone
    // The newer record prints first. With a null source it prints no brackets.
    EXPECT_EQ("export failed | [loadLib] cannot load a.dll", text(chain));

    ErrorChain outer;
    // This overload moves the inner chain under the new record, which empties chain.
    addError(outer, chain, "ZkUtils::subdivideMeshToFile", -2, "step %d", 3);
    EXPECT_FALSE(chain); // moved into outer
    EXPECT_EQ("[ZkUtils::subdivideMeshToFile] step 3 | export failed | [loadLib] cannot load a.dll",
              text(outer));
    EXPECT_EQ(-2, errorCode(outer, 0));
    EXPECT_EQ(-1, errorCode(outer, 1));
    EXPECT_EQ(126, errorCode(outer, 2));
    // Depth 3 is past the three records, so the code is 0.
    EXPECT_EQ(0, errorCode(outer, 3));

    ErrorChain blank;
    makeError(blank, "src", 0, nullptr); // null format: empty message
    addError(blank, nullptr, 0, nullptr);
    addError(blank, nullptr, 0, "top");
    // Records with a null format still print, with empty text, so the separators appear next to
    // each other.
    EXPECT_EQ("top |  | [src] ", text(blank));

    ErrorChain fromEmpty, emptyInner;
    addError(fromEmpty, emptyInner, "only", 1, "one");
    // An empty inner chain adds nothing, so only the new record prints.
    EXPECT_EQ("[only] one", text(fromEmpty));
}

TEST(ErrorChain, SystemErrorCarriesTheSystemsText) {
    ErrorChain cause;
    makeSystemError(cause, ENOSPC);
    EXPECT_EQ(errorCode(cause, 0), ENOSPC);
    // A system error has no source, so it prints as bare text after the last separator.
    EXPECT_EQ(cause.newest()->source, nullptr);
    ErrorChain chain;
    addError(chain, cause, "save", ENOSPC, "Could not write \"%s\"", "x");
    EXPECT_STREQ(errorChainToString(chain).cStr(), "[save] Could not write \"x\" | No space left on device");
    EXPECT_EQ(errorCode(chain, 1), ENOSPC);
}

TEST(ErrorChain, MessageCapAndBoundedText) {
    const std::string longMessage(600, 'm');
    ErrorChain chain;
    makeError(chain, nullptr, 0, "%s", longMessage.c_str());
    // The 600-character message is cut to 511 characters.
    EXPECT_EQ(std::string(511, 'm'), text(chain));

    addError(chain, "outer", 0, "x");
    char buf[10];
    // The text is cut to the buffer size minus one, plus a terminator. "[outer] x" is 9 characters
    // and fits in 10 bytes, 6 bytes keep "[oute", and the empty chain's "No error" becomes "No
    // er".
    errorChainToText(chain, buf, sizeof buf);
    EXPECT_STREQ("[outer] x", buf);
    char small[6];
    errorChainToText(chain, small, sizeof small);
    EXPECT_STREQ("[oute", small);
    errorChainToText(ErrorChain(), small, sizeof small);
    EXPECT_STREQ("No er", small);

    char big[600];
    errorChainToText(chain, big, sizeof big);
    // The 523 characters (12 plus 511) fit in 600 bytes, so nothing is cut.
    EXPECT_EQ("[outer] x | " + std::string(511, 'm'), big);
}

TEST(ErrorChain, SharedRecordsLiveUntilTheLastHandle) {
    ErrorChain cause;
    makeError(cause, "root", 5, "disk full");
    // a and b share cause's record. Each addError then puts its own newer record on top of that
    // shared root.
    ErrorChain a(cause), b(cause);
    addError(a, "writer", 0, "A");
    addError(b, "reader", 0, "B");
    cause.release();
    a.release();
    // With cause and a released, b still owns the root record, so it stays readable.
    EXPECT_EQ("[reader] B | [root] disk full", text(b));
    ErrorChain c;
    c = b;
    const ErrorChain& alias = c;
    // Self-assignment must keep the records and must not drop the last reference.
    c = alias; // self-assignment
    b = ErrorChain();
    EXPECT_EQ("[reader] B | [root] disk full", text(c));
}

TEST(ErrorChain, ChainsReleasedOnManyThreads) {
    ErrorChain base;
    makeError(base, "root", 1, "cause");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // base is captured by value, so each thread holds its own handle. Copying and releasing
        // local changes the root's count from four threads at once.
        threads.emplace_back([base] {
            for (int i = 0; i < 2000; ++i) {
                ErrorChain local(base);
                addError(local, "worker", i, "step");
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // When all threads have finished, only base refers to the root, so a count of 1 shows that no
    // increment or decrement was lost.
    EXPECT_EQ(1, base.newest()->refcount.load());
}

TEST(ErrorChain, LongChainReleasesWithoutDeepRecursion) {
    ErrorChain chain;
    // The records have a null source and a null message. The test name requires release to free
    // this 200000-deep chain without recursing once per record.
    for (int i = 0; i < 200000; ++i) addError(chain, nullptr, i, nullptr);
    EXPECT_EQ(199999, errorCode(chain, 0));
    chain.release();
    EXPECT_FALSE(chain);
}

TEST(ExceptionMsg, FormatsAndCutsItsMessage) {
    try {
        throw ZkUtils::ExceptionMsg("[%s] Could not allocate memory", "_SequenceBlock");
    } catch (const ZkUtils::ExceptionMsg& e) {
        EXPECT_STREQ("[_SequenceBlock] Could not allocate memory", e.getMessage());
    }
    const std::string longText(2000, 'e');
    const ZkUtils::ExceptionMsg cut("%s", longText.c_str());
    const ZkUtils::ExceptionMsg copy(cut);
    // A copy keeps the message, which was cut from 2000 to 1023 characters.
    EXPECT_EQ(std::string(1023, 'e'), copy.getMessage());
}

} // namespace

// The text a program gives for an exception: memory running out reads alike
// whether the standard library or a pool of ours says so.
TEST(ExceptionMsg, ExceptionTextSaysOutOfMemoryForEveryFailedAllocation) {
    const struct {
        std::exception_ptr e;
        const char* text;
    } cases[] = {
        {std::make_exception_ptr(std::bad_alloc()), "out of memory"},
        {std::make_exception_ptr(ZkUtils::ExceptionMsg("[CharString] Could not allocate memory")), "out of memory"},
        {std::make_exception_ptr(ZkUtils::ExceptionMsg("bad %d", 7)), "bad 7"},
        {std::make_exception_ptr(std::runtime_error("broken")), "broken"},
        {std::make_exception_ptr(42), "unknown exception"},
    };
    // std::bad_alloc and an ExceptionMsg reporting a failed allocation both read "out of memory".
    // Other messages pass through unchanged, and a thrown non-exception value reads "unknown
    // exception".
    for (const auto& c : cases) EXPECT_EQ(ZkUtils::exceptionText(c.e), c.text);
}

// A reason says that memory ran out when its cause, which comes last, does:
// the system's word for ENOMEM as the root of a chain, or a message that
// ends in it; not a reason that merely mentions memory.
TEST(ErrorChain, SaysOutOfMemoryWhenItsCauseIs) {
    ErrorChain system;
    makeSystemError(system, ENOMEM);
    addError(system, "Reader::read", -1, "the channel count cannot be read");
    // This chain's oldest record is the system's ENOMEM text, so the printed reason ends in it.
    const std::string chained = errorChainToString(system).cStr();
    const struct {
        const char* reason;
        bool outOfMemory;
    } cases[] = {
        {chained.c_str(), true},
        {"[MeshVoxel::readFromStream] out of memory", true},
        {"Cannot read \"/a\" at frame 0: out of memory", true},
        {"out of memory", true},
        {"out of memory | [Reader] channel 3: data does not inflate to its size", false},
        {"the object \"out of memory\" has no points", false},
        {"", false},
        {nullptr, false},
    };
    // On failure the reason is printed, or "(null)" for a null pointer.
    for (const auto& c : cases)
        EXPECT_EQ(ZkUtils::saysOutOfMemory(c.reason), c.outOfMemory) << (c.reason ? c.reason : "(null)");
}
