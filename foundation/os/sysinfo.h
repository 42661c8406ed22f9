// System figures the thread manager needs: the processor count, the
// processors of each NUMA node, the process's affinity, its control group's
// CPU quota and environment reads.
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

// Processors that a CPU quota of `quota` microseconds per `period` allows:
// the quotient rounded up (1.5 processors' worth of time keeps 2 busy), or 0
// when there is no quota (quota or period not positive).
int quotaProcessors(long long quota, long long period);

// Processors allowed by a cgroup v2 "cpu.max" text ("max 100000": no quota,
// 0; "150000 100000": 2); 0 for a malformed text.
int parseCpuMax(const char* text);

// The smallest CPU quota of this process's control group and of its
// ancestors, in processors (quotaProcessors), or 0 when none applies or none
// can be read. `procCgroupFile` lists the process's groups as the system
// does ("/proc/self/cgroup": "id:controllers:/path" per line); their folders
// lie below `cgroupRoot` ("/sys/fs/cgroup"): for the unified hierarchy
// (controllers empty) in the root itself or in "unified", holding
// "cpu.max"; for the older hierarchy with the "cpu" controller in the folder
// named after the controller list or in "cpu", holding "cpu.cfs_quota_us"
// and "cpu.cfs_period_us". A level whose folder is missing (a group path
// from outside a container) is passed over.
int readCpuQuota(const char* procCgroupFile, const char* cgroupRoot);

// readCpuQuota of this process ("/proc/self/cgroup", "/sys/fs/cgroup").
int cpuQuotaProcessors();

// The value of an environment variable, or null when it is not set.
const char* envVar(const char* name);
