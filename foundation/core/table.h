// Table<T>: the library's growable array.
//
// Contract: `count` elements are in use over an owned array of `capacity`
// elements that grows and never shrinks (only freeMem gives it back).
// setCount(n, exact) grows only when n exceeds the capacity, to
//   - exactly n when `exact` is set,
//   - else, for step >= 1, the smallest multiple of step strictly above n,
//   - else n when the table is empty, and by doubling afterwards.
// Stored structures rely on that rule, so it must stay exactly as it is.
// All capacity elements are constructed; lowering the count destroys nothing.
// Growth copies the old elements over in index order and then destroys the
// whole old array. A failed allocation throws (std::bad_alloc) and leaves the
// table as it was. There is no lock and no bounds check.
#pragma once

#include <cassert>
#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>

template <class T>
class Table {
public:
    int count = 0;     // elements in use
    int step = 0;      // growth step; <= 0: exact first growth, then doubling
    int capacity = 0;  // elements allocated
    T* data = nullptr; // owned array of capacity elements

    Table() = default;
    explicit Table(int growthStep) : step(growthStep) {}
    ~Table() { delete[] data; }

    // Copies hold their own array of the source's count (exactly).
    Table(const Table& other) : step(other.step) { assignFrom(other); }
    Table& operator=(const Table& other) {
        if (this != &other) {
            count = 0;
            assignFrom(other);
        }
        return *this;
    }
    Table(Table&& other) noexcept
        : count(other.count), step(other.step), capacity(other.capacity), data(other.data) {
        other.count = 0;
        other.capacity = 0;
        other.data = nullptr;
    }
    Table& operator=(Table&& other) noexcept {
        if (this != &other) {
            delete[] data;
            count = other.count;
            step = other.step;
            capacity = other.capacity;
            data = other.data;
            other.count = 0;
            other.capacity = 0;
            other.data = nullptr;
        }
        return *this;
    }

    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }

    // The capacity setCount(n, exact) would grow to from the current state
    // (only meaningful when n > capacity).
    int grownCapacity(int n, bool exact) const {
        if (exact) return n;
        int64_t cap;
        if (step >= 1) {
            cap = int64_t(n) + step - n % step;
        } else if (capacity < 1) {
            cap = n;
        } else {
            cap = capacity;
            while (cap < n) cap *= 2;
        }
        // Near the top of the int range the rule would overflow: stop at INT_MAX,
        // which still holds n.
        return cap > INT_MAX ? INT_MAX : int(cap);
    }

    void setCount(int n, bool exact = false) {
        assert(n >= 0);
        if (n <= capacity) {
            count = n;
            return;
        }
        const int newCapacity = grownCapacity(n, exact);
        T* fresh = new T[newCapacity];
        try {
            for (int i = 0; i < count; ++i) {
                if constexpr (std::is_nothrow_move_assignable_v<T>)
                    fresh[i] = std::move(data[i]);
                else
                    fresh[i] = data[i];
            }
        } catch (...) {
            delete[] fresh;
            throw;
        }
        delete[] data;
        data = fresh;
        capacity = newCapacity;
        count = n;
    }

    // Count and capacity 0, array destroyed and freed; the step is kept.
    void freeMem() {
        T* old = data;
        data = nullptr;
        count = 0;
        capacity = 0;
        delete[] old;
    }

    void append(const T& item) {
        // The item may live in this table: copy it before a growth moves it.
        if (count < capacity) {
            setCount(count + 1);
            data[count - 1] = item;
        } else {
            T copy(item);
            setCount(count + 1);
            data[count - 1] = std::move(copy);
        }
    }

    void append(const Table& other) {
        if (&other == this) {
            const Table copy(other);
            append(copy);
            return;
        }
        const int base = count;
        setCount(count + other.count);
        for (int i = 0; i < other.count; ++i) data[base + i] = other.data[i];
    }

private:
    void assignFrom(const Table& other) {
        if (other.count > capacity) {
            T* fresh = new T[other.count];
            delete[] data;
            data = fresh;
            capacity = other.count;
        }
        for (int i = 0; i < other.count; ++i) data[i] = other.data[i];
        count = other.count;
    }
};
