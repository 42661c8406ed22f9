// The checks every program makes on the files named on its command line
// before it reads or writes anything.
#pragma once

#include <string>
#include <vector>

#include "foundation/os/output_files.h"

namespace zktools {

// Why `output` cannot be written as a program's output file, or an empty text
// when it can. Refused: an empty name ("no output file name given"), a name
// ending in '/' or naming a folder ("X is a folder; give a file name"), a
// device, a pipe or a socket ("X is not a regular file (a device)", "(a
// pipe)", "(a socket)"), a symbolic link that leads nowhere a file could be written ("X is
// a link to nothing", or the system's reason why it cannot be followed), and
// one of `inputs`, found by device and inode whatever the names ("the output
// X is the input file Y; choose another name"), and a name that names
// nothing yet in a folder that does not exist ("X: the folder F does not
// exist") or under a name that is not a folder ("X: F is not a folder").
// A name that names nothing yet in a folder that exists, or a regular file
// (also through a symbolic link, whose target is then replaced and the link
// kept), is fine: `target`, when given, then receives the file that is
// written (resolveOutputTarget), the one name to make the temporary file
// beside, read back and replace.
std::string outputProblem(const std::string& output, const std::vector<std::string>& inputs,
                          std::string* target = nullptr);

// outputProblem for many outputs of one run against the same inputs: the
// inputs are looked at once, when it is made, and each output with the
// fewest looks its name allows (one for a name that is not a link).
class OutputChecks {
public:
    explicit OutputChecks(const std::vector<std::string>& inputs);
    // outputProblem(output, inputs, target); `found`, when given, receives
    // what the output leads to (findFile of it) when there is no problem.
    std::string problem(const std::string& output, std::string* target = nullptr, FileFound* found = nullptr) const;

private:
    struct Input {
        std::string name;
        FileFound found;  // kind 0: nothing there
    };
    std::vector<Input> inputs_;
};

// Why `input` cannot be read as a program's input file, or an empty text
// when it may be: a device, a pipe or a socket ("X is not a regular file (a
// socket)", named as for an output), refused before it is opened, so a pipe nobody writes
// cannot hold the program up. Anything else is left to the reader (a
// missing file, a folder: each reader names those).
std::string inputProblem(const std::string& input);

// True when `name` ends in ".zkmesh".
bool hasMeshFileExtension(const std::string& name);

} // namespace zktools
