// Shared arrays and counted pointers.
//
// RefArray<T>: {data, counter, count}. The elements are owned by a
// ZkUtils::RefCounter<T> whose count equals the number of handles holding it;
// copying a handle adds one reference and never copies elements. A wrapped
// handle (no counter) borrows memory owned elsewhere and never frees it.
// Counts are atomic, so handles sharing one array may be copied and released
// on different threads; one handle is used by one thread at a time.
//
// SharedRef<T>: {object, count}, a counted pointer to one polymorphic object.
// Its count is a plain heap int: handles that share an object belong to one
// thread at a time.
//
// OwnedArray<T>: the sole owner of one array-new block and a size word.
//
// Assigning any of these handles to itself (or to a handle of the same
// storage) keeps the storage alive.
#pragma once

#include <atomic>
#include <cstdint>

namespace ZkUtils {

template <class T>
class RefCounter {
public:
    std::atomic<int> refcount{1};

    RefCounter() = default;
    RefCounter(const RefCounter&) = delete;
    RefCounter& operator=(const RefCounter&) = delete;
    virtual ~RefCounter() = default;

    // Storage for n elements (not initialised for plain types).
    virtual T* allocate(int n) { return new T[n]; }
    virtual void free(T* data) { delete[] data; }
    virtual void destroy() { delete this; }
};

} // namespace ZkUtils

template <class T>
class RefArray {
public:
    T* data = nullptr;
    ZkUtils::RefCounter<T>* counter = nullptr; // null when empty or wrapped
    int count = 0;

    RefArray() = default;
    RefArray(const RefArray& other) noexcept : data(other.data), counter(other.counter), count(other.count) {
        addRef();
    }
    RefArray(RefArray&& other) noexcept : data(other.data), counter(other.counter), count(other.count) {
        other.data = nullptr;
        other.counter = nullptr;
        other.count = 0;
    }
    ~RefArray() { freeMem(); }

    RefArray& operator=(const RefArray& other) noexcept {
        // Take the source's reference before releasing this handle, which may
        // be the source itself or share its storage.
        T* d = other.data;
        ZkUtils::RefCounter<T>* c = other.counter;
        const int n = other.count;
        other.addRef();
        freeMem();
        data = d;
        counter = c;
        count = n;
        return *this;
    }
    RefArray& operator=(RefArray&& other) noexcept {
        if (this != &other) {
            freeMem();
            data = other.data;
            counter = other.counter;
            count = other.count;
            other.data = nullptr;
            other.counter = nullptr;
            other.count = 0;
        }
        return *this;
    }

    // A new counter with one reference and storage for n elements. What the
    // handle held before is released first.
    void allocate(int n) {
        freeMem();
        ZkUtils::RefCounter<T>* fresh = new ZkUtils::RefCounter<T>;
        try {
            data = fresh->allocate(n);
        } catch (...) {
            fresh->destroy();
            throw;
        }
        counter = fresh;
        count = n;
    }

    // Borrows n elements owned elsewhere (released first: what the handle held).
    void wrap(T* borrowed, int n) {
        freeMem();
        data = borrowed;
        count = n;
    }

    // Drops this handle's reference (the last one frees data and counter) and
    // clears the handle.
    void freeMem() noexcept {
        ZkUtils::RefCounter<T>* c = counter;
        T* d = data;
        data = nullptr;
        counter = nullptr;
        count = 0;
        if (c && c->refcount.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
            c->free(d);
            c->destroy();
        }
    }

    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }

private:
    void addRef() const noexcept {
        if (counter) counter->refcount.fetch_add(1, std::memory_order_relaxed);
    }
};

template <class T>
class SharedRef {
public:
    T* object = nullptr;
    int* count = nullptr; // plain heap counter; null when empty

    SharedRef() = default;
    explicit SharedRef(T* obj) { set(obj); }
    SharedRef(const SharedRef& other) noexcept : object(other.object), count(other.count) {
        if (count) ++*count;
    }
    SharedRef(SharedRef&& other) noexcept : object(other.object), count(other.count) {
        other.object = nullptr;
        other.count = nullptr;
    }
    ~SharedRef() { release(); }

    SharedRef& operator=(const SharedRef& other) noexcept {
        // The same count (this handle itself, a sharer, or both uncounted)
        // means the same object: nothing to release.
        if (count == other.count) {
            object = other.object;
            return *this;
        }
        if (other.count) ++*other.count;
        T* obj = other.object;
        int* c = other.count;
        release();
        object = obj;
        count = c;
        return *this;
    }
    SharedRef& operator=(SharedRef&& other) noexcept {
        if (this != &other) {
            release();
            object = other.object;
            count = other.count;
            other.object = nullptr;
            other.count = nullptr;
        }
        return *this;
    }

    // Takes ownership of obj with a new count of 1, after releasing what the
    // handle held. Setting the object the handle already holds changes
    // nothing; a null object only releases.
    void set(T* obj) {
        if (!obj) {
            release();
            return;
        }
        if (obj == object) return;
        int* fresh;
        try {
            fresh = new int(1);
        } catch (...) {
            delete obj; // the handle owned it from the call on
            throw;
        }
        release();
        object = obj;
        count = fresh;
    }

    // Without a count only the object pointer is cleared; otherwise the count
    // drops and the last handle deletes the object and the count.
    void release() noexcept {
        T* obj = object;
        int* c = count;
        object = nullptr;
        count = nullptr;
        if (c && --*c < 1) {
            delete obj;
            delete c;
        }
    }

    T* get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    explicit operator bool() const { return object != nullptr; }
};

template <class T>
class OwnedArray {
public:
    T* data = nullptr;
    uint64_t size = 0; // kept by the owner

    OwnedArray() = default;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    ~OwnedArray() { freeMem(); }

    void freeMem() noexcept {
        delete[] data;
        data = nullptr;
        size = 0;
    }
};
