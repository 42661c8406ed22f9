/*
 * Tests RefArray handles. Copies share the data and a counter, freeMem drops one share and the
 * last share frees the storage, and wrap borrows caller memory without a counter, so it is never
 * freed. Self-assignment and copies made on several threads must leave the counts exact.
 * SharedRef, a counted pointer to a polymorphic object, is checked the same way.
 */
#include "foundation/core/refarray.h"
#include "foundation/core/vecmath.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Wrapped and empty handles have no counter, so they read 0.
int refs(const RefArray<float>& a) { return a.counter ? a.counter->refcount.load() : 0; }

TEST(RefArray, SharingAndRelease) {
    RefArray<float> a;
    a.allocate(4);
    for (int i = 0; i < 4; ++i) a[i] = float(i);

    RefArray<float> b(a);
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(4, b.count);
    EXPECT_EQ(2, refs(a));

    // Only this handle is cleared. b keeps the four floats and becomes the sole owner.
    a.freeMem(); // the storage stays for b
    EXPECT_EQ(nullptr, a.data);
    EXPECT_EQ(nullptr, a.counter);
    EXPECT_EQ(0, a.count);
    EXPECT_EQ(1, refs(b));
    EXPECT_EQ(3.0f, b[3]);

    RefArray<float> c;
    c = b;
    // c drops its share of b's storage before taking a new block, so b's count falls to 1 and c
    // gets a counter of its own.
    c.allocate(2); // releases its share of b's storage first
    EXPECT_EQ(1, refs(b));
    EXPECT_EQ(1, refs(c));

    b.freeMem(); // last reference: storage and counter freed (leak check under ASan)
    b.freeMem(); // an empty handle only stays empty

    RefArray<int> none;
    // Zero elements still get a counter.
    none.allocate(0); // a counter and an empty allocation
    EXPECT_NE(nullptr, none.counter);
    EXPECT_EQ(0, none.count);
}

TEST(RefArray, WrappedStorageIsNeverFreed) {
    ZkUtils::Vector owned[2] = {{1, 2, 3}, {4, 5, 6}};
    RefArray<ZkUtils::Vector> w;
    // w has no counter, so copies of it borrow the same memory and no handle ever frees owned.
    w.wrap(owned, 2);
    EXPECT_EQ(nullptr, w.counter);
    RefArray<ZkUtils::Vector> copy(w);
    EXPECT_EQ(5.0f, copy[1].y);
    w.freeMem();
    EXPECT_EQ(nullptr, w.data);
    EXPECT_EQ(0, w.count);
    // Freeing w leaves copy still pointing at owned.
    EXPECT_EQ(owned, copy.data);
}

TEST(RefArray, SelfAssignmentKeepsStorage) {
    RefArray<unsigned char> a;
    a.allocate(3);
    a[2] = 7;
    const RefArray<unsigned char>& alias = a;
    // Self-assignment must not drop the only reference, which would free the storage before it is
    // shared again.
    a = alias;
    ASSERT_NE(nullptr, a.data);
    EXPECT_EQ(1, a.counter->refcount.load());
    EXPECT_EQ(7, a[2]);

    RefArray<unsigned char> b(a);
    b = a; // same storage through another handle
    EXPECT_EQ(2, a.counter->refcount.load());
    EXPECT_EQ(7, b[2]);

    unsigned char borrowed[1] = {9};
    RefArray<unsigned char> w;
    w.wrap(borrowed, 1);
    const RefArray<unsigned char>& walias = w;
    // A wrapped handle assigned to itself keeps its pointer and count.
    w = walias;
    EXPECT_EQ(borrowed, w.data);
    EXPECT_EQ(1, w.count);
}

TEST(RefArray, HandlesReleasedOnManyThreads) {
    RefArray<ZkUtils::Color> shared;
    shared.allocate(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each iteration copies shared twice and releases both copies, so the counter goes up and
        // down concurrently. A final count of 1 shows that every change balanced out.
        threads.emplace_back([&shared] {
            for (int i = 0; i < 5000; ++i) {
                RefArray<ZkUtils::Color> local(shared);
                RefArray<ZkUtils::Color> other;
                other = local;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, shared.counter->refcount.load());
}

// The virtual destructor lets a delete through a Tracked pointer run DerivedTracked's destructor,
// which frees payload. alive counts live objects.
struct Tracked {
    static int alive;
    Tracked() { ++alive; }
    virtual ~Tracked() { --alive; }
};
int Tracked::alive = 0;

struct DerivedTracked : Tracked {
    std::vector<int> payload = std::vector<int>(8);
};

TEST(SharedRef, CountingAndSelfAssignment) {
    {
        SharedRef<Tracked> a;
        a.release(); // empty: only clears
        a.set(new DerivedTracked); // deleted through the virtual destructor
        EXPECT_EQ(1, *a.count);

        SharedRef<Tracked> b(a);
        EXPECT_EQ(2, *a.count);
        const SharedRef<Tracked>& alias = a;
        a = alias;
        b = a;
        EXPECT_EQ(2, *a.count);
        EXPECT_EQ(1, Tracked::alive);

        // Setting the object it already holds keeps the count. Releasing first could delete the
        // object while it is still held.
        a.set(a.get()); // the object it already holds: nothing changes
        EXPECT_EQ(2, *a.count);

        // a's share of the old object is dropped, so b is left as its only holder.
        a.set(new Tracked); // the old object stays with b
        EXPECT_EQ(2, Tracked::alive);
        EXPECT_EQ(1, *b.count);
        b.release();
        EXPECT_EQ(nullptr, b.object);
        EXPECT_EQ(nullptr, b.count);
        EXPECT_EQ(1, Tracked::alive);
    }
    // Leaving the scope releases a and deletes the second object.
    EXPECT_EQ(0, Tracked::alive);

    Tracked borrowed;
    SharedRef<Tracked> uncounted;
    // With no count, release only clears the pointer, and the borrowed object stays alive.
    uncounted.object = &borrowed; // no count: release only clears the pointer
    uncounted.release();
    EXPECT_EQ(nullptr, uncounted.object);
    EXPECT_EQ(1, Tracked::alive);
}

} // namespace
