// Chained hash map over lookup3 hashes, and the hash functions.
//
// HashMap<K,V,Traits>: nodes come from a Sequence pool (blocks of 1000) and are
// recycled through a free list, so a node's address never changes while its
// entry lives (rehashing moves nodes between chains, it does not copy them).
// The bucket array is a Table of node pointers whose length is always one of
// the 27 HashMapPrimes. A load check runs before every insertion and after a
// successful erase: above 75% load the map grows to the next prime, below 20%
// it shrinks to the previous one while it has more than 13 buckets. clear()
// goes back to 13 buckets. No operation takes the map's lock; owners that
// share a map between threads lock it themselves.
//
// Keys: Traits supplies hash, equal, store (into a node) and release (out of a
// node). HashKeyTraits<K> covers keys compared as plain bytes (ints, pairs of
// ints, 16-byte digests, pointers): 4-, 8- and 16-byte keys use hashKey32,
// hashKey64 and hashKey128, other sizes hashlittle over their bytes. C-string
// keys (const char*) are copied into the map and freed when their entry goes
// (erase, clear, destruction); HashCStringRefTraits keeps the caller's pointer.
// A null C string hashes to 0 and equals only another null. String-keyed nodes
// also keep their key's hash, so a chain walk compares texts only on equal hashes.
//
// Several entries under one key: insertMulti adds an entry without looking for
// the key; find returns the newest and findNext the next older one.
// HashMap<K, void> is a set (insert(key), no values).
//
// Chains are cleared and copied iteratively, so chain length is not bounded by
// the stack.
#pragma once

#include "foundation/os/locks.h"
#include "foundation/core/sequence.h"
#include "foundation/core/table.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the fixed-length hashes read little-endian words");

// lookup3 hashlittle over `length` bytes.
uint32_t hashlittle(const void* key, size_t length, uint32_t initval = 0);

namespace ZkUtils {
namespace lookup3 {

inline uint32_t rot(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

inline void mix(uint32_t& a, uint32_t& b, uint32_t& c)
{
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

inline void final(uint32_t& a, uint32_t& b, uint32_t& c)
{
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

inline uint32_t word(const void* p, int index)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const char*>(p) + 4 * index, 4);
    return v;
}

} // namespace lookup3
} // namespace ZkUtils

// hashlittle of a 4-byte key, initval 0.
inline uint32_t hashKey32(const void* key)
{
    using namespace ZkUtils::lookup3;
    uint32_t a = 0xdeadbef3u, b = a, c = a;
    a += word(key, 0);
    final(a, b, c);
    return c;
}

// hashlittle of an 8-byte key, initval 0.
inline uint32_t hashKey64(const void* key)
{
    using namespace ZkUtils::lookup3;
    uint32_t a = 0xdeadbef7u, b = a, c = a;
    b += word(key, 1);
    a += word(key, 0);
    final(a, b, c);
    return c;
}

// hashlittle of a 16-byte key, initval 0.
inline uint32_t hashKey128(const void* key)
{
    using namespace ZkUtils::lookup3;
    uint32_t a = 0xdeadbeefu + 16u, b = a, c = a;
    a += word(key, 0);
    b += word(key, 1);
    c += word(key, 2);
    mix(a, b, c);
    a += word(key, 3);
    final(a, b, c);
    return c;
}

constexpr int kHashMapPrimeCount = 27;
extern const int HashMapPrimes[kHashMapPrimeCount];   // 13 .. 1104691373

// Keys compared and hashed as their bytes.
template <class K>
struct HashKeyTraits {
    static_assert(std::is_trivially_copyable<K>::value && std::has_unique_object_representations<K>::value,
                  "plain keys must be padding-free trivially copyable values; give other keys their own traits");

