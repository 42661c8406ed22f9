// Where a program's output file is really written, and the temporary files
// made beside it.
//
// An output is written under a temporary name in the folder of the file it
// replaces and renamed over that file once complete. The stream that makes
// the temporary file and the replacement must agree on that file and that
// folder, and the interrupt clean-up on the names of the temporary files:
// they all ask here.
#pragma once

#include <cstdint>
#include <string>

// The file that writing the output `name` writes, in `target`; 0, or the
// system's error code (nothing is written then):
// - a name that is not a symbolic link (also one that names nothing yet):
//   the name as it is;
// - a symbolic link (or a chain of them) to an existing file: that file's
//   full path, so the file is replaced and the link stays a link;
// - a link to a name that does not exist in an existing folder: that name in
//   the folder's full path (the file is made there and the link then leads
//   to it);
// - ENOENT for a link to nothing: a link whose target lies in a folder that
//   does not exist, or whose file no name leads to any more (the deleted file
//   behind /proc/self/fd/N); ELOOP and the like when the link cannot be
//   followed. A link is never itself the target, so it is never replaced.
int resolveOutputTarget(const char* name, std::string& target);

// What a look at a name found, symbolic links followed: the kind as fileKind
// gives it (0 nothing that can be examined, 1 a regular file, 2 a folder, 3
// anything else: a device, a pipe, a socket) and, for anything found, its
// identity on the device and its size and modification time (ns).
struct FileFound {
    int kind = 0;
    unsigned long long device = 0, inode = 0;
    int64_t size = 0, modified = 0;
};
// Looks at `name`, links followed: false (found.kind 0) when nothing can be
// examined there.
bool findFile(const char* name, FileFound& found);
// resolveOutputTarget that also gives in `found` what the name leads to, as
// findFile(name) gives it, from the looks the resolution makes anyway (one
// for a name that is not a link). The kind is given also when the target
// cannot be resolved (a link to a folder or a device still says so).
int resolveOutputTarget(const char* name, std::string& target, FileFound* found);

// The folder a temporary file for the output `target` is made in: the folder
// of the resolved target ("." for a bare name). A target that cannot be
// resolved gives the folder of the name.
std::string temporaryFolderFor(const char* target);
// The same for a target that resolveOutputTarget has given already: its
// folder, found from the name alone.
std::string temporaryFolderForResolved(const std::string& resolved);

// Whether a file can be made at `resolved` (a target resolveOutputTarget
// gave) as far as its folder goes: 0 when its folder
// (temporaryFolderForResolved) is a folder; ENOENT when that folder does not
// exist, ENOTDIR when it, or a name on the way to it, is not a folder, or the
// system's reason it cannot be looked at (EACCES). Only a look: the folder
// may still go before the file is made, and the writer then says so.
int outputFolderError(const std::string& resolved);

// The start of every temporary file name of this process
// (".zktmp-<process id>-"), in `out` (size bytes, at least 32).
void temporaryFilePrefix(char* out, int size);
