// ListTokenizer and localizeDecimalPoint.
#include "foundation/text/list_tokenizer.h"

#include <clocale>
#include <cstring>

void ListTokenizer::init(const char* list) {
    text = list;
    pos = 0;
    // strnlen stops at kMaxText, so characters past the first 51200 are never seen.
    end = list ? static_cast<int>(strnlen(list, kMaxText)) : 0;
}

const char* ListTokenizer::first(const char* list) {
    init(list);
    return next();
}

const char* ListTokenizer::next() {
    if (!text || pos >= end)
        return nullptr;
    auto take = [this](int from, int to) {
        int n = to - from;
        // kItemSize - 2 leaves 1023 characters plus the terminator in the 1025-byte buffer.
        if (n > kItemSize - 2)
            n = kItemSize - 2;
        std::memcpy(item, text + from, static_cast<size_t>(n));
        item[n] = 0;
        return item;
    };
    for (int i = pos; i < end; ++i) {
        if (text[i] != ';')
            continue;
        const int from = pos;
        // pos moves past the ';' even when the item is skipped, so "a;bc" drops "a" and goes on to
        // "bc".
        pos = i + 1;
        if (i - from >= 2)
            return take(from, i);
    }
    if (pos < end) {
        const int from = pos;
        pos = end;
        return take(from, end);
    }
    return nullptr;
}

void localizeDecimalPoint(const char* src, char* dst, int dstSize) {
    if (!dst || dstSize <= 0)
        return;
    if (!src) {
        dst[0] = 0;
        return;
    }
    // localeconv reflects the current LC_NUMERIC setting, so the result follows the last setlocale
    // call.
    const char* point = std::localeconv()->decimal_point;
    if (!point)
        point = ".";
    const size_t pointLength = std::strlen(point);
    int out = 0;
    bool replaced = false;
    for (const char* s = src; *s && out < dstSize - 1; ++s) {
        // Only the first ',' or '.' is rewritten and later ones are copied: "1.234,5" in a locale
        // whose point is ',' gives "1,234,5".
        if (!replaced && (*s == ',' || *s == '.')) {
            replaced = true;
            if (pointLength > static_cast<size_t>(dstSize - 1 - out))
                break;  // the separator does not fit whole
            std::memcpy(dst + out, point, pointLength);
            out += static_cast<int>(pointLength);
            continue;
        }
        dst[out++] = *s;
    }
    dst[out] = 0;
}
