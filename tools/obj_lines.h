// The text of a Wavefront OBJ file as the importer hands it to the OBJ
// reader: whole lines, split where the reader splits them ("\n", "\r\n" or a
// lone "\r"), each checked on the way for what the reader does not check.
//
// - A value of a vertex, a map coordinate or a normal must be a finite
//   number, also once made single precision as the reader stores it ("nan",
//   "1e999" and "1e39" are refused, naming the line, the element and the
//   word).
// - A face must have at most kMaxObjFaceCorners corners (refused otherwise,
//   naming the line); faces with fewer than three are counted.
// - A face index the reader would wrap into its 32-bit range (4294967300
//   would become 4) is handed on as the relative index -2147483648, which
//   lies before the first element for any list the reader can hold, so the
//   importer counts its corner as outside the list like any other.
//
// A refused line or a read error ends the text there: the reader sees the
// end of the file, and `error()` says why.
#pragma once

#include <cstdio>
#include <streambuf>
#include <string>

namespace zkhost {

class ObjLines : public std::streambuf {
public:
    // Reads `file` (opened by the caller, who closes it); `path` names it in
    // messages and `maxFaceCorners` is the reader's limit.
    ObjLines(std::FILE* file, const std::string& path, int maxFaceCorners);

    // Why the text ended early; empty when it did not.
    const std::string& error() const { return error_; }
    // Faces with fewer than three corners (the reader drops them).
    int shortFaces() const { return shortFaces_; }

protected:
    int_type underflow() override;

private:
    bool readLine();      // the next line into line_, false at the end of the file
    bool checkLine();     // false with error_ set when the line is refused
    bool checkValues(const char* p, int kind);
    bool checkFace(const char* p);

    std::FILE* file_;
    std::string path_;
    int maxFaceCorners_;
    char buffer_[1 << 16];
    size_t at_ = 0, size_ = 0;
    bool afterCR_ = false;  // the last line ended at "\r": a "\n" next belongs to it
    std::string line_;
    long lineNumber_ = 0, faceNumber_ = 0;
    long numbers_[3] = {0, 0, 0};  // vertices, map coordinates, normals so far
    int shortFaces_ = 0;
    std::string error_;
};

}  // namespace zkhost
