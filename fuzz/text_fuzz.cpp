// Fuzz target over the text parsers that take outside text: frame-range
// lists, frame-name patterns, path normal forms, replacement and expansion,
// splitting, in-place edits and number texts. Fixed buffers get sizes chosen
// by the input and a guard byte behind them that must stay untouched; frame
// lists must hold each frame once and stay within their limit; a normal form
// must be its own normal form. Any crash or sanitizer report is a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "foundation/text/framelist.h"
#include "foundation/text/framepattern.h"
#include "foundation/text/paths.h"
#include "foundation/text/pathtext.h"
#include "foundation/text/textedit.h"
#include "foundation/text/textnumbers.h"
#include "foundation/text/textreplace.h"
#include "foundation/text/textsplit.h"

namespace {

// Aborting turns any broken check into a crash that the fuzzer records as a finding.
void require(bool ok) {
  if (!ok) std::abort();
}

// Every byte past the usable size starts as this value, so any other value there afterwards means
// a write past the buffer.
constexpr char kGuard = '\x5A';

// A buffer of `size` bytes holding text (cut), followed by guard bytes.
struct Guarded {
  std::vector<char> bytes;
  int size;
  // The vector holds n usable bytes plus 8 guard bytes. With n of 4, bytes 0–3 take text and bytes
  // 4–11 stay kGuard. A size of 0 copies nothing and leaves the buffer all guard bytes.
  Guarded(const std::string& text, int n) : bytes(size_t(n) + 8, kGuard), size(n) {
    if (n > 0) copyBounded(bytes.data(), text.c_str(), n);
  }
  char* data() { return bytes.data(); }
  // Only the bytes from `size` onward are checked; the callee may freely change the first `size`
  // bytes.
  void check() const {
    for (size_t i = size_t(size); i < bytes.size(); ++i) require(bytes[i] == kGuard);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Values are consumed in this fixed order. `text` takes all remaining bytes, so it is whatever
  // the earlier reads leave. A `which` of 9 falls to the default case.
  const int which = in.ConsumeIntegralInRange(0, 9);
  const int bufSize = in.ConsumeIntegralInRange(0, 64);
  const int number = in.ConsumeIntegral<int>();
  const std::string a = in.ConsumeRandomLengthString(600);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeBytesAsString(in.remaining_bytes());
  const char* t = text.c_str();

  switch (which) {
  case 0: {
    FrameList list;
    list.maxCount = 100000;
    ErrorChain err;
    parseFrameRanges(err, t, list);
    require(list.frames.count <= list.maxCount);
    // The set drops duplicates, so a size smaller than the count means some frame appears twice.
    std::set<int> seen(list.frames.data, list.frames.data + list.frames.count);
    require(int(seen.size()) == list.frames.count);
    // The set is sorted, so its last element is the largest frame, and it must match `maxFrame`.
    if (list.frames.count > 0) require(*seen.rbegin() == list.maxFrame);
    break;
  }
  case 1: {
    CharString out, converted;
    expandFramePattern(out, t, number);
    convertPrintfFramePattern(converted, t);
    // The printf-style pattern is converted, then expanded again into the same `out`, so the
    // converted form is parsed too.
    expandFramePattern(out, converted.cStr(), number);
    Guarded name(a, bufSize);
    // `%` keeps the sign, so a negative `number` gives a negative width. For example, -45 gives
    // -5.
    makeFrameFileName(t, number % 40, number, name.data(), bufSize, number & 1);
    name.check();
    Guarded ins(a, bufSize);
    insertBeforeExtension(t, b.c_str(), ins.data(), bufSize, number & 2);
    ins.check();
    Guarded fixed(a, bufSize);
    formatIntFixed(number, fixed.data(), number % 100, number & 4, bufSize);
    fixed.check();
    Guarded ufixed(a, bufSize);
    formatUnsignedFixed(unsigned(number), ufixed.data(), number % 100, number & 4, bufSize);
    ufixed.check();
    break;
  }
  case 2: {
    const CharString n = normalizePath(t);
    // Normalizing an already normalized path must return it unchanged.
    require(std::strcmp(normalizePath(n.cStr()).cStr(), n.cStr()) == 0);
    joinPath(a.c_str(), t);
    parentDir(t);
    fileExtension(t);
    pathsEqual(a.c_str(), t);
    // `copy` is reset before each in-place edit, so every edit starts from the original text.
    // `&copy[0]` is valid even for an empty string.
    std::string copy = text;
    normalizePathInPlace(&copy[0]);
    copy = text;
    unifySeparators(&copy[0], char(number));
    break;
  }
  case 3: {
    Guarded buf(text, bufSize);
    replaceInPlace(buf.data(), bufSize, a.c_str(), b.c_str());
    buf.check();
    Guarded sub(a, bufSize);
    replaceSubstring(sub.data(), bufSize, t, b.c_str(), a.c_str(), number & 1);
    sub.check();
    break;
  }
  case 4: {
    replaceAll(t, a.c_str(), b.c_str());
    Table<StringPair> pairs;
    Table<CharString> parts;
    splitToStrings(a.c_str(), a.empty() ? ',' : a[0], parts);
    // Parts are paired in order, so with 5 parts the last one is dropped. That gives 2 pairs.
    for (int i = 0; i + 1 < parts.count; i += 2) {
      StringPair p;
      p.first = parts[i];
      p.second = parts[i + 1];
      pairs.append(p);
    }
    replaceMany(t, pairs);
    break;
  }
  case 5: {
    bool complete = true;
    const CharString out = expandEnvVars(t, &complete);
    // The expansion must stay within `kMaxExpandedLength` unless the input itself is longer.
    require(out.length() <= kMaxExpandedLength || out.length() <= int(text.size()));
    break;
  }
  case 6: {
    Table<CharString> parts;
    Table<StringToken> tokens;
    const char sep = b.empty() ? ';' : b[0];
    const int n = splitToStrings(t, sep, parts);
    // Both splitters must agree on how many pieces the text has.
    require(splitString(t, sep, tokens) == n);
    splitAtAnyOf(t, b.c_str(), parts);
    splitAtFirst(t, sep);
    extractBetween(t, a.c_str(), b.c_str());
    char between[32];
    substringBetween(t, sep, char(number), between, sizeof between);
    break;
  }
  case 7: {
    std::string copy = text;
    trimWhitespace(&copy[0]);
    copy = text;
    // The third argument ranges from -5 to 3, because `number % 5` is -4 to 4.
    removeChar(&copy[0], char(number), number % 5 - 1);
    copy = text;
    unescape(&copy[0], char(number), b.c_str());
    copy = text;
    squeezeAfter(&copy[0], char(number), b.empty() ? nullptr : b.c_str(), number & 1);
    escapeChar(t, char(number), char(number >> 8));
    charSetTest(t, b.c_str(), number & 3);
    break;
  }
  case 8: {
    int i = 0;
    float f = 0;
    parseUnsigned(i, t, number % 40);
    parseInt(i, t);
    parseFloat(f, t);
    parseFloatN(f, t, number % 40);
    textToInt(t);
    textToInt64(t);
    Guarded buf(a, bufSize);
    intToText(number, buf.data(), number % 20, bufSize);
    buf.check();
    Guarded buf64(a, bufSize);
    // Multiplying by 2^20 in 64 bits reaches magnitudes no `int` can hold, without overflowing.
    int64ToText(int64_t(number) * (int64_t(1) << 20), buf64.data(), number % 20, bufSize);
    buf64.check();
    break;
  }
  default: {
    // The buffer keeps the same `bufSize` through all three edits, and its guard is checked only
    // after the last one.
    Guarded buf(text, bufSize);
    appendPathComponent(buf.data(), a.c_str(), bufSize);
    appendPathSeparator(buf.data(), bufSize);
    stripTrailingSeparators(buf.data(), bufSize);
    buf.check();
    Guarded id(a, bufSize);
    makeIdentifier(t, id.data(), bufSize);
    id.check();
    std::string copy = text;
    collapseSeparators(&copy[0]);
    break;
  }
  }
  return 0;
}
