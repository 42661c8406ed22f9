// The text of a Wavefront OBJ file as the importer hands it to the OBJ
// reader: whole lines, split where the reader splits them ("\n", "\r\n" or a
// lone "\r"), each checked on the way for what the reader does not check,
// and every vertex, map coordinate and normal read here as well, so that
// what the reader gives can be held against the lines (obj_reader_check.h).
//
// - A UTF-8 byte-order mark before the first line is skipped.
// - A comment begins at a word that begins with "#" and ends at its line's
//   end.
// - A line that ends with "\" outside a comment goes on in the next line:
//   the two are joined (the "\" read as a space), and the joined line is
//   followed by one empty line per line it took in, so the reader counts
//   lines as the file has them. Messages name the line of the file where the
//   word stands.
// - A line is an element when its first word is "v", "vt", "vn" or "f" (or
//   "fo", the older name of "f", which reaches the reader as "f"), also with
//   nothing after it (a bare "v" is a vertex without coordinates, a bare "f"
//   a face without corners). An element line reaches the reader without its
//   comment. Words are split at spaces and tabs only: a NUL byte, which would
//   end the line for the reader, is refused wherever it stands before a
//   comment.
// - Every value of a vertex, a map coordinate or a normal must be wholly a
//   decimal number ("12abc", "1,5", "0x1p3", "1e" and "." are refused,
//   naming the line, the element and the word; "nan" and "inf" as not
//   finite) whose value, rounded to single precision as the mesh keeps it,
//   is finite ("1e39" is refused; "1e-999" is 0). A vertex needs three
//   coordinates (a fourth value and colours may follow), a normal three
//   values, a map coordinate at least one. The values are read here,
//   correctly rounded (`positions()`, ...). A word the reader's arithmetic
//   could not take (a long one, or an exponent of three digits or more,
//   whose int the reader can overflow) reaches the reader as the shortest
//   text of that value.
// - Each corner of a face must be "v", "v/vt", "v//vn" or "v/vt/vn", each
//   index a whole number ("1e3" and "1.5" are refused), inside its list: 0,
//   an index beyond the reader's 32-bit range, or one counted back from the
//   end past the first element before the face is refused at once, and at
//   the end of the text the first index past the end of its list (a corner
//   may name an element that comes later in the file). A face must have at
//   most `maxFaceCorners` (at most 255) corners; faces with fewer than three
//   are counted (the reader drops them).
// - Lines the importer does not read reach the reader as empty lines, so
//   that nothing in them can stop the reader, and are counted by their
//   first word (`notReadText()`): the reader's extensions (skin weights
//   "vw", tags "t"), lines and points ("l", "p", which the reader reads
//   but the importer does not use), and every statement neither reads
//   ("vp", "curv", "surf", "F", a line that begins with a byte-order mark,
//   ...). Comments, empty lines, objects and groups ("o", "g"), and what
//   only sets how faces look (smoothing groups "s", materials "usemtl",
//   "mtllib") reach the reader as they are and are not counted.
//
// A refused line or a read error ends the text there: the reader sees the
// end of the file, and `error()` says why.
#pragma once

#include <cstdint>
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
    // messages and `maxFaceCorners` (at most 255) is the reader's limit.
    ObjLines(std::FILE* file, const std::string& path, int maxFaceCorners);

    // Why the text ended early; empty when it did not.
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

    // What the element lines gave, in the order of the file: three
    // coordinates per vertex line, two values per map coordinate line (the
    // second 0 where the line has one), three values per normal line, and
    // the number of corners of each face line (0 for a bare "f") and a key
    // of its corners (faceKey over each corner's vertex index and map index
    // from 0, -1 where it has none, in turn).
    const std::vector<float>& positions() const { return values_[0]; }
    const std::vector<float>& mapCoordinates() const { return values_[1]; }
    const std::vector<float>& normals() const { return values_[2]; }
    const std::vector<unsigned char>& faceCorners() const { return faceCorners_; }
    const std::vector<uint32_t>& faceKeys() const { return faceKeys_; }
    static uint32_t faceKey(uint32_t key, long vertex) { return key * 0x9e3779b1u + uint32_t(vertex) + 1u; }

    // Face lines with fewer than three corners (the reader drops them), and
    // the line of the first.
    int shortFaces() const { return shortFaces_; }
    long firstShortFaceLine() const { return firstShortFaceLine_; }

    // The lines not read, by kind: "4 lines not read: 3 \"curv\" (the first
    // at PATH:7), 1 beginning with a byte-order mark (PATH:12)", the first
    // kinds named and the rest counted together; empty when every line was
    // read.
    std::string notReadText() const;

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

protected:
    int_type underflow() override;

private:
    struct Replacement {
        size_t at, length;
        std::string text;
    };
    // Lines not read of one kind (one first word; every line that begins
    // with a byte-order mark; or, `others`, of kinds past the named ones).
    struct NotRead {
        std::string keyword;
        long lines, firstLine;
        bool others;
    };
    static constexpr size_t kNamedNotReadKinds = 16;
    // What kindOfLine makes of a line besides the elements (0-3): other
    // lines (comments and what the reader reads: handed on as they are),
    // and lines the importer does not read (blanked for the reader).
    static constexpr int kOther = -1, kNotRead = 4;

    bool readLine();          // the next line, continued lines joined, into line_
    bool readFileLine();      // one line of the file appended to line_
    long lineAt(size_t offset) const;  // the file's line of the character at offset in line_
    int kindOfLine(const char*& p) const;  // 0-3 an element or kNotRead (p after the first word), kOther
    bool checkLine(int& kind);  // false with error_ set when the line is refused
    void countNotRead(const char* keyword, const char* keywordEnd);
    bool checkValues(const char* p, const char* end, int kind);  // the words from p to end
    bool checkFace(const char* p, const char* end);
    bool checkIndicesAtEnd();  // false with error_ set when an index lies past the end of its list
    std::string where(const char* at) const;  // "path:line: "
    const char* lineEnd() const { return line_.data() + line_.size(); }
    void rewind();

    std::FILE* file_;
    std::string path_;
    int maxFaceCorners_;
    char buffer_[1 << 16];
    size_t at_ = 0, size_ = 0;
    long nextEnd_[2] = {-1, -1};  // where the next "\n" and "\r" lie in buffer_ (size_ when none; -1 not known)
    bool atStart_ = true;   // nothing read yet: a byte-order mark may come
    bool afterCR_ = false;  // the last line ended at "\r": a "\n" next belongs to it
    bool ended_ = false;    // the text has ended and its end was checked
    std::string line_;
    std::vector<size_t> joins_;  // where each line taken into line_ by a "\" begins
    std::vector<Replacement> replacements_;  // words of line_ the reader gets in another form
    long nextLine_ = 1, firstLine_ = 0;
    long numbers_[4] = {0, 0, 0, 0};  // vertices, map coordinates, normals, face lines so far
    long long largestIndex_[3] = {0, 0, 0};  // the largest positive index of each list so far
    long keptFaces_ = 0;              // face lines of at least three corners so far
    int located_ = -1;                // the kind of the element locate found
    std::vector<float> values_[3];
    std::vector<unsigned char> faceCorners_;
    std::vector<uint32_t> faceKeys_;
    int shortFaces_ = 0;
    long firstShortFaceLine_ = 0;
    std::vector<NotRead> notRead_;
    std::string error_;
};

}  // namespace zkhost
