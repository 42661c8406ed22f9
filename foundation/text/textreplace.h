// Replacing patterns in texts and expanding environment references.
#pragma once

#include "foundation/core/charstring.h"
#include "foundation/core/table.h"
#include "foundation/text/textsplit.h"

// Replaces every occurrence of pattern inside the caller's buffer of `size`
// bytes. Occurrences are searched from the start; the search goes on behind
// each inserted replacement. When a replacement changes the length, the rest
// of the text moves as far as the buffer allows (its end is cut); when not
// even the replacement fits, it is cut and the text ends at the buffer's last
// byte. Returns the number of replacements. An empty text or pattern, a null
// argument or a text not terminated within size is left alone (0).
int replaceInPlace(char* text, int size, const char* pattern, const char* replacement);

// A new text with every occurrence of pattern (left to right, without overlap)
// replaced; a null replacement removes them. A null text gives null; an empty
// pattern gives a copy of the text.
CharString replaceAll(const CharString& text, const CharString& pattern,
                      const CharString& replacement);

// end = index of the first "}", start = index of the last "${" before it.
// True when both exist.
bool findInnermostVar(const char* text, int* start, int* end);

// Limits of expandEnvVars: references expanded, and the length of the text.
constexpr int kMaxEnvExpansions = 256;
constexpr int kMaxExpandedLength = 1 << 20;

// Replaces each reference "${NAME}" by the value of the environment variable
// NAME (unset or empty name: the empty text), innermost first: every
// occurrence of the reference is replaced and the search starts again from the
// beginning, so nested references ("${A${B}}") and references inside values
// expand too. A "}" before the first "${" stops the expansion.
// A variable whose value refers to itself, directly or through others, would
// never end: the expansion stops after kMaxEnvExpansions references, or before
// the text would pass kMaxExpandedLength characters, and *complete (when
// given) is set false; the text expanded so far is returned.
// Reads the process environment: not to be run while another thread changes it.
CharString expandEnvVars(const CharString& text, bool* complete = nullptr);

// Every occurrence of every pattern (pairs[i].first) replaced by its
// replacement (pairs[i].second; null removes) in one pass, into one allocation
// of the final length. Where occurrences overlap, the leftmost wins, and at the
// same position the earlier entry. Empty patterns are ignored. A null text
// gives null; without any occurrence the result is a copy.
CharString replaceMany(const CharString& text, const Table<StringPair>& pairs);
