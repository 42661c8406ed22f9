// System figures for the thread manager, read from the Linux scheduler, the
// NUMA folders of sysfs and the control-group folders.
#include "foundation/os/sysinfo.h"

#include "foundation/os/system_handles.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <sched.h>
#include <unistd.h>

const char* const kSystemNumaRoot = "/sys/devices/system/node";

void CpuMask::clear()
{
    memset(words, 0, sizeof(words));
}

void CpuMask::set(int cpu)
{
    if (cpu < 0 || cpu >= kMaxCpus)
        return;
    // The word is cpu / 64 and the bit is cpu % 64: cpu 70 sets bit 6 of words[1].
    words[cpu >> 6] |= uint64_t(1) << (cpu & 63);
}

bool CpuMask::test(int cpu) const
{
    if (cpu < 0 || cpu >= kMaxCpus)
        return false;
    return (words[cpu >> 6] >> (cpu & 63)) & 1;
}

int CpuMask::count() const
{
    int n = 0;
    // Counts across all kWords words, so bits set by set() anywhere below kMaxCpus are included.
    for (uint64_t w : words)
        n += __builtin_popcountll(w);
    return n;
}

void CpuMask::intersect(const CpuMask& other)
{
    for (int i = 0; i < kWords; i++)
        words[i] &= other.words[i];
}

// Reads one unsigned decimal number at *p; false when there is none or it
// names no processor we can hold.
static bool readCpuNumber(const char*& p, int& value)
{
    if (!isdigit((unsigned char)*p))
        return false;
    long v = 0;
    // The value is checked after each digit, so a long run of digits stops at kMaxCpus and never
    // overflows: "1023" is read, "1024" fails, and leading zeros are accepted.
    while (isdigit((unsigned char)*p)) {
        v = v * 10 + (*p - '0');
        if (v >= CpuMask::kMaxCpus)
            return false;
        p++;
    }
    value = int(v);
    return true;
}

static void skipBlanks(const char*& p)
{
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        p++;
}

bool parseCpuList(const char* text, CpuMask& out)
{
    // Cleared first so that every false return leaves out empty; text holding only blanks is a
    // valid empty list.
    out.clear();
    if (!text)
        return false;
    const char* p = text;
    skipBlanks(p);
    if (!*p)
        return true;
    for (;;) {
        int first = 0, last = 0;
        if (!readCpuNumber(p, first))
            break;
        last = first;
        if (*p == '-') {
            p++;
            // Ranges are inclusive and must not run backwards: "0-3,8" sets 0, 1, 2, 3 and 8,
            // while "3-1" fails.
            if (!readCpuNumber(p, last) || last < first)
                break;
        }
        for (int c = first; c <= last; c++)
            out.set(c);
        skipBlanks(p);
        if (!*p)
            return true;
        // Items must be separated by commas: "0 1" fails here. A trailing comma ("0,") fails on
        // the next readCpuNumber, which meets the terminator.
        if (*p != ',')
            break;
        p++;
        skipBlanks(p);
    }
    out.clear();
    return false;
}

bool processAffinity(CpuMask& out)
{
    out.clear();
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
        return false;
    // Only numbers below both CPU_SETSIZE and kMaxCpus are copied; any higher ones are dropped.
    for (int c = 0; c < CPU_SETSIZE && c < CpuMask::kMaxCpus; c++)
        if (CPU_ISSET(c, &set))
            out.set(c);
    return true;
}

