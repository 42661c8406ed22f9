// The checks every program makes on the output file named on its command
// line before it writes anything.
#pragma once

#include <string>
#include <vector>

namespace zktools {

// Why `output` cannot be written as a program's output file, or an empty text
// when it can. Refused: a name ending in '/' or naming a folder ("X is a
// folder; give a file name"), a device, a pipe or a socket ("X is not a
// regular file (a device or a pipe)"), and one of `inputs`, found by device
// and inode whatever the names ("the output X is the input file Y; choose
// another name"). A name that names nothing yet, or a regular file (also
// through a symbolic link, whose target is then replaced), is fine.
std::string outputProblem(const std::string& output, const std::vector<std::string>& inputs);

// True when `name` ends in ".zkmesh".
bool hasMeshFileExtension(const std::string& name);

} // namespace zktools
