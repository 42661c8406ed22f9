// The text of a Wavefront OBJ file as the importer hands it to the OBJ
// reader: whole lines, split where the reader splits them ("\n", "\r\n" or a
// lone "\r"), each checked on the way for what the reader does not check.
//
// - A UTF-8 byte-order mark before the first line is skipped.
// - A line that ends with "\" goes on in the next line: the two are joined
//   (the "\" read as a space), and the joined line is followed by one empty
//   line per line it took in, so the reader counts lines as the file has
//   them. Messages name the line of the file where the word stands.
// - Every value of a vertex, a map coordinate or a normal must be wholly a
//   decimal number ("12abc", "1,5", "0x1p3", "1e" and "." are refused,
//   naming the line, the element and the word; "nan" and "inf" as not
//   finite); a "#" word begins a comment that ends the values. A vertex
//   needs three coordinates (a fourth value and colours may follow), a normal
//   three values, a map coordinate at least one.
// - Each corner of a face must be "v", "v/vt", "v//vn" or "v/vt/vn", each
//   index a whole number ("1e3" and "1.5" are refused). A face must have at
//   most kMaxObjFaceCorners corners (refused otherwise, naming the line);
//   faces with fewer than three are counted.
// - A face index the reader would wrap into its 32-bit range (4294967300
//   would become 4) is handed on as the relative index -2147483648, which
//   lies before the first element for any list the reader can hold, so the
//   importer counts its corner as outside the list like any other.
//
// A refused line or a read error ends the text there: the reader sees the
// end of the file, and `error()` says why.
//
// The reader's numbers are its own (a word too long for its arithmetic can
// come out infinite): after the reading, `notFiniteAsRead` and `locate`
// read the file again to name the place of an element the importer refuses.
#pragma once

#include <cstdio>
#include <streambuf>
#include <string>
#include <vector>

namespace zkhost {

// Kinds of elements, counted from 1 each, as the reader counts them.
enum class ObjElement { vertex, mapCoordinate, normal, face };

class ObjLines : public std::streambuf {
public:
    // Reads `file` (opened by the caller, who closes it); `path` names it in
    // messages and `maxFaceCorners` is the reader's limit.
    ObjLines(std::FILE* file, const std::string& path, int maxFaceCorners);

    // Why the text ended early; empty when it did not.
    const std::string& error() const { return error_; }
    // Faces with fewer than three corners (the reader drops them).
    int shortFaces() const { return shortFaces_; }

    // After the reading: reads the file again from its start up to the
    // `number`-th element of `kind` (faces counted as the reader keeps them:
    // those of at least three corners). False when the file has no such
    // element (any more).
    bool locate(ObjElement kind, long number);
    // Of the element found by locate: the line where it begins, and its
    // number among the elements of its kind in the file (faces: among all
    // face lines).
    long line() const { return firstLine_; }
    long fileNumber() const;

    // The message for the `value`-th value (from 0; colours follow a
    // vertex's coordinates) of the `number`-th element of `kind` (not a
    // face), which the reader read as a number that is not finite: the
    // line, the element and the word, found again in the file.
    std::string notFiniteAsRead(ObjElement kind, long number, int value);

protected:
    int_type underflow() override;

private:
    bool readLine();          // the next line, continued lines joined, into line_
    bool readFileLine();      // one line of the file appended to line_
    long lineAt(size_t offset) const;  // the file's line of the character at offset in line_
    int kindOfLine(const char*& p) const;  // 0-3 an element (p after its keyword), -1 other
    bool checkLine();         // false with error_ set when the line is refused
    bool checkValues(const char* p, int kind);
    bool checkFace(const char* p);
    std::string where(const char* at) const;  // "path:line: "
    void rewind();

    std::FILE* file_;
    std::string path_;
    int maxFaceCorners_;
    char buffer_[1 << 16];
    size_t at_ = 0, size_ = 0;
    bool atStart_ = true;   // nothing read yet: a byte-order mark may come
    bool afterCR_ = false;  // the last line ended at "\r": a "\n" next belongs to it
    std::string line_;
    std::vector<size_t> joins_;  // where each line taken into line_ by a "\" begins
    long nextLine_ = 1, firstLine_ = 0;
    long numbers_[4] = {0, 0, 0, 0};  // vertices, map coordinates, normals, face lines so far
    long keptFaces_ = 0;              // face lines of at least three corners so far
    int located_ = -1;                // the kind of the element locate found
    int shortFaces_ = 0;
    std::string error_;
};

}  // namespace zkhost
