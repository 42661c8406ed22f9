// The text of an OBJ file checked line by line on its way to the OBJ reader.
#include "tools/obj_lines.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tools/count_noun.h"

namespace zkhost {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Words end at a space or a tab only: a NUL byte is part of its word.
const char* wordEnd(const char* p, const char* end)
{
    while (p != end && !isSpace(*p)) ++p;
    return p;
}

const char* skipSpace(const char* p, const char* end)
{
    while (p != end && isSpace(*p)) ++p;
    return p;
}

// Where the comment of the text from `begin` (a line's start, or the place
// after a space) to `end` begins: at a "#" that begins a word. `end` when
// it has none.
const char* commentStart(const char* begin, const char* end)
{
    for (const char* p = begin; p != end; ++p) {
        p = static_cast<const char*>(std::memchr(p, '#', size_t(end - p)));
        if (!p) return end;
        if (p == begin || isSpace(p[-1])) return p;
    }
    return end;
}

constexpr char kByteOrderMark[] = "\xef\xbb\xbf";

// The longest value word, and the most significant exponent digits, that
// the reader's arithmetic takes as it is: it counts digits and builds the
// exponent in ints, and takes powers of the exponent in double precision.
constexpr long kReaderWordLength = 32;
constexpr int kReaderExponentDigits = 2;

enum class Word { number, notFinite, notFiniteSingle, notANumber };

// Powers of ten that single precision holds exactly.
constexpr float kExactPowersOfTen[11] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

// The value word that begins at `from` (it ends at a space, a tab or `end`;
// `to` is set to its end): a decimal number ([+-] digits [. [digits]] or
// [+-] . digits, then [eE] [+-] digits) read into `value`, correctly rounded
// to single precision (a value too small for it is 0 with its sign), in one
// pass. Words strtod reads as infinite or not a number ("nan", "inf") are
// told apart from words that are no number. `risky` is set for a word the
// reader's own arithmetic cannot take.
Word readValue(const char* from, const char* end, const char*& to, float& value, bool& risky)
{
    const char* p = from;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    // Every digit goes into the mantissa; it is exact while they are at
    // most 19.
    uint64_t mantissa = 0;
    const char* const digitsFrom = p;
    while (p != end && isDigit(*p)) mantissa = mantissa * 10 + uint64_t(*p++ - '0');
    const char* point = nullptr;  // the decimal point, if any
    long fractionDigits = 0;
    if (p != end && *p == '.') {
        point = p++;
        while (p != end && isDigit(*p)) mantissa = mantissa * 10 + uint64_t(*p++ - '0');
        fractionDigits = long(p - point) - 1;
    }
    const long count = long(p - digitsFrom) - (point ? 1 : 0);
    const char* const digitsTo = p;
    bool digits = count > 0;
    long long exponent = 0;
    long exponentDigits = 0;
    if (digits && p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p != end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        const char* e = p;
        while (p != end && *p == '0') ++p;
        const char* s = p;
        for (; p != end && isDigit(*p); ++p)
            if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
        if (p == e) digits = false;
        exponentDigits = long(p - s);
        if (negativeExponent) exponent = -exponent;
    }
    if (!digits || (p != end && !isSpace(*p))) {
        to = wordEnd(p, end);
        const std::string word(from, to);
        char* stop = nullptr;
        const double v = std::strtod(word.c_str(), &stop);
        return *stop == '\0' && !std::isfinite(v) ? Word::notFinite : Word::notANumber;
    }
    to = p;
    risky = to - from > kReaderWordLength || exponentDigits > kReaderExponentDigits;
    // Most words: a mantissa and a power of ten that single precision holds
    // exactly, whose one product or quotient is correctly rounded.
    const long long power = exponent - fractionDigits;
    if (count <= 19 && mantissa <= (1u << 24) && power >= -10 && power <= 10) {
        const float m = float(mantissa);
        value = power < 0 ? m / kExactPowersOfTen[-power] : m * kExactPowersOfTen[power];
        if (negative) value = -value;
        return Word::number;
    }
    // from_chars reads no leading "+".
    const char* const number = *from == '+' ? from + 1 : from;
    const std::from_chars_result r = std::from_chars(number, to, value);
    if (r.ptr != to) return Word::notANumber;
    if (r.ec == std::errc()) return Word::number;
    if (r.ec != std::errc::result_out_of_range) return Word::notANumber;
    // Too small or too large: the decimal exponent of the first significant
    // digit tells which.
    long long magnitude = 0;
    for (const char* q = digitsFrom; q != digitsTo; ++q) {
        if (*q == '.' || *q == '0') continue;
        magnitude = !point || q < point ? (point ? point : digitsTo) - q - 1 : -(q - point);
        break;
    }
    if (magnitude + exponent < 0) {
        value = negative ? -0.0f : 0.0f;
        return Word::number;
    }
    double wide = 0;
    const std::from_chars_result rd = std::from_chars(number, to, wide);
    return rd.ec == std::errc() ? Word::notFiniteSingle : Word::notFinite;
}

// The shortest text that reads back as `value`.
std::string shortestText(float value)
{
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
    return std::string(text, r.ptr);
}

// A corner's index the corner does not have; indices of more than 12
// digits are held as kWideIndex, beyond any 32-bit index.
constexpr long long kNoIndex = LLONG_MIN;
constexpr long long kWideIndex = 1LL << 40;

// The corner word that begins at `from` (it ends at a space, a tab or
// `end`; `to` is set to its end): "v", "v/vt", "v//vn" or "v/vt/vn", each
// index [+-] digits, read into `index` (vertex, map coordinate, normal) in
// one pass. False when the word is no corner.
inline bool readCorner(const char* from, const char* end, const char*& to, long long index[3])
{
    index[0] = index[1] = index[2] = kNoIndex;
    const char* p = from;
    for (int part = 0;; ++part) {
        const char* s = p;
        const bool negative = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-')) ++p;
        const char* d = p;
        uint64_t v = 0;
        while (p != end && isDigit(*p)) v = v * 10 + uint64_t(*p++ - '0');
        const bool wordEnds = p == end || isSpace(*p);
        if (p == d) {
            // Only the map index may be left out, and only before a normal index.
            if (p != s || part != 1 || wordEnds || *p != '/') {
                to = wordEnd(p, end);
                return false;
            }
        } else {
            // Leading zeros are no digits of the index (the reader reads
            // "0000000000001" as 1).
            const char* significant = d;
            while (significant != p && *significant == '0') ++significant;
            const long long i = p - significant > 12 ? kWideIndex : static_cast<long long>(v);
            index[part] = negative ? -i : i;
        }
        if (wordEnds) {
            to = p;
            return true;
        }
        if (*p != '/' || part == 2) {
            to = wordEnd(p, end);
            return false;
        }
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
const char* const kListNames[3] = {"vertex list", "texture coordinate list", "normal list"};

std::string countOf(long n, int kind)
{
    const char* const one[3] = {"vertex", "texture coordinate", "normal"};
    const char* const many[3] = {"vertices", "texture coordinates", "normals"};
    return std::to_string(n) + " " + zktools::countNoun(n, one[kind], many[kind]);
}

// What one value of an element is called.
const char* valueNoun(int kind, int value) { return kind == 0 && value < 3 ? "coordinate" : "value"; }

}  // namespace

ObjLines::ObjLines(std::FILE* file, const std::string& path, int maxFaceCorners)
    : file_(file), path_(path), maxFaceCorners_(std::min(maxFaceCorners, 255))
{
}

std::streambuf::int_type ObjLines::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ended_) return traits_type::eof();
    int kind = -1;
    if (!error_.empty() || !readLine() || !checkLine(kind)) {
        // At the end of the whole text, an index may still lie past the
        // end of its list.
        if (error_.empty()) checkIndicesAtEnd();
        ended_ = true;
        setg(nullptr, nullptr, nullptr);
        return traits_type::eof();
    }
    if (kind == kNotRead) {
        line_.clear();
    } else {
        for (auto it = replacements_.rbegin(); it != replacements_.rend(); ++it)
            line_.replace(it->at, it->length, it->text);
    }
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
    // A comment ends at its line's end, a "\" in it too. Each part is
    // searched for a comment once: after the space that a "\" leaves, a part
    // begins as a line does.
    size_t part = 0;
    while (!line_.empty() && line_.back() == '\\' &&
           commentStart(line_.data() + part, lineEnd()) == lineEnd()) {
        line_.back() = ' ';
        const size_t join = line_.size();
        if (!readFileLine()) break;
        joins_.push_back(join);
        part = join;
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
            nextEnd_[0] = nextEnd_[1] = -1;
            if (size_ == 0) {
                if (std::ferror(file_)) {
                    error_ = "cannot read " + path_ + ": " + std::strerror(errno);
                    return false;
                }
                return any;
            }
            if (atStart_) {
                atStart_ = false;
                if (size_ >= 3 && std::memcmp(buffer_, kByteOrderMark, 3) == 0) at_ = 3;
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
        // The line ends at the first "\n" or "\r"; where the next of each
        // lies in the buffer is kept, so a file of one kind of line end is
        // searched once for the other.
        for (int k = 0; k < 2; ++k) {
            if (nextEnd_[k] >= long(at_)) continue;
            const void* const found = std::memchr(from, k == 0 ? '\n' : '\r', size_t(end - from));
            nextEnd_[k] = found ? long(static_cast<const char*>(found) - buffer_) : long(size_);
        }
        const char* const to = buffer_ + std::min(nextEnd_[0], nextEnd_[1]);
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
    return path_ + ":" + std::to_string(lineAt(size_t(at - line_.data()))) + ": ";
}

int ObjLines::kindOfLine(const char*& p) const
{
    const char* const end = lineEnd();
    p = skipSpace(line_.data(), end);
    const char* const w = wordEnd(p, end);
    const size_t n = size_t(w - p);
    int kind = kNotRead;
    if (n == 0 || p[0] == '#') {
        kind = kOther;
    } else if (n == 1) {
        switch (p[0]) {
        case 'v': kind = 0; break;
        case 'f': kind = 3; break;
        case 't': kind = kNotRead; break;
        case 'g': case 'o': case 's': kind = kOther; break;
        default: break;
        }
    } else if (n == 2 && p[0] == 'v') {
        kind = p[1] == 't' ? 1 : p[1] == 'n' ? 2 : kNotRead;
    } else if (n == 2 && p[0] == 'f' && p[1] == 'o') {
        kind = 3;  // the older name of "f"
    } else if (n == 6 && (std::memcmp(p, "usemtl", 6) == 0 || std::memcmp(p, "mtllib", 6) == 0)) {
        kind = kOther;
    }
    if (kind != kOther) p = w;
    return kind;
}

void ObjLines::countNotRead(const char* keyword, const char* keywordEnd)
{
    size_t n = size_t(keywordEnd - keyword);
    if (n >= 3 && std::memcmp(keyword, kByteOrderMark, 3) == 0) n = 3;  // one kind, whatever follows the mark
    auto it = std::find_if(notRead_.begin(), notRead_.end(), [&](const NotRead& k) {
        return !k.others && k.keyword.size() == n && std::memcmp(k.keyword.data(), keyword, n) == 0;
    });
    if (it == notRead_.end()) {
        // Lines of kinds past the named ones are counted together.
        const bool others = notRead_.size() >= kNamedNotReadKinds;
        if (others && notRead_.back().others)
            it = notRead_.end() - 1;
        else
            it = notRead_.insert(notRead_.end(),
                                 NotRead{others ? std::string() : std::string(keyword, n), 0, firstLine_, others});
    }
    ++it->lines;
}

std::string ObjLines::notReadText() const
{
    if (notRead_.empty()) return std::string();
    long lines = 0;
    std::string kinds;
    for (const NotRead& k : notRead_) {
        lines += k.lines;
        kinds += kinds.empty() ? " " : ", ";
        kinds += std::to_string(k.lines) + " " +
                 (k.others                          ? std::string("of other kinds")
                  : k.keyword == kByteOrderMark ? std::string("beginning with a byte-order mark")
                                                     : shown(k.keyword.data(), k.keyword.data() + k.keyword.size())) +
                 (k.lines == 1 ? " (" : " (the first at ") + path_ + ":" + std::to_string(k.firstLine) + ")";
    }
    return std::to_string(lines) + " " + zktools::countNoun(lines, "line", "lines") + " not read:" + kinds;
}

bool ObjLines::checkLine(int& kind)
{
    replacements_.clear();
    const char* const begin = line_.data();
    const char* const end = lineEnd();
    // A NUL byte would end the line for the reader; in a comment it ends
    // nothing the reader reads.
    if (const void* nul = std::memchr(begin, '\0', line_.size())) {
        const char* const at = static_cast<const char*>(nul);
        if (commentStart(begin, at) == at) {
            const char* from = at;
            while (from != begin && !isSpace(from[-1])) --from;
            error_ = where(at) + "the line holds a NUL byte (" + shown(from, wordEnd(at, end)) + ")";
            return false;
        }
    }
    const char* p = nullptr;
    kind = kindOfLine(p);
    if (kind == kOther) return true;
    if (kind == kNotRead) {
        countNotRead(skipSpace(begin, p), p);
        return true;
    }
    // The reader gets an element line without its comment, and "fo" as "f".
    const char* const comment = commentStart(p, end);
    if (kind == 3 && p - skipSpace(begin, p) == 2) replacements_.push_back({size_t(p - 2 - begin), 2, "f"});
    if (!(kind == 3 ? checkFace(p, comment) : checkValues(p, comment, kind))) return false;
    if (comment != end) replacements_.push_back({size_t(comment - begin), size_t(end - comment), std::string()});
    return true;
}

// Positions, map coordinates and normals: each value wholly a decimal
// number, finite in single precision, as many as the element needs.
bool ObjLines::checkValues(const char* q, const char* end, int kind)
{
    const long number = ++numbers_[kind];
    const int kept = kind == 1 ? 2 : 3;
    float element[3] = {0.0f, 0.0f, 0.0f};
    int values = 0;
    for (;; ++values) {
        q = skipSpace(q, end);
        if (q == end) break;
        const char* const start = q;
        float value = 0.0f;
        bool risky = false;
        const Word w = readValue(start, end, q, value, risky);
        if (w != Word::number) {
            error_ = where(start) + kElementNames[kind] + std::to_string(number) + " has a " +
                     valueNoun(kind, values) + " that is not " +
                     (w == Word::notFinite         ? "a finite number"
                      : w == Word::notFiniteSingle ? "a finite single-precision number"
                                                   : "a number") +
                     " (" + shown(start, q) + ")";
            return false;
        }
        if (values < kept) element[values] = value;
        if (risky) replacements_.push_back({size_t(start - line_.data()), size_t(q - start), shortestText(value)});
    }
    const int needed = kind == 1 ? 1 : 3;
    if (values < needed) {
        const char* noun = kind == 0 ? "coordinate" : "value";
        error_ = where(line_.data()) + kElementNames[kind] + std::to_string(number) + " has " +
                 (values == 0 ? std::string("no ") + noun : std::to_string(values) + " " + noun + "s") + "; " +
                 (kind == 0 ? "a vertex needs three" : kind == 1 ? "it needs at least one" : "a normal needs three");
        return false;
    }
    for (int i = 0; i < kept; ++i) values_[kind].push_back(element[i]);
    return true;
}

// Faces: at most maxFaceCorners_ corners, each one of the corner forms with
// its indices inside their lists as far as the lines so far tell.
bool ObjLines::checkFace(const char* q, const char* end)
{
    const long number = ++numbers_[3];
    long corners = 0;
    uint32_t key = 0;
    for (;;) {
        q = skipSpace(q, end);
        if (q == end) break;
        const char* const start = q;
        ++corners;
        long long index[3];
        long fromZero[2] = {-1, -1};  // the vertex and map index from 0; -1: none
        if (!readCorner(start, end, q, index)) {
            error_ = where(start) + "face " + std::to_string(number) +
                     " has a corner that is not v, v/vt, v//vn or v/vt/vn with whole-number indices (" +
                     shown(start, q) + ")";
            return false;
        }
        for (int k = 0; k < 3; ++k) {
            const long long i = index[k];
            if (i == kNoIndex) continue;
            if (i > 0 && i <= INT_MAX) {
                if (i > largestIndex_[k]) largestIndex_[k] = i;
                if (k < 2) fromZero[k] = long(i - 1);
                continue;
            }
            if (i < 0 && i >= -INT_MAX && -i <= numbers_[k]) {
                if (k < 2) fromZero[k] = long(numbers_[k] + i);
                continue;
            }
            error_ = where(start) + "face " + std::to_string(number) + " has a corner outside the " + kListNames[k] +
                     " (" + shown(start, q) + "): " +
                     (i == 0                            ? std::string("indices count from 1")
                      : i > INT_MAX || i < -INT_MAX ? std::string("beyond the reader's 32-bit indices")
                                                        : countOf(numbers_[k], k) + " come before the face");
            return false;
        }
        key = faceKey(faceKey(key, fromZero[0]), fromZero[1]);
    }
    if (corners > maxFaceCorners_) {
        error_ = where(line_.data()) + "face " + std::to_string(number) + " has " + std::to_string(corners) +
                 " corners; faces of at most " + std::to_string(maxFaceCorners_) + " corners can be imported";
        return false;
    }
    if (corners < 3 && ++shortFaces_ == 1) firstShortFaceLine_ = firstLine_;
    faceCorners_.push_back(static_cast<unsigned char>(corners));
    faceKeys_.push_back(key);
    return true;
}

// A corner may name an element that comes later in the file: at the end,
// the first face with an index past the end of its list is refused.
bool ObjLines::checkIndicesAtEnd()
{
    const long counts[3] = {numbers_[0], numbers_[1], numbers_[2]};
    if (largestIndex_[0] <= counts[0] && largestIndex_[1] <= counts[1] && largestIndex_[2] <= counts[2]) return true;
    rewind();
    while (readLine()) {
        const char* p = nullptr;
        if (kindOfLine(p) != 3) continue;
        const long number = ++numbers_[3];
        const char* const end = commentStart(p, lineEnd());
        for (p = skipSpace(p, end); p != end; p = skipSpace(p, end)) {
            const char* const start = p;
            long long index[3];
            if (!readCorner(start, end, p, index)) continue;
            for (int k = 0; k < 3; ++k) {
                if (index[k] == kNoIndex || index[k] <= counts[k]) continue;
                error_ = where(start) + "face " + std::to_string(number) + " has a corner outside the " +
                         kListNames[k] + " (" + shown(start, p) + "): the file has " + countOf(counts[k], k);
                return false;
            }
        }
    }
    if (error_.empty()) error_ = path_ + ": a face has a corner outside its lists (the file changed while read)";
    return false;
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
        if (k == kOther || k == kNotRead) continue;
        ++numbers_[k];
        if (k == 3) {
            const char* const end = commentStart(p, lineEnd());
            int corners = 0;
            for (p = skipSpace(p, end); p != end && corners < 3; p = skipSpace(wordEnd(p, end), end)) ++corners;
            if (corners < 3) continue;
            ++keptFaces_;
        }
        located_ = k;
        if (k == wanted && (k == 3 ? keptFaces_ : numbers_[k]) == number) return true;
    }
    return false;
}

long ObjLines::fileNumber() const { return located_ < 0 ? 0 : numbers_[located_]; }

}  // namespace zkhost
