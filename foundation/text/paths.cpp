// Normal forms and parts of '/' path texts.
#include "foundation/text/paths.h"

#include "foundation/text/textedit.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// text with its runs of '/' collapsed.
std::string collapsed(const char* text) {
    // Example: "a//b///c" gives "a/b/c", and a leading "//" becomes "/".
    std::string out;
    out.reserve(std::strlen(text));
    for (const char* p = text; *p; ++p)
        if (!(*p == '/' && !out.empty() && out.back() == '/'))
            out.push_back(*p);
    return out;
}

std::string resolve(const std::string& text) {
    if (text.empty())
        return text;
    const bool absolute = text[0] == '/';
    // Splitting loses a final '/', so it is remembered here and put back only when some part
    // remains.
    const bool trailing = text.size() > 1 && text.back() == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // i <= size lets the loop visit the empty part after a final '/'; empty and "." parts are
    // dropped, so "a//./b" yields just a and b.
    while (i <= text.size()) {
        size_t j = text.find('/', i);
        if (j == std::string::npos)
            j = text.size();
        const std::string part = text.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".")
            continue;
        // ".." cancels the part before it; with none left it is dropped at the root of an absolute
        // path and kept in a relative one: "a/../../b" gives "../b", "/../x" gives "/x".
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!absolute)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0)
            out.push_back('/');
        out += parts[k];
    }
    // Nothing left gives "/" or ".", without a trailing '/', so "a/.." becomes ".".
    if (parts.empty())
        return absolute ? "/" : ".";
    if (trailing)
        out.push_back('/');
    return out;
}

CharString toHandle(const std::string& s) { return CharString(s.c_str()); }

}  // namespace

CharString resolveDots(const CharString& text) {
    if (text.isEmpty() || text.length() == 0)
        return text;
    return toHandle(resolve(text.cStr()));
}

CharString normalizePath(const char* path) {
    if (!path || !*path)
        return CharString("");
    return toHandle(resolve(collapsed(path)));
}

bool pathsEqual(const char* a, const char* b) {
    const bool emptyA = !a || !*a, emptyB = !b || !*b;
    if (emptyA || emptyB)
        return emptyA && emptyB;
    return std::strcmp(normalizePath(a).cStr(), normalizePath(b).cStr()) == 0;
}

CharString parentDir(const char* path) {
    const CharString n = normalizePath(path);
    // end is the index after the last '/', so the parent keeps its separator: "a/b" gives "a/",
    // "/a" gives "/"; a name without '/' gives the empty text.
    const int end = lastSeparatorEnd(n.cStr());
    if (end == 0)
        return CharString();
    CharString out;
    out.set(n.cStr(), end);
    return out;
}

CharString fileNameOf(const char* path) {
    const CharString n = normalizePath(path);
    return CharString(n.cStr() + lastSeparatorEnd(n.cStr()));
}

CharString fileExtension(const char* path) {
    const CharString name = fileNameOf(path);
    // strrchr takes the last dot of the name, a leading one included: ".bashrc" gives "bashrc" and
    // "x.tar.gz" gives "gz".
    const char* dot = std::strrchr(name.cStr(), '.');
    return dot ? CharString(dot + 1) : CharString();
}

CharString joinPath(const char* folder, const char* name) {
    if (!folder || !*folder)
        return normalizePath(name);
    if (!name || !*name)
        return normalizePath(folder);
    // An absolute name ignores the folder: joinPath("/a", "/b") gives "/b".
    if (isAbsolutePath(name))
        return normalizePath(name);
    std::string joined = collapsed(folder);
    // folder is non-empty here, and so is its collapsed form, so back() is valid.
    if (joined.back() != '/')
        joined.push_back('/');
    joined += collapsed(name);
    // Example: joinPath("a/b", "../c") joins to "a/b/../c", which resolves to "a/c".
    return toHandle(resolve(collapsed(joined.c_str())));
}

bool isAbsolutePath(const char* path) { return path && path[0] == '/'; }

bool isRelativePath(const char* path) { return !isAbsolutePath(path); }

int normalizePathInPlace(char* buf) {
    if (!buf || !*buf)
        return 0;
    int removed = trimWhitespace(buf);
    // squeezeAfter gives -1 for a text that has become empty: nothing removed.
    auto squeeze = [&](const char* set, bool fromEnd) {
        const int n = squeezeAfter(buf, '/', set, fromEnd);
        if (n > 0)
            removed += n;
    };
    squeeze(nullptr, false);
    squeeze(" \t\n\v\f\r", true);
    squeeze(nullptr, false);
    return removed;
}

int unifySeparators(char* buf, char separator) {
    if (!buf)
        return 0;
    if (separator == 0)
        separator = '/';
    int changes = 0;
    for (char* p = buf; *p; ++p) {
        // Both '/' and '\\' count as separators; those already equal to separator are not counted
        // as changes.
        if ((*p == '/' || *p == '\\') && *p != separator) {
            *p = separator;
            ++changes;
        }
    }
    if (*buf) {
        const int n = squeezeAfter(buf + 1, separator, nullptr, false);
        if (n > 0)
            changes += n;
    }
    return changes;
}

int lastSeparatorEnd(const char* text) {
    if (!text)
        return 0;
    const char* last = std::strrchr(text, '/');
    // Example: "a/b" gives 2, the index of "b"; a text without '/' gives 0.
    return last ? int(last - text) + 1 : 0;
}

void resizeText(CharString& text, int length, char fill) {
    if (length <= 0) {
        text.release();
        return;
    }
    const int old = text.length();
    text.reserve(length, true);
    char* s = text.cStr();
    // Only the characters beyond the old length are filled; when shrinking, the terminator written
    // at length cuts the text.
    if (length > old)
        std::memset(s + old, fill, size_t(length - old));
    s[length] = 0;
}
