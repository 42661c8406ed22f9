// Output file checks shared by the programs.
#include "tools/output_checks.h"

#include <cerrno>
#include <utility>

#include "foundation/core/error.h"
#include "foundation/os/output_files.h"
#include "foundation/streams/stream.h"
#include "foundation/files/files.h"

namespace zktools {

namespace {

// "X is not a regular file (a pipe)", the kind as it is found.
std::string notARegularFile(const std::string& name)
{
    // specialFileKind may find no kind, and then the generic list of kinds is named.
    const char* kind = specialFileKind(name.c_str());
    return name + " is not a regular file (" + (kind ? kind : "a device, a pipe or a socket") + ")";
}

} // namespace

std::string outputProblem(const std::string& output, const std::vector<std::string>& inputs, std::string* target)
{
    // The inputs are looked up again on each call; an OutputChecks built once serves repeated
    // checks.
    return OutputChecks(inputs).problem(output, target);
}

OutputChecks::OutputChecks(const std::vector<std::string>& inputs)
{
    for (const std::string& name : inputs) {
        // The result of findFile is not looked at: whatever kind it leaves in found decides below
        // whether the input takes part in the same-file test.
        Input input{name, FileFound()};
        findFile(name.c_str(), input.found);
        inputs_.push_back(std::move(input));
    }
}

std::string OutputChecks::problem(const std::string& output, std::string* target, FileFound* found) const
{
    if (output.empty()) return "no output file name given";
    // A trailing "/" is refused before any lookup.
    if (output.back() == '/') return output + " names a folder; give a file name";
    // One resolution gives the file written and what is there now.
    std::string resolved;
    FileFound there;
    const int rc = resolveOutputTarget(output.c_str(), resolved, &there);
    // The kind is tested before the result code, so a folder or a special file gets its own
    // message even when the resolution failed.
    switch (there.kind) {
    case 2: return output + " is a folder; give a file name";
    case 3: return notARegularFile(output);
    default: break;
    }
    if (rc) {
        // The name resolved to a target that does not exist, that is a link pointing at nothing.
        if (rc == ENOENT) return output + " is a link to nothing";
        ErrorChain reason;
        makeSystemError(reason, rc);
        return output + ": " + errorChainToString(reason).cStr();
    }
    // A new file needs its folder: one that is missing (or a file) is found
    // now, not after the work.
    if (there.kind == 0) {
        if (const int why = outputFolderError(resolved)) {
            const std::string folder = temporaryFolderForResolved(resolved);
            if (why == ENOENT) return output + ": the folder " + folder + " does not exist";
            if (why == ENOTDIR) return output + ": " + folder + " is not a folder";
            ErrorChain reason;
            makeSystemError(reason, why);
            return output + ": the folder " + folder + " cannot be looked at: " + errorChainToString(reason).cStr();
        }
    }
    // Matching device and inode finds the input even under another name or through a link; both
    // files must have been found.
    for (const Input& input : inputs_)
        if (there.kind != 0 && input.found.kind != 0 && input.found.device == there.device &&
            input.found.inode == there.inode)
            return "the output " + output + " is the input file " + input.name + "; choose another name";
    // The outputs are written only when there is no problem.
    if (target) *target = resolved;
    if (found) *found = there;
    return std::string();
}

std::string inputProblem(const std::string& input)
{
    return fileKind(input.c_str()) == 3 ? notARegularFile(input) : std::string();
}

bool hasMeshFileExtension(const std::string& name)
{
    // A case-sensitive test of the last seven characters, so ".zkmesh" alone counts but ".ZKMESH"
    // does not.
    return name.size() >= 7 && name.compare(name.size() - 7, 7, ".zkmesh") == 0;
}

} // namespace zktools
