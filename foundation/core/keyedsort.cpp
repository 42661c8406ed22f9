// Quicksort of keyed records with a selection sort for short ranges.
#include "foundation/core/keyedsort.h"

#include <utility>

namespace {

// Each pass finds the smallest key in i..hi, hi included, and swaps it into position i.
void selectionSort(KeyedRecord* r, int lo, int hi) {
    for (int i = lo; i < hi; ++i) {
        int best = i;
        for (int j = i + 1; j <= hi; ++j)
            if (r[j].key < r[best].key)
                best = j;
        if (best != i)
            std::swap(r[i], r[best]);
    }
}

// Lomuto partition around the middle record; returns the pivot's final index.
int partition(KeyedRecord* r, int lo, int hi) {
    const int mid = lo + (hi - lo) / 2;
    // Moving the middle record to hi lets the loop scan lo..hi-1 while the pivot stays out of the
    // way.
    std::swap(r[mid], r[hi]);
    const uint64_t pivot = r[hi].key;
    int store = lo;
    // Keys below the pivot collect in lo..store-1, and equal keys stay on the right.
    for (int i = lo; i < hi; ++i)
        if (r[i].key < pivot)
            std::swap(r[i], r[store++]);
    std::swap(r[store], r[hi]);
    return store;
}

}  // namespace

void sortKeyedRecords(KeyedRecord* records, int lo, int hi) {
    if (!records)
        return;
    while (lo < hi) {
        if (hi - lo < 10) {
            selectionSort(records, lo, hi);
            return;
        }
        const int p = partition(records, lo, hi);
        // For example, with lo=0, hi=40 and p=3, the call sorts 0..2 and the loop continues with
        // 4..40.
        if (p - lo < hi - p) {
            sortKeyedRecords(records, lo, p - 1);
            lo = p + 1;
        } else {
            sortKeyedRecords(records, p + 1, hi);
            hi = p - 1;
        }
    }
}