int processorCount()
{
    CpuMask mask;
    // An affinity that reads as empty is treated like an unreadable one; the online count is used
    // next, and 1 when that is not positive.
    if (processAffinity(mask)) {
        int n = mask.count();
        if (n > 0)
            return n;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
}

// Reads a small text file whole into buf (terminated); false on failure.
static bool readSmallFile(const char* path, char* buf, size_t size)
{
    FILE* f = fopen(path, "r");
    if (!f)
        return false;
    // At most size - 1 bytes are read so the terminator always fits; the result is true only when
    // the stream reached its end without an error.
    size_t n = fread(buf, 1, size - 1, f);
    bool ok = !ferror(f) && feof(f);  // a list longer than the buffer is an error
    fclose(f);
    buf[n] = 0;
    return ok;
}

int readNumaNodes(const char* nodeRoot, CpuMask* masks, int maxNodes)
{
    if (!nodeRoot)
        return -1;
    // The listing is closed on every return, including when allocating the vectors below throws.
    const ListingHandle dir(opendir(nodeRoot));
    if (!dir)
        return -1;
    // Masks are cleared only once the folder has opened; a later failure returns -1 but leaves the
    // masks filled so far as they are.
    for (int i = 0; i < maxNodes; i++)
        masks[i].clear();
    int highest = -1;
    // 1024 processors written singly make a list below 5 KB.
    std::vector<char> list(8192);
    std::vector<char> path(strlen(nodeRoot) + 64);
    for (;;) {
        // errno is reset so that a null from readdir can tell the end of the listing from a
        // failure.
        errno = 0;
        struct dirent* e = readdir(dir.get());
        if (!e) {
            if (errno != 0)
                return -1;
            break;
        }
        const char* name = e->d_name;
        // Only "node" followed by digits is taken: "node", "nodeX" and "node1x" (the last by the
        // *end check below) are skipped, as are numbers above 1000000.
        if (strncmp(name, "node", 4) != 0 || !isdigit((unsigned char)name[4]))
            continue;
        char* end = nullptr;
        long node = strtol(name + 4, &end, 10);
        if (*end != 0 || node < 0 || node > 1000000)
            continue;
        snprintf(path.data(), path.size(), "%s/%s/cpulist", nodeRoot, name);
        CpuMask mask;
        if (!readSmallFile(path.data(), list.data(), list.size()) ||
            !parseCpuList(list.data(), mask))
            return -1;
        // A node at or above maxNodes, e.g. 300 with 256 masks, still raises the returned count
        // but is not stored.
        if (node < maxNodes)
            masks[node] = mask;
        if (node > highest)
            highest = int(node);
    }
    return highest < 0 ? -1 : highest + 1;
}

int numaProcessorSum()
{
    std::vector<CpuMask> masks(256);
    int n = readNumaNodes(kSystemNumaRoot, masks.data(), int(masks.size()));
    if (n <= 0)
        return -1;
    int sum = 0;
    // n can exceed the 256 masks held, so the loop also stops at masks.size().
    for (int i = 0; i < n && i < int(masks.size()); i++)
        sum += masks[i].count();
    return sum;
}

int quotaProcessors(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    // Rounds up: 150000 / 100000 gives 1 plus 1 for the remainder, so 2; 200000 / 100000 gives
    // exactly 2. Results past INT_MAX are clamped.
    long long n = quota / period + (quota % period != 0);
    return n > INT_MAX ? INT_MAX : int(n);
}

// Reads one decimal number (optionally negative) at *p after blanks; false
// when there is none.
static bool readNumber(const char*& p, long long& value)
{
    while (*p == ' ' || *p == '\t')
        p++;
    char* end = nullptr;
    errno = 0;
    value = strtoll(p, &end, 10);
    if (end == p || errno != 0)
        return false;
    p = end;
    return true;
}

static bool onlyBlanksLeft(const char* p)
{
    skipBlanks(p);
    return *p == 0;
}

int parseCpuMax(const char* text)
{
    if (!text)
        return 0;
    const char* p = text;
    skipBlanks(p);
    // Any text starting with "max" means no limit, so 0.
    if (strncmp(p, "max", 3) == 0)
        return 0;
    long long quota = 0, period = 0;
    // Exactly two numbers with only blanks after them: "150000" alone, or a third word, gives 0.
    if (!readNumber(p, quota) || !readNumber(p, period) || !onlyBlanksLeft(p))
        return 0;
    return quotaProcessors(quota, period);
}

// The cgroup v1 quota of one folder, or 0.
static int readCfsQuota(const std::string& dir)
{
    char quotaText[64], periodText[64];
    if (!readSmallFile((dir + "/cpu.cfs_quota_us").c_str(), quotaText, sizeof quotaText) ||
        !readSmallFile((dir + "/cpu.cfs_period_us").c_str(), periodText, sizeof periodText))
        return 0;
    const char* q = quotaText;
    const char* t = periodText;
    long long quota = 0, period = 0;
    // A v1 quota of -1 passes parsing but gives 0 from quotaProcessors, so it counts as no quota.
    if (!readNumber(q, quota) || !readNumber(t, period) || !onlyBlanksLeft(q) || !onlyBlanksLeft(t))
        return 0;
    return quotaProcessors(quota, period);
}

static int readCpuMaxFile(const std::string& dir)
{
    char text[128];
    if (!readSmallFile((dir + "/cpu.max").c_str(), text, sizeof text))
        return 0;
    return parseCpuMax(text);
}

static void keepSmaller(int& smallest, int q)
{
    // 0 means no quota and is never kept; the first positive value is taken, then only smaller
    // ones.
    if (q > 0 && (smallest == 0 || q < smallest))
        smallest = q;
}

// The smallest non-zero quota on the way from base + path up to base.
static int smallestQuotaUpward(const std::string& base, std::string path, int (*read)(const std::string&))
{
    int smallest = 0;
    for (;;) {
        // Trailing slashes are stripped first, so "/a/b/" reads base + "/a/b", then base + "/a",
        // then base itself; "/" reads only base.
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        keepSmaller(smallest, read(base + path));
        if (path.empty())
            return smallest;
        size_t slash = path.rfind('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}

int readCpuQuota(const char* procCgroupFile, const char* cgroupRoot)
{
    if (!procCgroupFile || !cgroupRoot)
        return 0;
    std::vector<char> list(65536);
    if (!readSmallFile(procCgroupFile, list.data(), list.size()))
        return 0;
    const std::string root = cgroupRoot;
    int smallest = 0;
    const char* line = list.data();
    while (*line) {
        const char* end = strchr(line, '\n');
        std::string text(line, end ? size_t(end - line) : strlen(line));
        // A last line without a newline ends at the terminator, so the loop stops after it.
        line = end ? end + 1 : line + text.size();
        // "id:controllers:path"; the path may itself hold colons.
        size_t first = text.find(':');
        // "0::/user.slice" gives empty controllers (unified); "4:cpu,cpuacct:/x" gives
        // "cpu,cpuacct". Lines without two colons are skipped.
        size_t second = first == std::string::npos ? first : text.find(':', first + 1);
        if (second == std::string::npos)
            continue;
        const std::string controllers = text.substr(first + 1, second - first - 1);
        const std::string path = text.substr(second + 1);
        // A path that is not absolute or holds "/.." is skipped, so reads stay below the root.
        if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos)
            continue;
        if (controllers.empty()) {
            keepSmaller(smallest, smallestQuotaUpward(root, path, readCpuMaxFile));
            keepSmaller(smallest, smallestQuotaUpward(root + "/unified", path, readCpuMaxFile));
            continue;
        }
        bool hasCpu = false;
        // Splits on commas, whole names only: "cpuacct" alone does not match "cpu". The bound
        // includes at == size so an empty last item is still visited.
        for (size_t at = 0; at <= controllers.size();) {
            size_t comma = controllers.find(',', at);
            if (comma == std::string::npos)
                comma = controllers.size();
            if (controllers.compare(at, comma - at, "cpu") == 0)
                hasCpu = true;
            at = comma + 1;
        }
        if (!hasCpu)
            continue;
        // The v1 folder is named after the whole controller list, e.g. root + "/cpu,cpuacct"; when
        // the list is not just "cpu", root + "/cpu" is read as well.
        keepSmaller(smallest, smallestQuotaUpward(root + "/" + controllers, path, readCfsQuota));
        if (controllers != "cpu")
            keepSmaller(smallest, smallestQuotaUpward(root + "/cpu", path, readCfsQuota));
    }
    return smallest;
}

int cpuQuotaProcessors()
{
    return readCpuQuota("/proc/self/cgroup", "/sys/fs/cgroup");
}

const char* envVar(const char* name)
{
    // A null name gives null instead of being passed to getenv.
    return name ? getenv(name) : nullptr;
}
