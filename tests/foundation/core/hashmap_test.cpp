#include "foundation/core/hashmap.h"

#include "foundation/core/charstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(Lookup3, PublishedVectors)
{
    const char* text = "Four score and seven years ago";
    struct Case {
        const char* key;
        size_t length;
        uint32_t initval;
        uint32_t expected;
    };
    const Case cases[] = {
        {"", 0, 0, 0xdeadbeefu},
        {"", 0, 0xdeadbeefu, 0xbd5b7ddeu},
        {text, 30, 0, 0x17770551u},
        {text, 30, 1, 0xcd628161u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hashlittle(c.key, c.length, c.initval), c.expected) << c.key << " " << c.initval;
}

TEST(Lookup3, ResultIgnoresAlignmentAndFixedFormsMatchGeneral)
{
    // The same bytes at every offset hash alike, for every length up to 40.
    alignas(16) unsigned char buf[64];
    for (int i = 0; i < 64; ++i)
        buf[i] = static_cast<unsigned char>(i * 37 + 11);
    for (size_t len = 0; len <= 40; ++len) {
        uint32_t ref = hashlittle(buf, len);
        for (int offset = 1; offset < 4; ++offset) {
            unsigned char moved[64];
            std::memcpy(moved + offset, buf, len);
            ASSERT_EQ(hashlittle(moved + offset, len), ref) << len << " " << offset;
        }
    }
    EXPECT_EQ(hashKey32(buf), hashlittle(buf, 4, 0));
    EXPECT_EQ(hashKey64(buf), hashlittle(buf, 8, 0));
    EXPECT_EQ(hashKey128(buf), hashlittle(buf, 16, 0));
    EXPECT_EQ(hashKey64(buf + 1), hashlittle(buf + 1, 8, 0));
    int ptrTarget = 0;
    int* ptr = &ptrTarget;
    EXPECT_EQ(HashKeyTraits<int*>::hash(ptr), hashKey64(&ptr));   // pointer keys: the 8-byte hash
}

// Drives a map through inserts and erases and checks the bucket count after each step.
TEST(HashMap, GrowsAndShrinksAtTheLoadLimits)
{
    struct Step {
        enum Op { InsertUpTo, EraseDownTo } op;
        int size;            // size after the step
        int bucketsAfter;
    };
    const Step steps[] = {
        {Step::InsertUpTo, 10, 13},   // 10 entries: load 76, but checked before the insert
        {Step::InsertUpTo, 11, 29},   // finds size 10 (load 76): 29 buckets first
        {Step::InsertUpTo, 23, 29},   // finds 22 (load 75): stays
        {Step::InsertUpTo, 24, 59},   // finds 23 (load 79)
        {Step::EraseDownTo, 12, 59},  // 12 of 59: load 20
        {Step::EraseDownTo, 11, 29},  // load 18: shrinks right after the erase
        {Step::EraseDownTo, 6, 29},   // load 20
        {Step::EraseDownTo, 5, 13},   // load 17
        {Step::EraseDownTo, 0, 13},   // never below 13
    };
    HashMap<int, int> map;
    EXPECT_EQ(map.bucketCount(), 13);
    int next = 0;
    for (const Step& s : steps) {
        if (s.op == Step::InsertUpTo) {
            while (map.size < s.size) {
                map.insert(next, next * 2);
                ++next;
            }
        } else {
            for (int k = 0; map.size > s.size; ++k)
                map.erase(k);
        }
        EXPECT_EQ(map.size, s.size);
        EXPECT_EQ(map.bucketCount(), s.bucketsAfter) << "at size " << s.size;
    }
    EXPECT_FALSE(map.erase(12345));
}

TEST(HashMap, LoadCheckRunsBeforeEveryInsertButNotForPresentKeys)
{
    HashMap<int, int> map;
    for (int i = 0; i < 10; ++i)
        map[i] = i;
    EXPECT_EQ(map.bucketCount(), 13);
    map[3] = 33;   // present: no load check
    EXPECT_EQ(map.bucketCount(), 13);
    EXPECT_EQ(map.insert(4, 99)->value, 4);   // present, value kept, but the check runs
    EXPECT_EQ(map.bucketCount(), 29);

    // A copy keeps 29 buckets at 5 entries until its next insert.
    HashMap<int, int> small;
    for (int i = 0; i < 5; ++i)
        small.insert(i, i);
    small.rehash(29);
    HashMap<int, int> copy(small);
    EXPECT_EQ(copy.bucketCount(), 29);
    copy.insert(0, 0);   // already there
    EXPECT_EQ(copy.bucketCount(), 13);
    EXPECT_EQ(copy.size, 5);
}

TEST(HashMap, FindIterateAndRecycleNodes)
{
    HashMap<int, int> map;
    auto missing = map.find(7);
    EXPECT_EQ(missing.node, nullptr);
    EXPECT_EQ(missing.bucket, map.bucketCount());
    EXPECT_TRUE(map.begin().isEnd());

    // Three keys whose hashes share a bucket of 13.
    std::vector<int> sameBucket{0};
    const int zero = 0;
    for (int k = 1; sameBucket.size() < 3; ++k)
        if (hashKey32(&k) % 13 == hashKey32(&zero) % 13)
            sameBucket.push_back(k);
    for (int k : sameBucket)
        map.insert(k, k + 100);
    // Newest first within a bucket.
    auto it = map.begin();
    for (int i = 2; i >= 0; --i, ++it) {
        ASSERT_FALSE(it.isEnd());
        EXPECT_EQ(it->key, sameBucket[i]);
    }
    EXPECT_TRUE(it.isEnd());

    for (int k = 1000; k < 1008; ++k)
        map.insert(k, k);
    int visited = 0;
    for (auto i = map.begin(); i != map.end(); ++i) {
        EXPECT_EQ(map.find(i->key).node, i.node);
        ++visited;
    }
    EXPECT_EQ(visited, 11);

    // clear: every node to the free list, the most recently freed reused first.
    const int made = map.nodesMade;
    map.clear();
    EXPECT_EQ(map.size, 0);
    EXPECT_EQ(map.bucketCount(), 13);
    EXPECT_EQ(map.freeNodes, 11);
    auto* top = map.freeList;
    EXPECT_EQ(map.insert(5, 5).node, top);
    for (int k = 0; k < 10; ++k)
        map.insert(k + 10, k);
    EXPECT_EQ(map.nodesMade, made);   // the pool did not grow
    EXPECT_EQ(map.freeNodes, 0);
}

TEST(HashMap, CStringKeysAreCopiedAndFreed)
{
    HashMap<const char*, int> map;
    char name[] = "mesh_a.zkmesh";
    map.insert(name, 1);
    auto it = map.find("mesh_a.zkmesh");   // equal text, other address
    ASSERT_FALSE(it.isEnd());
    EXPECT_NE(it->key, name);              // the map holds its own copy
    name[0] = 'X';
    EXPECT_FALSE(map.find("mesh_a.zkmesh").isEnd());
    EXPECT_TRUE(map.find(name).isEnd());

    map.insert(nullptr, 7);   // a null key is a key of its own
    EXPECT_EQ(map.find(nullptr)->value, 7);
    EXPECT_TRUE(map.find("").isEnd());

    // Erase frees the copy; a reused node gets a fresh one (LeakSanitizer
    // reports any key that was dropped without being freed).
    EXPECT_TRUE(map.erase("mesh_a.zkmesh"));
    EXPECT_TRUE(map.find("mesh_a.zkmesh").isEnd());
    map.insert("other", 2);
    map["third"] = 3;
    HashMap<const char*, int> copy(map);
    map.clear();
    EXPECT_EQ(copy.find("other")->value, 2);
    EXPECT_EQ(copy.find("third")->value, 3);
    EXPECT_EQ(copy.size, 3);

    // Borrowed keys keep the caller's pointer.
    HashMap<const char*, int, HashCStringRefTraits> borrowed;
    static const char kName[] = "plugin";
    borrowed.insert(kName, 1);
    EXPECT_EQ(borrowed.find("plugin")->key, kName);
}

TEST(HashMap, ValuesAreReleasedOnEraseAndClear)
{
    HashMap<int, CharString> map;
    CharString text("shared");
    map.insert(1, text);
    map[2] = text;
    EXPECT_EQ(text.buffer()->refcount.load(), 3);
    map.erase(1);
    EXPECT_EQ(text.buffer()->refcount.load(), 2);
    map.clear();
    EXPECT_EQ(text.buffer()->refcount.load(), 1);
    EXPECT_TRUE(map[3].isEmpty());   // reused node, default value
}

TEST(HashMap, SeveralEntriesUnderOneKey)
{
    HashMap<const char*, int> map;
    map.insertMulti("scene.abc", 1);
    map.insert("other", 9);
    map.insertMulti("scene.abc", 2);
    map.insertMulti("scene.abc", 3);
    std::vector<int> seen;
    for (auto it = map.find("scene.abc"); !it.isEnd(); it = map.findNext(it))
        seen.push_back(it->value);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));   // newest first

    auto middle = map.findNext(map.find("scene.abc"));
    EXPECT_TRUE(map.erase(middle));
    EXPECT_FALSE(map.erase(map.end()));
    seen.clear();
    for (auto it = map.find("scene.abc"); !it.isEnd(); it = map.findNext(it))
        seen.push_back(it->value);
    EXPECT_EQ(seen, (std::vector<int>{3, 1}));
    EXPECT_EQ(map.size, 3);
}

