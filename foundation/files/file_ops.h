// File operations on UTF-8 path texts: copy, move, delete, folder tests and
// creation, and changing to a file's folder. Paths reach the system as they
// are. Every operation reports failure only through its result (non-zero
// means success); nothing is logged.
//
// syncEnvironment exists for callers written for systems where the C
// runtime keeps its own copy of the process environment; here getenv reads
// the process environment itself, so there is nothing to bring back in step
// and the call does nothing.
#pragma once

// Copies src over dst (an existing dst is replaced), keeping src's
// permission bits. 0 when src cannot be read, dst cannot be written, or any
// read or write fails (a partly written dst is then removed).
int copyFile(const char* src, const char* dst);
// Moves src to dst, also across file systems (copy, then delete); an
// existing dst is not replaced: 0.
int moveFile(const char* src, const char* dst);
// Deletes one file; a symbolic link is removed itself, never what it points
// to. Folders are not deleted: 0.
int deleteFile(const char* path);
// Copies src to dst through the C runtime's files (names passed as they are)
// in 1024-byte chunks: 1, or 0 when either cannot be opened or a read, a
// write or the closing of dst fails.
int copyFileBytes(const char* src, const char* dst);
// 1 when path exists and is a folder (also through a symbolic link), else 0.
int isDirectory(const char* path);
// Creates every folder on the way to the last separator of path (the last
// component names a file and is not created); folders that exist already
// are fine. Backslashes count as separators. 0 for a null or empty path, a
// path of PATH_MAX characters or more, or a folder that cannot be made.
int makeDirectories(const char* path);
// Makes the folder of fileName (made absolute against the current folder)
// the current folder and copies it, with a trailing '/', into outDir (cut to
// outSize - 1 characters, terminated). 1 on success; 0 for a null or empty
// fileName (outDir emptied when it has room) or when the folder cannot be
// entered (outDir still receives its text).
int changeToFileDirectory(const char* fileName, char* outDir, int outSize);
// Does nothing here (see above).
void syncEnvironment();
