// OBJ import in the process: the values that reach the mesh, and what the
// OBJ reader gives held against the lines it was handed.
#include <gtest/gtest.h>

#include <tiny_obj_loader.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/foundation/temp_dir.h"
#include "tools/export_host.h"
#include "tools/obj_lines.h"
#include "tools/obj_reader_check.h"

namespace {

// Fixture over TempDirTest: each test writes its OBJ text into the fixture's directory and hands
// the resulting path to the code under test.
class ObjImport : public TempDirTest {
protected:
    // Writes `text` byte for byte to `name` in the test directory and returns the path. A failed
    // open or short write is reported but does not stop the test, so the import that follows fails
    // on its own terms.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = this->path(name);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        // The && short-circuits: when fopen returns null, fwrite is never called with it.
        EXPECT_TRUE(f && std::fwrite(text.data(), 1, text.size(), f) == text.size()) << path;
        if (f) std::fclose(f);
        return path;
    }
};

// Each value reaches the mesh as its word's value correctly rounded to
// single precision, also where the reader's own arithmetic overflows, reads
// another number or is taken past its ints.
TEST_F(ObjImport, ValuesAreTheirWordsCorrectlyRounded)
{
    const std::string one400 = "0." + std::string(399, '0') + "1e400";  // 400 digits, value 1
    const std::string ten400 = "1" + std::string(400, '0') + "e-400";   // value 1
    // Three faces use all five vertices, and each corner names texture coordinate 1, so every
    // value is carried into the mesh.
    const std::string path = write("values.obj", "v 0e500 0 0\n"
                                                 "v 1 1e-2147483649 0\n"
                                                 "v 1 1 " + one400 + "\n"
                                                 "v 0 1 1e-2147483648\n"
                                                 "v " + ten400 + " 0.674941e8 -0e500\n"
                                                 "vt 0.674941e8 1e-2147483648\n"
                                                 "f 1/1 2/1 3/1\nf 1/1 3/1 4/1\nf 2/1 5/1 3/1\n");
    std::vector<zkhost::ImportedObject> objects;
    std::string error;
    // ASSERT rather than EXPECT, because everything below indexes into `objects`.
    ASSERT_TRUE(zkhost::importObj(path, objects, error)) << error;
    ASSERT_EQ(objects.size(), 1u);
    const mudbox::MeshData& mesh = objects[0].base;
    ASSERT_EQ(mesh.positions.size(), 5u);
    // The last y shows the rounding: 0.674941e8 is 67494100, which lies exactly halfway between
    // the floats 67494096 and 67494104, since floats are 8 apart at this size. Ties go to the even
    // mantissa, 67494096 / 8 = 8436762.
    const float expected[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 1}, {0, 1, 0}, {1, 67494096.0f, 0}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(mesh.positions[i].x, expected[i][0]);
        EXPECT_EQ(mesh.positions[i].y, expected[i][1]);
        EXPECT_EQ(mesh.positions[i].z, expected[i][2]);
    }
    // EXPECT_EQ counts -0 equal to 0, so the sign is checked on its own.
    EXPECT_TRUE(std::signbit(mesh.positions[4].z));  // -0e500
    ASSERT_EQ(mesh.tcs.size(), 1u);
    EXPECT_EQ(mesh.tcs[0].u, 67494096.0f);  // the reader makes it 67494104
    EXPECT_EQ(mesh.tcs[0].v, 0.0f);
}

// Skin weights and tags, extensions of the reader that the import does not
// use, never reach it: its arithmetic would overflow on this tag's number,
// and it refuses this negative joint.
TEST_F(ObjImport, ExtensionLinesTheImportDoesNotUseAreNotRead)
{
    const std::string path = write("ext.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvw 0 -1 0.5\n"
                                              "t crease 2/1/0 1 2 1e-2147483648\nf 1 2 3\n");
    std::vector<zkhost::ImportedObject> objects;
    std::string error;
    ASSERT_TRUE(zkhost::importObj(path, objects, error)) << error;
    ASSERT_EQ(objects.size(), 1u);
    // The mesh stores three entries for the one triangle, which shows the face after the extension
    // lines still got through.
    EXPECT_EQ(objects[0].base.faces.size(), 3u);
}

