// Sorting of (key, value) records by ascending key.
//
// sortKeyedRecords sorts records[lo..hi] (both included) in place: ranges of
// fewer than 10 records by selection sort, longer ones by quicksort with the
// middle record as pivot (Lomuto partition), recursing into the smaller side
// only, so the stack depth stays logarithmic. Not stable.
#pragma once

#include <cstdint>

struct KeyedRecord {
    uint64_t key;
    int64_t value;
};

void sortKeyedRecords(KeyedRecord* records, int lo, int hi);
