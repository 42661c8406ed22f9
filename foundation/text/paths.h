// Path texts: normal forms, parts, joining and comparing.
//
// Paths use '/' as their only separator; a backslash is an ordinary file-name
// byte. A path is absolute when it begins with '/', every other path
// (including a null or empty one) is relative. Paths compare byte for byte
// (case matters). The functions only look at the text; none of them asks the
// file system.
//
// Normal form (normalizePath): runs of '/' become one '/' (a leading "//" too);
// "." components go; ".." removes the component before it, stays at the start
// of a relative path ("../../x") and goes at the root ("/.." is "/"); a
// trailing '/' stays ("/a/b/" names the folder b). A relative path that
// resolves to nothing is ".".
#pragma once

#include "foundation/core/charstring.h"

// The normal form; the empty text for a null or empty path.
CharString normalizePath(const char* path);
// Two null or empty paths are equal, a null or empty one and another are not;
// otherwise the normal forms are compared.
bool pathsEqual(const char* a, const char* b);
// The normal form up to and including its last '/'; null when it has none.
CharString parentDir(const char* path);
// The normal form after its last '/' (all of it when it has none).
CharString fileNameOf(const char* path);
// The part of fileNameOf after its last '.'; null when there is none.
CharString fileExtension(const char* path);
// folder + '/' + name in normal form. An empty folder gives the name's normal
// form, an empty name the folder's; an absolute name gives its own.
CharString joinPath(const char* folder, const char* name);

bool isAbsolutePath(const char* path);
bool isRelativePath(const char* path);

// In place: trims white space at both ends, collapses runs of '/', removes
// white space directly before a '/' (and collapses again). Returns the number
// of characters removed; 0 for a null or empty buffer.
int normalizePathInPlace(char* buf);

// In place: every '\\' and '/' becomes separator (0 means '/'), then runs of
// the separator after the first character collapse to one (a leading double
// separator stays). For path texts that come from systems with backslash
// separators. Returns the number of
// characters changed or removed; 0 for a null buffer.
int unifySeparators(char* buf, char separator);

// The text with its "." and ".." components resolved as in the normal form;
// it assumes runs of '/' are already collapsed. Null and empty texts come back
// as they are.
CharString resolveDots(const CharString& text);

// Index just behind the last '/', 0 when there is none.
int lastSeparatorEnd(const char* text);

// Cuts or lengthens text to length characters (new ones take fill; a fill of 0
// leaves them 0) and terminates it; a length of 0 or less releases the text.
void resizeText(CharString& text, int length, char fill);