// Words of every shape read as from_chars reads them: the short way for a
// mantissa and a power of ten single precision holds, the long way for the
// rest, 0 with its sign below the smallest value.
TEST_F(ObjImport, ValueWordsOfEveryShapeAreReadCorrectlyRounded)
{
    // The words cover signs, bare leading or trailing points, leading zeros, upper-case E,
    // mantissas longer than float precision, the float maximum and minimum normal, and values that
    // underflow to zero.
    const char* const words[] = {"0.05", "-0.0832331", "6.990000", "16777216", "16777217", "0.674941e8", "1e10",
                                 "1e-10", "1e11", "123456789e-5", "00012.5000", "+.5", "-.5e1", "5.", "1E3",
                                 "0.1e-9", "9999999999e-10", "0.000000000000000000001", "3.4028235e38",
                                 "1.17549435e-38", "1e-45", "0.1234567890123456789012e5", "7e-46", "-7e-46",
                                 "1677721.7"};
    std::string text;
    // Word i becomes x of vertex i, with y and z fixed at 0.
    for (const char* w : words) text += std::string("v ") + w + " 0 0\n";
    const std::string path = write("words.obj", text);
    // The custom deleter closes the file on every exit, including an ASSERT's early return.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
    ASSERT_TRUE(file);
    // ObjLines is used as a stream buffer, and it records positions as the lines pass through it.
    zkhost::ObjLines lines(file.get(), path, zkhost::kMaxObjFaceCorners);
    std::istream in(&lines);
    // The body is empty: the loop only drains the stream so every line goes through ObjLines.
    for (std::string line; std::getline(in, line);) {
    }
    ASSERT_EQ(lines.error(), "");
    // Three floats per vertex line, so word i's value sits at index 3 * i.
    ASSERT_EQ(lines.positions().size(), 3 * std::size(words));
    for (size_t i = 0; i < std::size(words); ++i) {
        SCOPED_TRACE(words[i]);
        // std::from_chars rejects a leading '+', so the reference value is read from the character
        // after it.
        const char* w = words[i][0] == '+' ? words[i] + 1 : words[i];
        float expected = 0.0f;
        // For 7e-46 and -7e-46 the value rounds below the smallest float. from_chars then reports
        // out of range and leaves `expected` untouched, so zero with the word's sign is expected
        // instead.
        if (std::from_chars(w, w + std::strlen(w), expected).ec != std::errc()) expected = w[0] == '-' ? -0.0f : 0.0f;
        const float got = lines.positions()[3 * i];
        EXPECT_EQ(got, expected);
        // Needed so that -7e-46 must give -0 and not +0.
        EXPECT_EQ(std::signbit(got), std::signbit(expected));
    }
}