    static uint32_t hash(const K& key)
    {
        if constexpr (sizeof(K) == 4)
            return hashKey32(&key);
        else if constexpr (sizeof(K) == 8)
            return hashKey64(&key);
        else if constexpr (sizeof(K) == 16)
            return hashKey128(&key);
        else
            return hashlittle(&key, sizeof(K), 0);
    }
    static bool equal(const K& a, const K& b) { return std::memcmp(&a, &b, sizeof(K)) == 0; }
    static void store(K& slot, const K& key) { slot = key; }
    static void release(K&) {}
};

// C-string keys that point to text owned elsewhere.
struct HashCStringRefTraits {
    static constexpr bool kCacheHash = true;
    static uint32_t hash(const char* key) { return key ? hashlittle(key, std::strlen(key), 0) : 0; }
    static bool equal(const char* a, const char* b)
    {
        return a == b || (a && b && std::strcmp(a, b) == 0);
    }
    static void store(const char*& slot, const char* key) { slot = key; }
    static void release(const char*& slot) { slot = nullptr; }
};

// C-string keys copied into the map (array-new, strlen + 1 bytes).
template <>
struct HashKeyTraits<const char*> : HashCStringRefTraits {
    static void store(const char*& slot, const char* key)
    {
        if (!key) {
            slot = nullptr;
            return;
        }
        size_t n = std::strlen(key) + 1;
        char* copy = new char[n];
        std::memcpy(copy, key, n);
        slot = copy;
    }
    static void release(const char*& slot)
    {
        delete[] slot;
        slot = nullptr;
    }
};

// Traits that set kCacheHash keep each key's hash in its node: lookups then
// compare the key only when the hashes agree, and rehashing needs no hashing.
template <class Traits, class = void>
struct HashTraitsCacheHash : std::false_type {};
template <class Traits>
struct HashTraitsCacheHash<Traits, std::enable_if_t<Traits::kCacheHash>> : std::true_type {};

template <bool Cached>
struct HashMapNodeHash {};
template <>
struct HashMapNodeHash<true> {
    uint32_t hash = 0;
};

template <class K, class V, bool CacheHash = false>
struct HashMapNode : HashMapNodeHash<CacheHash> {
    K key{};
    V value{};
    HashMapNode* next = nullptr;
};

template <class K, bool CacheHash>
struct HashMapNode<K, void, CacheHash> : HashMapNodeHash<CacheHash> {
    K key{};
    HashMapNode* next = nullptr;
};

template <class K, class V, class Traits = HashKeyTraits<K>>
class HashMap {
public:
    static constexpr bool kCacheHash = HashTraitsCacheHash<Traits>::value;
    using Node = HashMapNode<K, V, kCacheHash>;

    // {map, bucket index, node}; the end position has node null and the bucket
    // index equal to the bucket count.
    struct Iterator {
        const HashMap* map = nullptr;
        int bucket = 0;
        Node* node = nullptr;

        bool isEnd() const { return node == nullptr; }
        Node& operator*() const { return *node; }
        Node* operator->() const { return node; }
        Iterator& operator++()
        {
            map->next(*this);
            return *this;
        }
        bool operator==(const Iterator& o) const { return node == o.node; }
        bool operator!=(const Iterator& o) const { return node != o.node; }
    };

    int nodesMade = 0;            // nodes ever taken from the pool
    int freeNodes = 0;            // nodes now on the free list
    Sequence<Node> pool{1000};    // node storage
    Node* freeList = nullptr;     // recycled nodes, linked through next
    CriticalSection lock;         // for owners; no map operation takes it
    Table<Node*> buckets{1000};   // count = number of buckets
    int size = 0;                 // number of entries

    HashMap()
    {
        lock.initSpin();
        resetBuckets();
    }
    HashMap(const HashMap& other) : HashMap() { copyFrom(other); }
    HashMap& operator=(const HashMap& other)
    {
        copyFrom(other);
        return *this;
    }
    ~HashMap()
    {
        releaseChains();
        lock.destroy();
    }

    int bucketCount() const { return buckets.count; }

    // size 0 and 13 empty buckets (the table keeps a larger capacity).
    void resetBuckets()
    {
        size = 0;
        buckets.setCount(kHashMapPrimes0, buckets.capacity < kHashMapPrimes0);
        for (int i = 0; i < buckets.count; ++i)
            buckets.data[i] = nullptr;
        primeIndex_ = 0;
    }

    Iterator end() const { return Iterator{this, buckets.count, nullptr}; }

    Iterator begin() const
    {
        for (int b = 0; b < buckets.count; ++b)
            if (buckets.data[b])
                return Iterator{this, b, buckets.data[b]};
        return end();
    }

    // Advances `it` in place (along the chain, then to the next non-empty
    // bucket, else to the end) and returns a copy.
    Iterator next(Iterator& it) const
    {
        if (it.node && it.node->next) {
            it.node = it.node->next;
            return it;
        }
        for (int b = it.bucket + 1; b < buckets.count; ++b)
            if (buckets.data[b]) {
                it.bucket = b;
                it.node = buckets.data[b];
                return it;
            }
        it = end();
        return it;
    }

