// The text of an OBJ file checked line by line on its way to the OBJ reader.
#include "tools/obj_lines.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "tools/export_host.h"

namespace zkhost {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The relative index handed on for one the reader would wrap.
constexpr char kBeforeTheFirst[] = "-2147483648";

// Where the index the reader reads at `c` (as atoi does) lies in the line
// when it is beyond the reader's 32-bit range; an empty span otherwise.
std::pair<const char*, const char*> wrappedIndex(const char* c)
{
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(c, &end, 10);
    if (end == c || (errno != ERANGE && v >= INT_MIN && v <= INT_MAX)) return {nullptr, nullptr};
    return {c + std::strspn(c, " \t\n\v\f\r"), end};
}

}  // namespace

ObjLines::ObjLines(std::FILE* file, const std::string& path, int maxFaceCorners)
    : file_(file), path_(path), maxFaceCorners_(maxFaceCorners)
{
}

std::streambuf::int_type ObjLines::underflow()
{
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!error_.empty() || !readLine() || !checkLine()) return traits_type::eof();
    line_ += '\n';
    setg(line_.data(), line_.data(), line_.data() + line_.size());
    return traits_type::to_int_type(*gptr());
}

bool ObjLines::readLine()
{
    line_.clear();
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

bool ObjLines::checkLine()
{
    ++lineNumber_;
    const char* p = line_.c_str();
    while (isSpace(*p)) ++p;
    if (p[0] == 'v' && isSpace(p[1])) return checkValues(p + 2, 0);
    if (p[0] == 'v' && p[1] == 't' && isSpace(p[2])) return checkValues(p + 3, 1);
    if (p[0] == 'v' && p[1] == 'n' && isSpace(p[2])) return checkValues(p + 3, 2);
    if (p[0] == 'f' && isSpace(p[1])) return checkFace(p + 2);
    return true;
}

// Positions, map coordinates and normals: each value a finite number, in
// single precision too.
bool ObjLines::checkValues(const char* q, int kind)
{
    static const char* const what[3] = {"vertex ", "texture coordinate ", "normal "};
    const long number = ++numbers_[kind];
    for (int k = 0; k < 3; ++k) {
        while (isSpace(*q)) ++q;
        if (!*q) break;
        const char* start = q;
        while (*q && !isSpace(*q)) ++q;
        const std::string word(start, q);
        char* end = nullptr;
        const double v = std::strtod(word.c_str(), &end);
        if (end == word.c_str()) continue;
        const char* fault = !std::isfinite(v)                     ? "a finite number"
                            : !std::isfinite(static_cast<float>(v)) ? "a finite single-precision number"
                                                                    : nullptr;
        if (fault) {
            error_ = path_ + ":" + std::to_string(lineNumber_) + ": " + what[kind] + std::to_string(number) +
                     " has a " + (kind == 0 ? "coordinate" : "value") + " that is not " + fault + " (\"" +
                     printable(word) + "\")";
            return false;
        }
    }
    return true;
}

// Faces: at most maxFaceCorners_ corners; each index of a corner (vertex,
// map coordinate, normal, read where the reader reads them) inside the
// reader's range or handed on as an index before the first.
bool ObjLines::checkFace(const char* q)
{
    ++faceNumber_;
    long corners = 0;
    std::vector<std::pair<size_t, size_t>> wrapped;  // spans of line_
    auto check = [&](const char* c) {
        const auto span = wrappedIndex(c);
        if (!span.first) return;
        const size_t from = size_t(span.first - line_.c_str());
        // "1/ 99999999999" reads the next corner's index twice.
        if (wrapped.empty() || wrapped.back().first != from)
            wrapped.emplace_back(from, size_t(span.second - line_.c_str()));
    };
    while (*q) {
        while (isSpace(*q)) ++q;
        if (!*q) break;
        ++corners;
        const char* c = q;
        check(c);
        c += std::strcspn(c, "/ \t");
        if (*c == '/') {
            ++c;
            if (*c != '/') {
                check(c);
                c += std::strcspn(c, "/ \t");
                if (*c != '/') c = nullptr;
            }
            if (c) check(c + 1);
        }
        while (*q && !isSpace(*q)) ++q;
    }
    if (corners > maxFaceCorners_) {
        error_ = path_ + ":" + std::to_string(lineNumber_) + ": face " + std::to_string(faceNumber_) + " has " +
                 std::to_string(corners) + " corners; faces of at most " + std::to_string(maxFaceCorners_) +
                 " corners can be imported";
        return false;
    }
    if (corners < 3) ++shortFaces_;
    for (auto it = wrapped.rbegin(); it != wrapped.rend(); ++it)
        line_.replace(it->first, it->second - it->first, kBeforeTheFirst);
    return true;
}

}  // namespace zkhost