// The reader's elements and faces are held against the lines: whatever it
// skips or reads otherwise is refused, naming the first line that differs.
TEST_F(ObjImport, WhatTheReaderGivesIsHeldAgainstTheLines)
{
    const std::string path = write("held.obj", "# four vertices\n"
                                               "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                               "vt 0 0\nvt 1 \\\n 0\nvn 0 0 1\n"
                                               "f 1/1/1 2/2/1 3/1/1\n"
                                               "f 1 2\n"
                                               "f 1 3 4\n"
                                               "f 2 4 3\n");
    using Change = std::function<void(tinyobj::attrib_t&, std::vector<tinyobj::shape_t>&)>;
    // Removes `n` floats starting at `at`. For example, erase(v, 3, 3) drops vertex 2, whose x, y,
    // z sit at indices 3 to 5.
    auto erase = [](std::vector<float>& v, size_t at, size_t n) { v.erase(v.begin() + long(at), v.begin() + long(at + n)); };
    // Removes face `face` from a mesh whose corners are stored flat in `indices`, with per-face
    // counts in num_face_vertices.
    auto dropFace = [](tinyobj::mesh_t& m, size_t face) {
        size_t first = 0;
        // The first corner of `face` is the sum of the corner counts of the faces before it.
        for (size_t f = 0; f < face; ++f) first += m.num_face_vertices[f];
        m.indices.erase(m.indices.begin() + long(first), m.indices.begin() + long(first + m.num_face_vertices[face]));
        m.num_face_vertices.erase(m.num_face_vertices.begin() + long(face));
    };
    // Each case changes the reader's output in one way and names the comparison message expected
    // to start the report.
    const struct {
        const char* what;
        Change change;
        const char* message;  // null: nothing differs
    } cases[] = {
        {"as read", [](tinyobj::attrib_t&, std::vector<tinyobj::shape_t>&) {}, nullptr},
        {"a vertex skipped", [&](tinyobj::attrib_t& a, std::vector<tinyobj::shape_t>&) { erase(a.vertices, 3, 3); },
         "held.obj:3: vertex 2 is not what the OBJ reader gave: it gave 3 vertices for 4 vertex lines, and other "
         "values for this one"},
        {"the last vertex skipped", [&](tinyobj::attrib_t& a, std::vector<tinyobj::shape_t>&) { erase(a.vertices, 9, 3); },
         "held.obj:5: vertex 4 is not what the OBJ reader gave: it gave 3 vertices for 4 vertex lines"},
        {"a value read otherwise", [](tinyobj::attrib_t& a, std::vector<tinyobj::shape_t>&) { a.vertices[7] = 1.001f; },
         "held.obj:4: vertex 3 is not what the OBJ reader gave: it gave 4 vertices for 4 vertex lines, and other "
         "values"},
        {"a vertex more", [](tinyobj::attrib_t& a, std::vector<tinyobj::shape_t>&) { a.vertices.resize(15); },
         "held.obj: vertex 5 is not what the OBJ reader gave: it gave 5 vertices for 4 vertex lines"},
        {"a continued map coordinate skipped",
         [&](tinyobj::attrib_t& a, std::vector<tinyobj::shape_t>&) { erase(a.texcoords, 2, 2); },
         "held.obj:7: texture coordinate 2 is not what the OBJ reader gave: it gave 1 texture coordinate for 2 "
         "texture coordinate lines"},
        {"a normal skipped", [&](tinyobj::attrib_t& a, std::vector<tinyobj::shape_t>&) { a.normals.clear(); },
         "held.obj:9: normal 1 is not what the OBJ reader gave: it gave 0 normals for 1 normal line"},
        {"a face skipped", [&](tinyobj::attrib_t&, std::vector<tinyobj::shape_t>& s) { dropFace(s[0].mesh, 1); },
         "held.obj:12: face 3 is not what the OBJ reader gave: it gave 2 faces for 3 lines of three or more corners, "
         "and other corners for this one"},
        {"the last face skipped", [&](tinyobj::attrib_t&, std::vector<tinyobj::shape_t>& s) { dropFace(s[0].mesh, 2); },
         "held.obj:13: face 4 is not what the OBJ reader gave: it gave 2 faces for 3 lines"},
        {"a face more", [](tinyobj::attrib_t&, std::vector<tinyobj::shape_t>& s) { s.push_back(s[0]); },
         "held.obj: a face is not what the OBJ reader gave: it gave 6 faces for 3 lines"},
        {"another map index", [](tinyobj::attrib_t&, std::vector<tinyobj::shape_t>& s) { s[0].mesh.indices[2].texcoord_index = 1; },
         "held.obj:10: face 1 is not what the OBJ reader gave: it gave 3 faces for 3 lines of three or more corners, "
         "and other corners for this one"},
        {"a map index outside its list",
         [](tinyobj::attrib_t&, std::vector<tinyobj::shape_t>& s) { s[0].mesh.indices[2].texcoord_index = 2; },
         "held.obj:10: face 1 is not what the OBJ reader gave: it gave 3 faces for 3 lines of three or more corners, "
         "and an index outside its list at corner 3 of this one"},
    };
    // Every case reopens and reloads the file, because `change` mutates attrib and shapes in
    // place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
        ASSERT_TRUE(file);
        zkhost::ObjLines text(file.get(), path, zkhost::kMaxObjFaceCorners);
        std::istream in(&text);
        tinyobj::attrib_t attrib;
        std::vector<tinyobj::shape_t> shapes;
        std::vector<tinyobj::material_t> materials;
        std::string warn, err;
        // The last two arguments are triangulate and the vertex-colour fallback. With triangulate
        // off, each face keeps the corners of its line, so faces map one to one onto the lines
        // ObjLines counted.
        ASSERT_TRUE(tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, &in, nullptr, false, false)) << err;
        ASSERT_EQ(text.error(), "");
        EXPECT_EQ(text.shortFaces(), 1);
        EXPECT_EQ(text.firstShortFaceLine(), 11);
        c.change(attrib, shapes);
        // An empty string means the reader's output matched every counted line.
        const std::string message = zkhost::compareWithReader(text, attrib, shapes);
        // A substring match, because the message may carry further text after the expected part.
        if (!c.message)
            EXPECT_EQ(message, "");
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

// Whatever the reader says when it stops reaches the terminal as the
// import's other messages do: the file and the line it names, its line
// ends gone.
TEST(ObjReaderFailure, IsSaidInTheFileAndLineForm)
{
    // Pairs of reader error text and the expected message. A "line N" in the text becomes
    // "a.obj:N". Line ends, including \r\n and trailing blank lines, are dropped, remaining lines
    // are joined with "; ", and empty text becomes "it gave no reason".
    const struct {
        const char* reader;
        const char* message;
    } cases[] = {
        {"Failed parse `l' line(e.g. zero value for vertex index. line 20.)\n",
         "a.obj:20: the OBJ reader stopped at this line: Failed parse `l' line(e.g. zero value for vertex index. line "
         "20.)"},
        {"Failed parse `vw' line. joint_id is negative. line: 9\r\nand more\n\n",
         "a.obj:9: the OBJ reader stopped at this line: Failed parse `vw' line. joint_id is negative. line: 9; and more"},
        {"no line named\n", "a.obj: the OBJ reader stopped: no line named"},
        {"", "a.obj: the OBJ reader stopped: it gave no reason"},
    };
    // SCOPED_TRACE names the reader text of any failing case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        EXPECT_EQ(zkhost::readerFailure("a.obj", c.reader), c.message);
    }
}

}  // namespace