    Iterator find(const K& key) const
    {
        const uint32_t h = Traits::hash(key);
        const int b = bucketOf(h);
        for (Node* n = buckets.data[b]; n; n = n->next)
            if (matches(n, h, key))
                return Iterator{this, b, n};
        return end();
    }

    // The next older entry under the same key as `it`, or the end position.
    Iterator findNext(const Iterator& it) const
    {
        if (!it.node)
            return end();
        const uint32_t h = hashOf(it.node);
        for (Node* n = it.node->next; n; n = n->next)
            if (matches(n, h, it.node->key))
                return Iterator{this, it.bucket, n};
        return end();
    }

    // Entry of the key: the existing one (value unchanged) or a new one.
    template <class U = V>
    Iterator insert(const K& key, const std::enable_if_t<!std::is_void<U>::value, U>& value)
    {
        return checkLoadAndAdd(key, &value, true);
    }

    // Set form.
    template <class U = V>
    std::enable_if_t<std::is_void<U>::value, Iterator> insert(const K& key)
    {
        return checkLoadAndAdd(key, nullptr, true);
    }

    // Adds a new entry in front of any others under the same key.
    template <class U = V>
    Iterator insertMulti(const K& key, const std::enable_if_t<!std::is_void<U>::value, U>& value)
    {
        return checkLoadAndAdd(key, &value, false);
    }

    // Value of the key, added with a default value when absent. Only an
    // absent key runs the load check.
    template <class U = V>
    std::enable_if_t<!std::is_void<U>::value, U>& operator[](const K& key)
    {
        Iterator it = find(key);
        if (it.node)
            return it.node->value;
        return checkLoadAndAdd(key, nullptr, false).node->value;
    }

    // True when the key was there and its (newest) entry is gone.
    bool erase(const K& key)
    {
        const uint32_t h = Traits::hash(key);
        const int b = bucketOf(h);
        for (Node** link = &buckets.data[b]; *link; link = &(*link)->next)
            if (matches(*link, h, key)) {
                unlinkAt(link);
                return true;
            }
        return false;
    }

    // Removes exactly the entry `it` stands on; false for the end position or
    // an entry that is not in this map.
    bool erase(const Iterator& it)
    {
        if (!it.node || it.map != this || it.bucket < 0 || it.bucket >= buckets.count)
            return false;
        for (Node** link = &buckets.data[it.bucket]; *link; link = &(*link)->next)
            if (*link == it.node) {
                unlinkAt(link);
                return true;
            }
        return false;
    }

    // Every entry released (values reset, copied keys freed) onto the free list;
    // 13 empty buckets afterwards. Never throws (maps are cleared on the way
    // out, in closes and destructors, also when memory has run out): a large
    // bucket array is given back for a small new one, or kept where no new
    // one can be had.
    void clear()
    {
        releaseChains();
        if (buckets.capacity != kHashMapPrimes0) {
            Table<Node*> small(buckets.step);
            try {
                small.setCount(kHashMapPrimes0, true);
                buckets = std::move(small);
            } catch (const std::bad_alloc&) {
            }
        }
        resetBuckets();
    }

    // Makes this map a copy of other with the same bucket count and chain order.
    void copyFrom(const HashMap& other)
    {
        if (&other == this)
            return;
        clear();
        buckets.setCount(other.buckets.count, true);
        for (int b = 0; b < buckets.count; ++b)
            buckets.data[b] = nullptr;
        primeIndex_ = other.primeIndex_;
        for (int b = 0; b < other.buckets.count; ++b) {
            Node** tailLink = &buckets.data[b];
            for (const Node* src = other.buckets.data[b]; src; src = src->next) {
                Node* n = makeNode(hashOf(src), src->key, valueOf(src));
                *tailLink = n;
                tailLink = &n->next;
                ++size;
            }
        }
    }

    // Resizes by the load rule (see the top of the file).
    void checkLoad()
    {
        int64_t load = int64_t(size) * 100 / buckets.count;
        if (load > 75) {
            if (primeIndex_ + 1 < kHashMapPrimeCount)
                rehash(HashMapPrimes[primeIndex_ + 1]);
        } else if (load < 20 && buckets.count > kHashMapPrimes0 && primeIndex_ > 0) {
            rehash(HashMapPrimes[primeIndex_ - 1]);
        }
    }

