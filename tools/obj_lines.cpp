// The text of an OBJ file checked line by line on its way to the OBJ reader.
#include "tools/obj_lines.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tools/count_noun.h"
#include "tools/export_host.h"

namespace zkhost {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const char* wordEnd(const char* p)
{
    while (*p && !isSpace(*p)) ++p;
    return p;
}

const char* skipSpace(const char* p)
{
    while (isSpace(*p)) ++p;
    return p;
}

// The relative index handed on for one the reader would wrap.
constexpr char kBeforeTheFirst[] = "-2147483648";

// More exponent digits than the reader's arithmetic takes: it then reads
// the word as 0.
constexpr int kReaderExponentDigits = 9;

enum class Word { number, notFinite, notANumber };

// A value word [from, to) as the reader reads it whole: a decimal number
// ([+-] digits [. [digits]] or [+-] . digits, then [eE] [+-] digits). Words
// strtod reads as infinite or not a number ("nan", "inf", an exponent beyond
// the reader's arithmetic) are told apart from words that are no number.
Word classifyValue(const char* from, const char* to)
{
    const char* p = from;
    if (p != to && (*p == '+' || *p == '-')) ++p;
    const char* d = p;
    while (p != to && isDigit(*p)) ++p;
    bool digits = p != d;
    if (p != to && *p == '.') {
        const char* f = ++p;
        while (p != to && isDigit(*p)) ++p;
        digits = digits || p != f;
    }
    bool longExponent = false;
    if (digits && p != to && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != to && (*p == '+' || *p == '-')) ++p;
        while (p != to && *p == '0') ++p;
        const char* e = p;
        while (p != to && isDigit(*p)) ++p;
        if (p == e && !isDigit(e[-1])) digits = false;
        longExponent = p - e > kReaderExponentDigits;
    }
    if (digits && p == to && !longExponent) return Word::number;
    const std::string word(from, to);
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (*end == '\0' && !std::isfinite(v)) return Word::notFinite;
    return digits && p == to ? Word::number : Word::notANumber;
}

// A corner word [from, to): "v", "v/vt", "v//vn" or "v/vt/vn", each index
// [+-] digits. `wide` gets the spans of indices beyond 32 bits.
bool checkCorner(const char* from, const char* to, std::vector<std::pair<const char*, const char*>>& wide)
{
    const char* p = from;
    for (int part = 0;; ++part) {
        const char* s = p;
        if (p != to && (*p == '+' || *p == '-')) ++p;
        const char* d = p;
        while (p != to && isDigit(*p)) ++p;
        if (p == d) {
            // Only the map index may be left out, and only before a normal index.
            if (p != s || part != 1 || p == to || *p != '/') return false;
        } else if (p - d > 9) {
            errno = 0;
            const long long v = std::strtoll(std::string(s, p).c_str(), nullptr, 10);
            if (errno == ERANGE || v < INT_MIN || v > INT_MAX) wide.emplace_back(s, p);
        }
        if (p == to) return true;
        if (*p != '/' || part == 2) return false;
        ++p;
    }
}

// A word as messages show it: quoted, a long one cut in its middle (the
// program that prints the message makes it printable).
std::string shown(const char* from, const char* to)
{
    const size_t n = size_t(to - from);
    if (n <= 48) return "\"" + std::string(from, to) + "\"";
    return "\"" + std::string(from, 24) + "..." + std::string(to - 16, to) + "\", " + std::to_string(n) +
           " characters";
}

const char* const kElementNames[3] = {"vertex ", "texture coordinate ", "normal "};

// What one value of an element is called.
const char* valueNoun(int kind, int value) { return kind == 0 && value < 3 ? "coordinate" : "value"; }

}  // namespace

ObjLines::ObjLines(std::FILE* file, const std::string& path, int maxFaceCorners)
    : file_(file), path_(path), maxFaceCorners_(maxFaceCorners)
{
}

std::streambuf::int_type ObjLines::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!error_.empty() || !readLine() || !checkLine()) return traits_type::eof();
    line_.append(1 + joins_.size(), '\n');
    setg(line_.data(), line_.data(), line_.data() + line_.size());
    return traits_type::to_int_type(*gptr());
}

bool ObjLines::readLine()
{
    line_.clear();
    joins_.clear();
    firstLine_ = nextLine_;
    if (!readFileLine()) return false;
    ++nextLine_;
    while (!line_.empty() && line_.back() == '\\') {
        line_.back() = ' ';
        const size_t join = line_.size();
        if (!readFileLine()) break;
        joins_.push_back(join);
        ++nextLine_;
    }
    return error_.empty();
}

bool ObjLines::readFileLine()
{
    bool any = false;
    for (;;) {
        if (at_ == size_) {
            at_ = 0;
            size_ = std::fread(buffer_, 1, sizeof buffer_, file_);
            if (size_ == 0) {
                if (std::ferror(file_)) {
                    error_ = "cannot read " + path_ + ": " + std::strerror(errno);
                    return false;
                }
                return any;
            }
            if (atStart_) {
                atStart_ = false;
                if (size_ >= 3 && std::memcmp(buffer_, "\xef\xbb\xbf", 3) == 0) at_ = 3;
                if (at_ == size_) continue;
            }
        }
        if (afterCR_) {
            afterCR_ = false;
            if (buffer_[at_] == '\n') {
                ++at_;
                continue;
            }
        }
        const char* const from = buffer_ + at_;
        const char* const end = buffer_ + size_;
        const char* to = from;
        while (to != end && *to != '\n' && *to != '\r') ++to;
        line_.append(from, to);
        any = true;
        at_ = size_t(to - buffer_);
        if (to == end) continue;
        ++at_;
        afterCR_ = *to == '\r';
        return true;
    }
}