TEST(HashMap, SetsAndStructKeys)
{
    struct VertexPair {
        int low, high;
    };
    HashMap<VertexPair, void> edges;
    edges.insert(VertexPair{1, 2});
    edges.insert(VertexPair{1, 2});
    edges.insert(VertexPair{2, 1});
    EXPECT_EQ(edges.size, 2);
    EXPECT_FALSE(edges.find(VertexPair{2, 1}).isEnd());
    EXPECT_TRUE(edges.find(VertexPair{2, 2}).isEnd());
    VertexPair k{1, 2};
    EXPECT_EQ(HashKeyTraits<VertexPair>::hash(k), hashKey64(&k));

    struct Digest {
        uint64_t lo, hi;
    };
    HashMap<Digest, int> digests;
    digests.insert(Digest{1, 2}, 5);
    EXPECT_EQ(digests.find(Digest{1, 2})->value, 5);
    EXPECT_TRUE(digests.find(Digest{2, 1}).isEnd());

    HashMap<uint16_t, int64_t> offsets;   // 2-byte keys: hashlittle over 2 bytes
    offsets[1000] = 1234567890123;
    uint16_t id = 1000;
    EXPECT_EQ(HashKeyTraits<uint16_t>::hash(id), hashlittle(&id, 2, 0));
    EXPECT_EQ(offsets[1000], 1234567890123);
}

// All keys in one bucket: a chain as long as the map.
struct OneBucket : HashKeyTraits<int> {
    static uint32_t hash(const int&) { return 3; }
};

TEST(HashMap, LongChainsClearAndCopyWithoutRecursion)
{
    constexpr int kEntries = 1000000;   // deep enough to overflow a stack if walked recursively
    HashMap<int, int, OneBucket> map;
    for (int i = 0; i < kEntries; ++i)
        map.insertMulti(i, i);
    ASSERT_EQ(map.size, kEntries);

    HashMap<int, int, OneBucket> copy;
    copy.copyFrom(map);
    EXPECT_EQ(copy.size, kEntries);
    EXPECT_EQ(copy.bucketCount(), map.bucketCount());
    // Same chain order.
    auto a = map.begin();
    auto b = copy.begin();
    for (int i = 0; i < 1000; ++i, ++a, ++b)
        ASSERT_EQ(a->key, b->key);

    map.clear();
    EXPECT_EQ(map.freeNodes, kEntries);
    EXPECT_EQ(map.bucketCount(), 13);
    copy.copyFrom(map);   // copying an empty map empties the copy
    EXPECT_EQ(copy.size, 0);
    EXPECT_EQ(copy.freeNodes, kEntries);
}

} // namespace
