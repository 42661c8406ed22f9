// Files and folders by name: attributes, times, creation and removal, C files,
// the current folder and temporary file names.
//
// Names are UTF-8 and go to the system as they are. Times are seconds since
// 1970-01-01 00:00 UTC. Failures are results (0, false, -1 or a null handle);
// nothing is thrown or logged.
#pragma once

#include "foundation/core/charstring.h"

#include <cstdint>
#include <cstdio>

// True when the path names an existing file or folder (links are followed).
bool fileExists(const char* path);
// True when anything has the name: a file, a folder, or a symbolic link (also
// one that leads nowhere).
bool nameTaken(const char* path);
// True when both names lead to one existing file (the same device and inode;
// symbolic links are followed).
bool sameFile(const char* a, const char* b);
// Size in bytes of a regular file (any size); 0 when it cannot be examined or
// is not a regular file.
int64_t fileSize(const char* path);
// Last modification / access time; 0 on failure.
int64_t fileModTime(const char* path);
int64_t fileAccessTime(const char* path);
// Sets the last modification time of an existing file or folder (the access
// time stays). False when the path does not exist or the time cannot be set.
bool setFileModTime(const char* path, int64_t time);
// Creates one folder (mode 0777 less the umask). True also when a folder of
// that name exists already; false when anything else is in the way.
bool makeDir(const char* path);
// Removes an empty folder: 0, or -1 on failure and for a null or empty path.
int removeDir(const char* path);
// Length of an open C file as the system sees it (bytes still in the file's
// buffer are not counted); -1 for a null file or on failure.
int64_t fileLengthOf(FILE* file);
// fopen on a UTF-8 name; null for a null name or mode.
FILE* fopenUtf8(const char* path, const char* mode);
// The current folder; null when it cannot be read.
CharString currentDir();
// Makes and creates, in one step (mkstemps), a new empty file named prefix +
// six characters + suffix (mode 0600) and returns its name; the caller owns
// and removes the file. Null prefix or suffix count as empty; a relative
// prefix names a file in the current folder. Null when no file could be made
// or the name would pass PATH_MAX.
CharString tempFileName(const char* prefix, const char* suffix);
