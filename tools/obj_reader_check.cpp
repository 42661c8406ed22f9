// The OBJ reader's elements and faces against the lines they come from.
#include "tools/obj_reader_check.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "tools/count_noun.h"

namespace zkhost {

namespace {

// The memcmp in compareWithReader sets the reader's values against the floats of ObjLines byte for
// byte, which needs the two types to be of one size.
static_assert(sizeof(tinyobj::real_t) == sizeof(float), "the reader keeps values in single precision");

// The reader builds a value in its own double arithmetic before rounding it
// to single precision: a value it gives is the line's when it lies within a
// few units in the last place.
bool sameValue(float line, float reader)
{
    // Equal values pass at once, so 0 and -0 match, and so does the common case where the reader
    // rounded exactly as ObjLines did.
    if (line == reader) return true;
    if (!std::isfinite(reader)) return false;
    // 1e-6 is about eight units in the last place of a float (one unit at 1.0 is 2^-23, about
    // 1.19e-7); the added FLT_MIN lets two values at or next to zero match, where the relative
    // bound alone would be zero.
    return std::fabs(line - reader) <= 1e-6f * std::max(std::fabs(line), std::fabs(reader)) + FLT_MIN;
}

// "3 vertices": the number, then the noun countNoun picks for it from the singular and plural
// given.
std::string counted(long n, const char* one, const char* many)
{
    return std::to_string(n) + " " + zktools::countNoun(n, one, many);
}

// "path:LINE: " of the `number`-th element of `kind`, or "path: " when the
// file has no such element.
std::string placeOf(ObjLines& text, ObjElement kind, long number)
{
    // locate reads the file again and moves `text` to that element, so line() and fileNumber()
    // afterwards describe it.
    if (!text.locate(kind, number)) return text.path() + ": ";
    return text.path() + ":" + std::to_string(text.line()) + ": ";
}

}  // namespace

// Vertices, map coordinates and normals are compared list by list and the first list that differs
// returns; only when all three agree are the faces walked, with the element counts of the lines
// kept in counts to bound the corners' indices.
std::string compareWithReader(ObjLines& text, const tinyobj::attrib_t& attrib,
                              const std::vector<tinyobj::shape_t>& shapes)
{
    const struct {
        ObjElement kind;
        const std::vector<float>& lines;
        const std::vector<tinyobj::real_t>& reader;
        size_t stride;
        const char *one, *many;
    } lists[] = {{ObjElement::vertex, text.positions(), attrib.vertices, 3, "vertex", "vertices"},
                 {ObjElement::mapCoordinate, text.mapCoordinates(), attrib.texcoords, 2, "texture coordinate",
                  "texture coordinates"},
                 {ObjElement::normal, text.normals(), attrib.normals, 3, "normal", "normals"}};
    long counts[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        const auto& list = lists[k];
        // Both counts are of whole elements; a reader list whose size is not a multiple of the
        // stride is caught below by the size test.
        const size_t lines = list.lines.size() / list.stride, read = list.reader.size() / list.stride;
        counts[k] = long(lines);
        // The elements both lists have; it shrinks to the first element whose values differ.
        size_t first = std::min(lines, read);
        // The reader mostly rounds as the lines were read: the same bytes.
        const bool same = first > 0 && std::memcmp(list.lines.data(), list.reader.data(),
                                                   first * list.stride * sizeof(float)) == 0;
        // Runs only when the bytes differ; value i belongs to element i / stride, so with stride 3
        // a difference at value 7 makes first 2, reported as number 3.
        for (size_t i = 0; i < first * list.stride && !same; ++i)
            if (!sameValue(list.lines[i], list.reader[i])) {
                first = i / list.stride;
                break;
            }
        // A list passes only with as many elements as lines, equal values and no trailing partial
        // element.
        if (first == lines && lines == read && list.reader.size() == read * list.stride) continue;
        // From 1; when all shared values agree but the counts differ, this names the element one
        // past the shorter list: with 5 lines and 4 read, element 5.
        const long number = long(first) + 1;
        return placeOf(text, list.kind, number) + list.one + " " + std::to_string(number) +
               " is not what the OBJ reader gave: it gave " + counted(long(read), list.one, list.many) + " for " +
               counted(long(lines), (std::string(list.one) + " line").c_str(), (std::string(list.one) + " lines").c_str()) +
               (first < std::min(lines, read) ? ", and other values for this one" : "");
    }

    // Faces: the reader keeps those of at least three corners, in the order
    // of the file, shape after shape.
    const std::vector<unsigned char>& corners = text.faceCorners();
    const std::vector<uint32_t>& keys = text.faceKeys();
    const long lines = long(std::count_if(corners.begin(), corners.end(), [](unsigned char n) { return n >= 3; }));
    long read = 0;
    for (const tinyobj::shape_t& s : shapes) read += long(s.mesh.num_face_vertices.size());
    // Indices here count from 0 and must lie below the number of lines of their kind; map and
    // normal indices may be -1, meaning the corner has none, a vertex index may not.
    auto inside = [&](int index, int k, bool optional) {
        return (optional && index == -1) || (index >= 0 && index < counts[k]);
    };
    long parted = 0;  // the first face, from 1, where the reader's faces and the lines part
    std::string why;
    size_t line = 0;  // in corners
    long face = 0;
    for (size_t s = 0; s < shapes.size() && parted == 0; ++s) {
        const tinyobj::mesh_t& mesh = shapes[s].mesh;
        // The offset in this shape's indices of face f's first corner; each shape keeps its own
        // indices, so it starts again at 0.
        size_t first = 0;
        for (size_t f = 0; f < mesh.num_face_vertices.size() && parted == 0; ++f) {
            ++face;
            while (line < corners.size() && corners[line] < 3) ++line;
            const unsigned n = mesh.num_face_vertices[f];
            // The reader has more faces than there are kept lines; no further reason is added.
            if (line == corners.size()) {
                parted = face;
            } else if (n != corners[line] || first + n > mesh.indices.size()) {
                parted = face;
                why = ", and " + counted(long(n), "corner", "corners") + " for this one";
            } else {
                for (unsigned c = 0; c < n && parted == 0; ++c) {
                    const tinyobj::index_t& i = mesh.indices[first + c];
                    if (!inside(i.vertex_index, 0, false) || !inside(i.texcoord_index, 1, true) ||
                        !inside(i.normal_index, 2, true)) {
                        parted = face;
                        why = ", and an index outside its list at corner " + std::to_string(c + 1) + " of this one";
                    }
                }
                // The key folds each corner's vertex index, then its map index, through faceKey as
                // ObjLines does for the line, so the corners must match in order; normal indices
                // take no part in it.
                uint32_t key = 0;
                for (unsigned c = 0; c < n; ++c)
                    key = ObjLines::faceKey(ObjLines::faceKey(key, mesh.indices[first + c].vertex_index),
                                            mesh.indices[first + c].texcoord_index);
                if (parted == 0 && key != keys[line]) {
                    parted = face;
                    why = ", and other corners for this one";
                }
            }
            first += n;
            ++line;
        }
    }
    // The reader stopped short of the lines: with 4 kept lines and 3 faces that all matched, face
    // 4 is named.
    if (parted == 0 && read != lines) parted = face + 1;
    if (parted == 0) return std::string();
    // locate counts only kept faces, while fileNumber numbers the face among all face lines, so
    // the message uses the file's own count.
    const bool located = text.locate(ObjElement::face, parted);
    return (located ? text.path() + ":" + std::to_string(text.line()) + ": face " + std::to_string(text.fileNumber())
                    : text.path() + ": a face") +
           " is not what the OBJ reader gave: it gave " + counted(read, "face", "faces") + " for " +
           counted(lines, "line", "lines") + " of three or more corners" + why;
}

std::string readerFailure(const std::string& path, const std::string& readerText)
{
    std::string text;
    // The text is split at "\n"; after the last line end is the size, so at goes past the size and
    // the loop ends.
    for (size_t at = 0; at < readerText.size();) {
        size_t end = readerText.find('\n', at);
        if (end == std::string::npos) end = readerText.size();
        size_t last = end;
        while (last > at && std::isspace(static_cast<unsigned char>(readerText[last - 1]))) --last;
        if (last > at) text += (text.empty() ? "" : "; ") + readerText.substr(at, last - at);
        at = end + 1;
    }
    // The reader names a line as "line N" or "line: N".
    std::string line;
    // Each "line" in turn is tried until one is followed, after an optional ":" and spaces, by a
    // number.
    for (size_t at = text.find("line"); at != std::string::npos && line.empty(); at = text.find("line", at + 4)) {
        size_t digits = at + 4;
        if (digits < text.size() && text[digits] == ':') ++digits;
        while (digits < text.size() && text[digits] == ' ') ++digits;
        size_t end = digits;
        while (end < text.size() && end - digits < 18 && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end > digits && (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end]))))
            line = text.substr(digits, end - digits);
    }
    // A reader text of only white space or nothing still gives a reason.
    if (text.empty()) text = "it gave no reason";
    return line.empty() ? path + ": the OBJ reader stopped: " + text
                        : path + ":" + line + ": the OBJ reader stopped at this line: " + text;
}

}  // namespace zkhost