    // Moves every node into a new table of n buckets (n one of HashMapPrimes).
    void rehash(int n)
    {
        int index = 0;
        while (index < kHashMapPrimeCount && HashMapPrimes[index] != n)
            ++index;
        assert(index < kHashMapPrimeCount && "bucket counts are HashMapPrimes");
        if (index == kHashMapPrimeCount)
            return;
        Table<Node*> fresh(1000);
        fresh.setCount(n, true);
        for (int i = 0; i < n; ++i)
            fresh.data[i] = nullptr;
        for (int b = 0; b < buckets.count; ++b) {
            Node* node = buckets.data[b];
            buckets.data[b] = nullptr;
            while (node) {
                Node* following = node->next;
                uint32_t nb = hashOf(node) % uint32_t(n);
                node->next = fresh.data[nb];
                fresh.data[nb] = node;
                node = following;
            }
        }
        buckets = std::move(fresh);
        primeIndex_ = index;
    }

    // Empties the map and gives the node pool's blocks back.
    void destroyPool()
    {
        clear();
        pool.freeAll();
        freeList = nullptr;
        nodesMade = 0;
        freeNodes = 0;
    }

private:
    static constexpr int kHashMapPrimes0 = 13;

    int bucketOf(uint32_t hash) const { return int(hash % uint32_t(buckets.count)); }

    static uint32_t hashOf(const Node* n)
    {
        if constexpr (kCacheHash)
            return n->hash;
        else
            return Traits::hash(n->key);
    }

    static bool matches(const Node* n, uint32_t hash, const K& key)
    {
        if constexpr (kCacheHash) {
            if (n->hash != hash)
                return false;
        } else {
            (void)hash;
        }
        return Traits::equal(n->key, key);
    }

    static const void* valueOf(const Node* n)
    {
        if constexpr (std::is_void<V>::value)
            return nullptr;
        else
            return &n->value;
    }

    // A node from the free list (most recently freed first) or the pool, holding
    // the key and the value (default value when value is null); not linked.
    Node* makeNode(uint32_t hash, const K& key, const void* value)
    {
        Node* n = freeList;
        if (n) {
            freeList = n->next;
            --freeNodes;
        } else {
            n = pool.newElement();
            ++nodesMade;
        }
        n->next = nullptr;
        if constexpr (kCacheHash)
            n->hash = hash;
        else
            (void)hash;
        try {
            Traits::store(n->key, key);
            if constexpr (!std::is_void<V>::value) {
                if (value)
                    n->value = *static_cast<const V*>(value);
                else
                    n->value = V();
            }
        } catch (...) {
            toFreeList(n);
            throw;
        }
        return n;
    }

    // The insertions: the load check, then the key's existing entry when
    // `unique` asks for it, else a new node at the front of its chain.
    Iterator checkLoadAndAdd(const K& key, const void* value, bool unique)
    {
        checkLoad();
        const uint32_t h = Traits::hash(key);
        const int b = bucketOf(h);
        if (unique)
            for (Node* n = buckets.data[b]; n; n = n->next)
                if (matches(n, h, key))
                    return Iterator{this, b, n};
        return Iterator{this, b, addNode(b, h, key, value)};
    }

    Node* addNode(int b, uint32_t hash, const K& key, const void* value)
    {
        Node* n = makeNode(hash, key, value);
        n->next = buckets.data[b];
        buckets.data[b] = n;
        ++size;
        return n;
    }

    // Releases the node's key and value and puts it on the free list.
    void toFreeList(Node* n)
    {
        Traits::release(n->key);
        if constexpr (!std::is_void<V>::value)
            n->value = V();
        n->next = freeList;
        freeList = n;
        ++freeNodes;
    }

    void unlinkAt(Node** link)
    {
        Node* n = *link;
        *link = n->next;
        toFreeList(n);
        --size;
        checkLoad();
    }

    // Every chain onto the free list, bucket by bucket; within a chain the head
    // ends on top, as if the chain were freed from its tail.
    void releaseChains()
    {
        for (int b = 0; b < buckets.count; ++b) {
            Node* head = buckets.data[b];
            if (!head)
                continue;
            Node* tail = head;
            for (Node* n = head;; n = n->next) {
                Traits::release(n->key);
                if constexpr (!std::is_void<V>::value)
                    n->value = V();
                ++freeNodes;
                tail = n;
                if (!n->next)
                    break;
            }
            tail->next = freeList;
            freeList = head;
            buckets.data[b] = nullptr;
        }
        size = 0;
    }

    int primeIndex_ = 0;   // index of buckets.count in HashMapPrimes
};