long ObjLines::lineAt(size_t offset) const
{
    return firstLine_ + long(std::upper_bound(joins_.begin(), joins_.end(), offset) - joins_.begin());
}

std::string ObjLines::where(const char* at) const
{
    return path_ + ":" + std::to_string(lineAt(size_t(at - line_.c_str()))) + ": ";
}

int ObjLines::kindOfLine(const char*& p) const
{
    p = skipSpace(line_.c_str());
    if (p[0] == 'v' && isSpace(p[1])) return p += 2, 0;
    if (p[0] == 'v' && p[1] == 't' && isSpace(p[2])) return p += 3, 1;
    if (p[0] == 'v' && p[1] == 'n' && isSpace(p[2])) return p += 3, 2;
    if (p[0] == 'f' && isSpace(p[1])) return p += 2, 3;
    return -1;
}

bool ObjLines::checkLine()
{
    const char* p = nullptr;
    const int kind = kindOfLine(p);
    if (kind < 0) return true;
    return kind == 3 ? checkFace(p) : checkValues(p, kind);
}

// Positions, map coordinates and normals: each value wholly a decimal
// number, as many as the element needs.
bool ObjLines::checkValues(const char* q, int kind)
{
    const long number = ++numbers_[kind];
    int values = 0;
    for (;; ++values) {
        q = skipSpace(q);
        if (!*q || *q == '#') break;
        const char* const start = q;
        q = wordEnd(q);
        const Word w = classifyValue(start, q);
        if (w != Word::number) {
            error_ = where(start) + kElementNames[kind] + std::to_string(number) + " has a " +
                     valueNoun(kind, values) + " that is not " +
                     (w == Word::notFinite ? "a finite number" : "a number") + " (" + shown(start, q) + ")";
            return false;
        }
    }
    const int needed = kind == 1 ? 1 : 3;
    if (values < needed) {
        const char* noun = kind == 0 ? "coordinate" : "value";
        error_ = where(line_.c_str()) + kElementNames[kind] + std::to_string(number) + " has " +
                 (values == 0 ? std::string("no ") + noun : std::to_string(values) + " " + noun + "s") + "; " +
                 (kind == 0 ? "a vertex needs three" : kind == 1 ? "it needs at least one" : "a normal needs three");
        return false;
    }
    return true;
}

// Faces: at most maxFaceCorners_ corners, each one of the corner forms;
// indices beyond the reader's 32-bit range handed on as an index before the
// first.
bool ObjLines::checkFace(const char* q)
{
    const long number = ++numbers_[3];
    long corners = 0;
    std::vector<std::pair<const char*, const char*>> wide;
    for (;;) {
        q = skipSpace(q);
        if (!*q) break;
        const char* const start = q;
        q = wordEnd(q);
        ++corners;
        if (!checkCorner(start, q, wide)) {
            error_ = where(start) + "face " + std::to_string(number) +
                     " has a corner that is not v, v/vt, v//vn or v/vt/vn with whole-number indices (" +
                     shown(start, q) + ")";
            return false;
        }
    }
    if (corners > maxFaceCorners_) {
        error_ = where(line_.c_str()) + "face " + std::to_string(number) + " has " + std::to_string(corners) +
                 " corners; faces of at most " + std::to_string(maxFaceCorners_) + " corners can be imported";
        return false;
    }
    if (corners < 3) ++shortFaces_;
    for (auto it = wide.rbegin(); it != wide.rend(); ++it) {
        const size_t from = size_t(it->first - line_.c_str());
        line_.replace(from, size_t(it->second - it->first), kBeforeTheFirst);
    }
    return true;
}

void ObjLines::rewind()
{
    std::rewind(file_);
    at_ = size_ = 0;
    atStart_ = true;
    afterCR_ = false;
    nextLine_ = 1;
    std::fill(std::begin(numbers_), std::end(numbers_), 0);
    keptFaces_ = 0;
    error_.clear();
}

bool ObjLines::locate(ObjElement kind, long number)
{
    rewind();
    const int wanted = int(kind);
    while (readLine()) {
        const char* p = nullptr;
        const int k = kindOfLine(p);
        if (k < 0) continue;
        ++numbers_[k];
        if (k == 3) {
            int corners = 0;
            for (p = skipSpace(p); *p && corners < 3; p = skipSpace(wordEnd(p))) ++corners;
            if (corners < 3) continue;
            ++keptFaces_;
        }
        located_ = k;
        if (k == wanted && (k == 3 ? keptFaces_ : numbers_[k]) == number) return true;
    }
    return false;
}

long ObjLines::fileNumber() const { return located_ < 0 ? 0 : numbers_[located_]; }

std::string ObjLines::notFiniteAsRead(ObjElement kind, long number, int value)
{
    const int k = int(kind);
    const std::string element = kElementNames[k] + std::to_string(number) + " has a " + valueNoun(k, value);
    if (locate(kind, number)) {
        const char* p = nullptr;
        kindOfLine(p);
        for (int i = 0;; ++i) {
            p = skipSpace(p);
            if (!*p) break;
            const char* const start = p;
            p = wordEnd(p);
            if (i < value) continue;
            char* end = nullptr;
            const double v = std::strtod(std::string(start, p).c_str(), &end);
            const char* fault = !std::isfinite(v)                     ? "a finite number"
                                : !std::isfinite(static_cast<float>(v)) ? "a finite single-precision number"
                                                                        : "read as a finite number";
            return where(start) + element + " that is not " + fault + " (" + shown(start, p) + ")";
        }
    }
    return path_ + ": " + element + " that is not read as a finite number";
}

}  // namespace zkhost
