// System figures the thread manager needs: the processor count, the
// processors of each NUMA node, the process's affinity and environment reads.
//
// All functions keep no state, never throw and never log: a failed query is
// a result (false, 0 or -1) that the caller turns into its fallback.
#pragma once

#include <cstdint>

// A set of logical processors by number, wide enough for the processor
// numbers the system hands out to one process (1024, as the affinity calls).
struct CpuMask {
    enum { kMaxCpus = 1024, kWords = kMaxCpus / 64 };
    uint64_t words[kWords];

    CpuMask() { clear(); }
    void clear();
    // Out-of-range numbers are ignored by set and read as absent by test.
    void set(int cpu);
    bool test(int cpu) const;
    int count() const;
    bool empty() const { return count() == 0; }
    // Keeps only the processors that are also in `other`.
    void intersect(const CpuMask& other);
};

// Parses a processor list as the system writes it ("0-3,8,10-11"; white
// space around items and a trailing newline are allowed) into `out`.
// Returns false, with `out` cleared, on any malformed text; an empty text is
// a valid empty list.
bool parseCpuList(const char* text, CpuMask& out);

// The processors this process may run on (its affinity mask). False when the
// system does not tell.
bool processAffinity(CpuMask& out);

// The number of processors this process may run on, or, when the affinity
// cannot be read, the number of processors online; at least 1.
int processorCount();

// Reads the NUMA nodes below `nodeRoot` (normally "/sys/devices/system/node",
// one folder "nodeN" per node with a "cpulist" file). Fills masks[n] for node
// numbers n below maxNodes (nodes without processors get an empty mask) and
// returns the highest node number + 1, or -1 when the folder cannot be read,
// holds no node, or a node's list cannot be read or parsed. Node numbers at
// or above maxNodes are not stored but still counted.
int readNumaNodes(const char* nodeRoot, CpuMask* masks, int maxNodes);

// The system's NUMA folder as used by readNumaNodes.
extern const char* const kSystemNumaRoot;

// The sum of the processors of all NUMA nodes of the system, or -1 when the
// nodes cannot be read.
int numaProcessorSum();

// The value of an environment variable, or null when it is not set.
const char* envVar(const char* name);
