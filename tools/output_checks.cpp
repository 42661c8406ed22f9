// Output file checks shared by the programs.
#include "tools/output_checks.h"

#include "foundation/streams/stream.h"
#include "foundation/system/files.h"

namespace zktools {

std::string outputProblem(const std::string& output, const std::vector<std::string>& inputs)
{
    if (!output.empty() && output.back() == '/') return output + " names a folder; give a file name";
    switch (fileKind(output.c_str())) {
    case 2: return output + " is a folder; give a file name";
    case 3: return output + " is not a regular file (a device or a pipe)";
    case 1:
        for (const std::string& input : inputs)
            if (sameFile(output.c_str(), input.c_str()))
                return "the output " + output + " is the input file " + input + "; choose another name";
        return std::string();
    default: return std::string();
    }
}

bool hasMeshFileExtension(const std::string& name)
{
    return name.size() >= 7 && name.compare(name.size() - 7, 7, ".zkmesh") == 0;
}

} // namespace zktools
