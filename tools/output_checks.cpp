// Output file checks shared by the programs.
#include "tools/output_checks.h"

#include <cerrno>

#include "foundation/core/error.h"
#include "foundation/os/output_files.h"
#include "foundation/streams/stream.h"
#include "foundation/files/files.h"

namespace zktools {

namespace {

// "X is not a regular file (a pipe)", the kind as it is found.
std::string notARegularFile(const std::string& name)
{
    const char* kind = specialFileKind(name.c_str());
    return name + " is not a regular file (" + (kind ? kind : "a device, a pipe or a socket") + ")";
}

} // namespace

std::string outputProblem(const std::string& output, const std::vector<std::string>& inputs, std::string* target)
{
    if (output.empty()) return "no output file name given";
    if (output.back() == '/') return output + " names a folder; give a file name";
    switch (fileKind(output.c_str())) {
    case 2: return output + " is a folder; give a file name";
    case 3: return notARegularFile(output);
    default: break;
    }
    std::string resolved;
    if (const int rc = resolveOutputTarget(output.c_str(), resolved)) {
        if (rc == ENOENT) return output + " is a link to nothing";
        ErrorChain reason;
        makeSystemError(reason, rc);
        return output + ": " + errorChainToString(reason).cStr();
    }
    for (const std::string& input : inputs)
        if (sameFile(resolved.c_str(), input.c_str()))
            return "the output " + output + " is the input file " + input + "; choose another name";
    if (target) *target = resolved;
    return std::string();
}

std::string inputProblem(const std::string& input)
{
    return fileKind(input.c_str()) == 3 ? notARegularFile(input) : std::string();
}

bool hasMeshFileExtension(const std::string& name)
{
    return name.size() >= 7 && name.compare(name.size() - 7, 7, ".zkmesh") == 0;
}

} // namespace zktools
