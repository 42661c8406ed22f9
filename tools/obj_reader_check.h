// What the OBJ reader gave for a file, held against what ObjLines saw in
// its lines, so that a line the reader skips or reads otherwise can never
// pass unseen: one vertex, texture coordinate and normal for each line of
// its kind, with the values the line has (to the reader's own rounding), one
// face for each face line of at least three corners, with as many corners
// in the same order, and every index of every corner inside its list.
#pragma once

#include <tiny_obj_loader.h>

#include <string>
#include <vector>

#include "tools/obj_lines.h"

namespace zkhost {

// Empty when the reader's elements and faces are those of the lines `text`
// handed it; otherwise "path:LINE: ..." naming the first line that differs
// and what the reader gave (`text` reads the file again to find the line).
std::string compareWithReader(ObjLines& text, const tinyobj::attrib_t& attrib,
                              const std::vector<tinyobj::shape_t>& shapes);

// Why the reader stopped, from its own text (`readerText`, lines ending in
// "\n"), in the form of the import's other messages: "path:LINE: the OBJ
// reader stopped at this line: TEXT", LINE the first "line N" the text
// names (the reader counts lines as the file numbers them), or "path: the
// OBJ reader stopped: TEXT" when it names none. Line ends inside TEXT
// become "; ", and the ones at its end are dropped.
std::string readerFailure(const std::string& path, const std::string& readerText);

}  // namespace zkhost
