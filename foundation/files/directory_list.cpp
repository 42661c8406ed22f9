// Directory listing over opendir/readdir with fnmatch on the names.
#include "foundation/files/directory_list.h"

#include "foundation/os/system_handles.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

StringTable::StringTable(const char* pattern) {
    listDirectory(*this, pattern);
}

// The texts must come from malloc (strdup) and the array from new[], as listDirectory makes them.
// The reset lets the table be listed into again.
void StringTable::freeMem() {
    for (int i = 0; i < count; ++i)
        std::free(items[i]);
    delete[] items;
    items = nullptr;
    count = 0;
    cursor = 0;
}

const char* StringTable::get(int index) const {
    return items && index >= 0 && index < count ? items[index] : nullptr;
}

const char* StringTable::next() {
    if (!items || cursor < 0 || cursor >= count)
        return nullptr;
    return items[cursor++];
}

void StringTable::sort() {
    if (!items || count < 2)
        return;
    std::sort(items, items + count, [](const char* a, const char* b) {
        // Null texts come before all others and two nulls compare equal, which keeps the strict
        // ordering std::sort needs.
        if (!a || !b)
            return !a && b;
        return std::strcmp(a, b) < 0;
    });
}

int listDirectory(StringTable& table, const char* pattern, ListLinks links) {
    if (!pattern || !*pattern)
        return 0;
    const char* slash = std::strrchr(pattern, '/');
    const char* backslash = std::strrchr(pattern, '\\');
    // The later separator splits the pattern. For "a/b\\*.txt", folderPart is "a/b\\" and
    // namePattern is "*.txt".
    const char* cut = std::max(slash, backslash);  // null when neither
    const std::string folderPart = cut ? std::string(pattern, cut + 1) : std::string();
    const char* namePattern = cut ? cut + 1 : pattern;
    // With no folder part, "." is opened, but the texts get no prefix because folderPart stays
    // empty.
    std::string folder = folderPart.empty() ? std::string(".") : folderPart;
    // Only the trailing backslash passed to opendir becomes '/'. The texts keep folderPart, so
    // "dir\\*.c" opens "dir/" and yields "dir\\x.c".
    if (cut && cut == backslash)
        folder.back() = '/';

    // The folder and the texts made so far are let go of however the
    // listing ends (memory that runs out throws).
    struct Listing {
        ListingHandle dir;
        std::vector<char*> found;
        ~Listing() {
            for (char* text : found)
                std::free(text);
        }
    } listing{ListingHandle(opendir(folder.c_str())), {}};
    DIR* dir = listing.dir.get();
    if (!dir)
        return 0;
    std::vector<char*>& found = listing.found;
    const int dirFd = dirfd(dir);
    bool matched = false;
    found.reserve(100);
    while (dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        if (fnmatch(namePattern, name, 0) != 0)
            continue;
        // matched is set before "." and ".." are dropped, so a pattern that matches only those
        // returns 1 with an empty table.
        matched = true;
        // strncmp on two characters also drops names such as "..cache".
        if (std::strcmp(name, ".") == 0 || std::strncmp(name, "..", 2) == 0)
            continue;
        unsigned char type = e->d_type;
        // Some file systems report no type. fstatat without following a link decides, and a name
        // that has vanished since readdir is skipped. With Include the type is never needed.
        if (type == DT_UNKNOWN && links == ListLinks::Skip) {
            struct stat st;
            if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
        }
        if (type == DT_LNK && links == ListLinks::Skip)
            continue;
        const std::string text = folderPart + name;
        // A name is never left out of the listing for want of memory.
        found.push_back(nullptr);
        found.back() = strdup(text.c_str());
        if (!found.back())
            throw std::bad_alloc();
    }
    if (!matched)
        return 0;
    // At least one element is allocated, so a listing with no names still gives a non-null array
    // with count 0.
    char** items = new char*[found.empty() ? 1 : found.size()];
    std::copy(found.begin(), found.end(), items);
    table.items = items;
    table.count = static_cast<int>(found.size());
    table.cursor = 0;
    // Clearing found stops Listing's destructor from freeing texts the table now owns.
    found.clear();  // the table owns them now
    return 1;
}
