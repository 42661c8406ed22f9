// Where a program's output file is really written, and the temporary files
// made beside it.
//
// An output is written under a temporary name in the folder of the file it
// replaces and renamed over that file once complete. Three parts of the
// library must agree on that file and that folder: the stream that makes the
// temporary file, the replacement, and the interrupt clean-up that removes a
// temporary file when a signal ends the program. They all ask here.
#pragma once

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

// The folder a temporary file for the output `target` is made in: the folder
// of the resolved target ("." for a bare name). A target that cannot be
// resolved gives the folder of the name.
std::string temporaryFolderFor(const char* target);

// The start of every temporary file name of this process
// (".zktmp-<process id>-"), in `out` (size bytes, at least 32).
void temporaryFilePrefix(char* out, int size);

// Keeps the making of temporary files and their removal on an interrupt
// apart, whichever copy of the library in the process does them (a plug-in
// carries its own): while it lives, the folder is locked shared (a temporary
// file is being made) or exclusive (the folder's temporary files are being
// removed; the lock is then kept until the process ends, so no temporary
// file can be made after the removal looked at the folder). The lock is the
// system's lock on the open folder; a folder that cannot be opened or locked
// is not locked (then nothing can list it either).
class TemporaryFolderLock {
public:
    TemporaryFolderLock(const std::string& folder, bool exclusive);
    ~TemporaryFolderLock();
    TemporaryFolderLock(const TemporaryFolderLock&) = delete;
    TemporaryFolderLock& operator=(const TemporaryFolderLock&) = delete;

    // The open folder, or -1.
    int folder() const { return fd_; }

private:
    int fd_ = -1;
};
