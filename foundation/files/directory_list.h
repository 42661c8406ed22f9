// Listing a folder into a StringTable of full paths.
//
// listDirectory(table, pattern): the pattern is a folder part up to its last
// '/' (or backslash) followed by a name pattern with the wildcards of
// fnmatch (*, ?, [...]), matched case-sensitively; "." and names beginning
// with ".." are left out. Symbolic links are left out as well, so a listing
// never leads out of the folder it was given, unless the caller asks for
// them with ListLinks::Include (the link's own name is matched and listed;
// what it points to is the caller's to check). Each text is the folder part
// followed by the name, in the order the system returns them. Returns 0 and
// leaves the table alone when the folder cannot be read or nothing matches;
// else 1. The listing does not free earlier items: list into an empty table.
// Memory that runs out throws std::bad_alloc (the table as it was): no name
// is left out of a listing for want of it.
#pragma once

class StringTable {
public:
    StringTable() = default;
    // An empty table, then listDirectory(*this, pattern).
    explicit StringTable(const char* pattern);
    ~StringTable() { freeMem(); }
    StringTable(const StringTable&) = delete;
    StringTable& operator=(const StringTable&) = delete;

    // Deletes every text and the array.
    void freeMem();
    bool isEmpty() const { return count == 0; }
    int getCount() const { return count; }
    // The text at index, or null outside 0 .. count - 1.
    const char* get(int index) const;
    void rewind() { cursor = 0; }
    // The text at the cursor, which moves on; null after the last.
    const char* next();
    // Sorts by unsigned byte values (as strcmp), null texts first.
    void sort();

    char** items = nullptr;  // owned array of owned texts
    int count = 0;
    int cursor = 0;          // the next item for next()
};

enum class ListLinks { Skip, Include };

int listDirectory(StringTable& table, const char* pattern, ListLinks links = ListLinks::Skip);
