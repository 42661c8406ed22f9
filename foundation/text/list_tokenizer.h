// The ';'-separated list tokenizer, and the rewrite of a number's decimal
// separator to the locale's.
#pragma once

// Splits a list such as "a;bc;;d" into its items. An item before a ';' needs
// at least two characters (shorter ones are skipped); the item after the
// last ';' needs one. Items are cut to 1023 characters; at most the first
// 51200 characters of the text are read. The returned pointer is the
// tokenizer's own buffer, overwritten by the next call. So "a;bc;;d" yields
// "bc", then "d".
class ListTokenizer {
public:
    static constexpr int kItemSize = 1025;
    static constexpr int kMaxText = 51200;

    void init(const char* text);
    // init, then next.
    const char* first(const char* text);
    // The next item, or null after the last.
    const char* next();

    const char* text = nullptr;  // the list, not owned
    char item[kItemSize] = {};   // the current item
    int pos = 0;                 // index of the next unread character
    int end = 0;                 // length of the text read
};

// Copies src to dst (dstSize bytes, terminator included; the text is cut to
// fit and always terminated), replacing the first ',' or '.' by the decimal
// point of the C runtime's current locale.
void localizeDecimalPoint(const char* src, char* dst, int dstSize);
