// Object info lists: blob serialise/parse, sorting, hidden marking, visibility
// masks, visible counts and preview thinning. See objectinfo.h for the blob.
#include "meshfile/format/objectinfo.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "meshfile/voxels/meshinterface.h"
#include "meshfile/voxels/meshvoxel.h"

namespace {

constexpr int kHeaderBytes = 24;      // five header ints and objectCount
constexpr int kEntryFixedBytes = 32;  // an entry without its name bytes

// Counts the bytes serialize writes for a name. It stops at the first zero byte or at
// kMaxBlobNameLength, so a 2000-byte name is stored as its first 1023 bytes. A null cStr counts as
// 0.
int storedNameLength(const CharString& name) {
  const char* s = name.cStr();
  // A handle whose text pointer is null stores a name of length 0 rather than being read.
  if (!s) return 0;
  int n = 0;
  while (n < kMaxBlobNameLength && s[n] != 0) ++n;
  return n;
}

// Only entries passing this test are written by serialize and collected by getNames. They still
// count towards the totals.
bool hasNameHandle(const ObjectInfo& info) { return !info.name.isEmpty(); }

// Writes the int's four bytes in host order and advances the caller's cursor, so successive calls
// lay fields end to end with no padding.
void putInt(uint8_t*& p, int v) {
  std::memcpy(p, &v, 4);
  p += 4;
}

// Bounds-checked little-endian reader over a blob.
class BlobReader {
 public:
  // A null blob gets size 0, so every read and skip on it fails instead of touching memory.
  BlobReader(const uint8_t* data, int size) : data_(data), size_(data ? size : 0) {}
  bool readInt(int& out) {
    // Fails without moving when fewer than four bytes remain. pos_ never exceeds size_, so the
    // subtraction cannot go below 0.
    if (size_ - pos_ < 4) return false;
    std::memcpy(&out, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }
  bool skip(int n) {
    // A negative skip would move the cursor backwards, so it is refused.
    if (n < 0 || size_ - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  const uint8_t* here() const { return data_ + pos_; }
  int remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  int size_;
  int pos_ = 0;
};

// In-place sort of the inclusive range [first, last]. An empty or reversed range does nothing.
template <typename T, typename Less>
void quickSort(T* a, int first, int last, Less less) {
  // Partitions while more than 10 elements remain. It recurses into the smaller side and loops on
  // the larger, so recursion depth stays near log2 of the range even for bad pivots.
  while (last - first + 1 > 10) {
    // The middle element becomes the pivot by moving it to `last`, which keeps already sorted
    // input from degrading.
    const int mid = first + (last - first) / 2;
    std::swap(a[mid], a[last]);
    int store = first;
    for (int i = first; i < last; ++i) {
      if (less(a[i], a[last])) {
        if (i != store) std::swap(a[i], a[store]);
        ++store;
      }
    }
    // Every element before `store` is below the pivot. Putting the pivot at `store` fixes it in
    // its final place, and it is left out of both sides.
    std::swap(a[store], a[last]);
    if (store - first < last - store) {
      quickSort(a, first, store - 1, less);
      first = store + 1;
    } else {
      quickSort(a, store + 1, last, less);
      last = store - 1;
    }
  }
  // Selection sort finishes the runs of 10 or fewer elements.
  for (int i = first; i < last; ++i) {
    int best = i;
    for (int j = i + 1; j <= last; ++j)
      if (less(a[j], a[best])) best = j;
    if (best != i) std::swap(a[i], a[best]);
  }
}

// Index of the last entry not above the probe in a list sorted by the same
// order; 0 when every entry is above it, n when every entry is below it.
// cmp(i) compares entry i with the probe (<0 below, 0 equal, >0 above).
template <class Compare>
int findLastNotAbove(int n, Compare cmp) {
  // With no entries, 0 is returned, which matches "every entry above it".
  if (n == 0) return 0;
  // Shortcut for a probe above every entry. For example, ids {2,5,5,9} with probe 10 give 4.
  if (cmp(n - 1) < 0) return n;
  // Invariant: cmp(lo) <= 0 (or lo is -1) and cmp(hi) > 0 (or hi is n). With ids {2,5,5,9} and
  // probe 5, the loop ends at lo 2, hi 3, so the last equal entry is found.
  int lo = -1, hi = n;
  while (hi - lo > 1) {
    const int mid = lo + (hi - lo) / 2;
    if (cmp(mid) > 0)
      hi = mid;
    else
      lo = mid;
  }
  // lo stays -1 only when entry 0 is already above the probe. For example, ids {2,5} with probe 1
  // give 0, and flagRun then finds no equal entry there.
  return lo < 0 ? 0 : lo;
}

// Sets `flag` on the run of entries equal to a probe that ends at `found`
// (findSorted's index, which is the count when every entry is below the probe).
template <class Equal>
void flagRun(ObjectInfo* items, int n, int found, Equal equal, bool ObjectInfo::*flag) {
  // Walks down from the found index while entries equal the probe, so duplicates of a name or id
  // all get flagged. Starting at n-1 when found is n stops at once, because that entry is below
  // the probe.
  for (int i = found < n ? found : n - 1; i >= 0 && equal(items[i]); --i) items[i].*flag = true;
}

// Whether an entry counts as hidden after markHidden: listed by id or name,
// or, with mode 1 (the lists name what to show), not listed.
bool hiddenFor(const ObjectInfo& o, int mode) {
  // With mode 1, an entry listed by name or id stays visible and every unlisted one is hidden. Any
  // other mode hides exactly the listed ones.
  const bool listed = o.hiddenById || o.hiddenByName;
  return mode == 1 ? !listed : listed;
}

// Clamps the run to [0, numBits). A run with end <= begin clears nothing.
void clearRun(BitMask& mask, int begin, int end) {
  if (begin < 0) begin = 0;
  if (end > mask.numBits) end = mask.numBits;
  for (int i = begin; i < end; ++i) mask.clearBit(i);
}

// Source label passed to makeError for every parse rejection.
const char* const kParseSource = "ObjectInfoList::parse";

}  // namespace

// ---------------------------------------------------------------- ObjectInfo

ObjectInfo::ObjectInfo(int id_, const char* name_) : id(id_), name(name_) {}

void ObjectInfo::clearCounts() {
  numVertices = numFaces = 0;
  previewFaceBegin = previewFaceEnd = 0;
  voxelBegin = voxelEnd = 0;
}

void ObjectInfo::resetCounts() {
  numVertices = numFaces = 0;
  voxelBegin = voxelEnd = 0;
}

// ------------------------------------------------------------------- BitMask

BitMask::BitMask(const BitMask& other) { *this = other; }

// A new buffer is made before the old one is freed, so a failed allocation leaves this mask
// untouched.
BitMask& BitMask::operator=(const BitMask& other) {
  if (this == &other) return *this;
  // Memory that runs out throws and leaves the mask as it was.
  const int bytes = (other.numBits >> 3) + 1;
  // The buffer is zero-filled, so bytes beyond what is copied from the other mask read as cleared
  // bits.
  uint8_t* fresh = static_cast<uint8_t*>(std::calloc(size_t(bytes), 1));
  if (!fresh) throw std::bad_alloc();
  std::free(bits);
  bits = fresh;
  numBytes = bytes;
  numBits = other.numBits;
  // Copies no more than either buffer holds.
  const int n = numBytes < other.numBytes ? numBytes : other.numBytes;
  if (n > 0 && other.bits) std::memcpy(bits, other.bits, size_t(n));
  return *this;
}

BitMask::~BitMask() { std::free(bits); }

// ------------------------------------------------------------------- sorting

int compareNames(const CharString& a, const CharString& b) {
  // Two empty handles are equal, and an empty handle sorts below every text.
  if (a.isEmpty()) return b.isEmpty() ? 0 : -1;
  if (b.isEmpty()) return 1;
  const char* sa = a.cStr();
  const char* sb = b.cStr();
  for (;; ++sa, ++sb) {
    const signed char ca = static_cast<signed char>(*sa);
    const signed char cb = static_cast<signed char>(*sb);
    if (ca != cb) {
      // These zero checks come before the signed comparison. Without them, "a" against "a"
      // followed by byte 0xE9 (read as -23) would put the prefix above the longer text.
      if (ca == 0) return -1;
      if (cb == 0) return 1;
      return ca < cb ? -1 : 1;
    }
    if (ca == 0) return 0;
  }
}

// Any key other than SORT_BY_ID sorts by compareNames order.
void sortObjectInfos(ObjectInfo* items, int first, int last, ObjectInfoSortKey key) {
  if (key == SORT_BY_ID)
    quickSort(items, first, last, [](const ObjectInfo& a, const ObjectInfo& b) { return a.id < b.id; });
  else
    quickSort(items, first, last,
              [](const ObjectInfo& a, const ObjectInfo& b) { return compareNames(a.name, b.name) < 0; });
}

void sortStrings(CharString* items, int first, int last) {
  quickSort(items, first, last, [](const CharString& a, const CharString& b) { return compareNames(a, b) < 0; });
}

void sortInts(int* items, int first, int last) {
  quickSort(items, first, last, [](int a, int b) { return a < b; });
}

// ------------------------------------------------------------ ObjectInfoList

// The table grows by doubling: a list holds one entry per object, so growing
// it by a fixed step would make building it cost the square of the objects.
ObjectInfoList::ObjectInfoList() = default;

ObjectInfoList::ObjectInfoList(const ObjectInfoList& other) : ObjectInfoList() { copyFrom(other); }

ObjectInfoList& ObjectInfoList::operator=(const ObjectInfoList& other) {
  if (this != &other) copyFrom(other);
  return *this;
}

// Copies the header counts and then each entry in turn, including its hidden flags.
void ObjectInfoList::copyFrom(const ObjectInfoList& other) {
  totalVertices = other.totalVertices;
  totalFaces = other.totalFaces;
  previewVertices = other.previewVertices;
  previewFaces = other.previewFaces;
  numVoxels = other.numVoxels;
  const int n = other.objects.count;
  // The table is sized to the source count first, so every slot copied into already exists.
  objects.setCount(n, false);
  for (int i = 0; i < n; ++i) objects.data[i] = other.objects.data[i];
}

// numVoxels is left as it was.
void ObjectInfoList::clear() {
  totalVertices = totalFaces = previewVertices = previewFaces = 0;
  for (int i = 0; i < objects.count; ++i) objects.data[i].clearCounts();
  objects.setCount(0, false);
}

void ObjectInfoList::resetCounts() {
  totalVertices = totalFaces = 0;
  for (int i = 0; i < objects.count; ++i) objects.data[i].resetCounts();
}

// Recomputes the header totals as the sum over every entry, including entries without a name,
// which serialize does not write.
void ObjectInfoList::updateTotals() {
  uint32_t v = 0, f = 0;  // wraps at 32 bits like the stored totals
  for (int i = 0; i < objects.count; ++i) {
    v += uint32_t(objects.data[i].numVertices);
    f += uint32_t(objects.data[i].numFaces);
  }
  totalVertices = int(v);
  totalFaces = int(f);
}

// markHidden only ever sets these flags, so callers clear them first to drop an earlier marking.
void ObjectInfoList::clearHidden() {
  for (int i = 0; i < objects.count; ++i) objects.data[i].hiddenById = objects.data[i].hiddenByName = false;
}

void ObjectInfoList::setNumObjects(int n) {
  if (n < 0) n = 0;
  const int old = objects.count;
  objects.setCount(n, true);
  // Only the slots past the old count are reset to a default entry (id -1, empty name). Shrinking
  // simply drops the tail.
  for (int i = old; i < n; ++i) objects.data[i] = ObjectInfo();
}

void ObjectInfoList::add(const ObjectInfo& info) {
  const ObjectInfo copy(info);  // info may live inside the table
  objects.setCount(objects.count + 1, false);
  objects.data[objects.count - 1] = copy;
}

void ObjectInfoList::set(int index, const ObjectInfo& info) { objects.data[index] = info; }

ObjectInfo ObjectInfoList::get(int index) const { return objects.data[index]; }

void ObjectInfoList::addCounts(int index, int vertices, int faces) { objects.data[index].addCounts(vertices, faces); }

// An index at or past the count is ignored.
void ObjectInfoList::setPreviewFaceRange(int index, int begin, int end) {
  if (index < objects.count) objects.data[index].setPreviewFaceRange(begin, end);
}

void ObjectInfoList::setVoxelRange(int index, int begin, int end) {
  if (index < objects.count) objects.data[index].setVoxelRange(begin, end);
}

// Existing contents of `out` are sorted and merged with the appended names too.
void ObjectInfoList::getNames(Table<CharString>& out) const {
  for (int i = 0; i < objects.count; ++i)
    if (hasNameHandle(objects.data[i])) out.append(objects.data[i].name);
  if (out.count < 2) return;
  sortStrings(out.data, 0, out.count - 1);
  // w is the write index. An entry equal to the last kept one is skipped, so {a, b, b, c} ends
  // with w = 3.
  int w = 1;
  for (int r = 1; r < out.count; ++r)
    if (compareNames(out.data[r], out.data[w - 1]) != 0) {
      if (r != w) out.data[w] = out.data[r];
      ++w;
    }
  out.setCount(w, false);
}

void ObjectInfoList::getIds(Table<int>& out) const {
  for (int i = 0; i < objects.count; ++i) {
    out.setCount(out.count + 1, false);
    out.data[out.count - 1] = objects.data[i].id;
  }
  // With fewer than two ids, there is nothing to sort or merge.
  if (out.count < 2) return;
  sortInts(out.data, 0, out.count - 1);
  int w = 1;
  for (int r = 1; r < out.count; ++r)
    if (out.data[r] != out.data[w - 1]) out.data[w++] = out.data[r];
  out.setCount(w, false);
}

ErrorChain ObjectInfoList::serialize(uint8_t* buffer, int* size) {
  if (!buffer) {
    // Summed in 64 bits and capped at INT_MAX, so a huge list cannot wrap the reported size.
    int64_t total = kHeaderBytes;
    for (int i = 0; i < objects.count; ++i)
      if (hasNameHandle(objects.data[i])) total += kEntryFixedBytes + storedNameLength(objects.data[i].name);
    if (size) *size = total > INT_MAX ? INT_MAX : int(total);
    return ErrorChain();
  }
  // The header totals are refreshed from the entries on each write. Preview counts and numVoxels
  // are written as set.
  updateTotals();
  // The header's object count covers only the named entries written below, so parse reads exactly
  // that many.
  int count = 0;
  for (int i = 0; i < objects.count; ++i)
    if (hasNameHandle(objects.data[i])) ++count;
  uint8_t* p = buffer;
  putInt(p, totalVertices);
  putInt(p, totalFaces);
  putInt(p, previewVertices);
  putInt(p, previewFaces);
  putInt(p, numVoxels);
  putInt(p, count);
  for (int i = 0; i < objects.count; ++i) {
    const ObjectInfo& o = objects.data[i];
    if (!hasNameHandle(o)) continue;
    const int len = storedNameLength(o.name);
    putInt(p, o.id);
    putInt(p, len);
    // A length of 0 writes no name bytes. The entry then holds only its length field.
    if (len > 0) std::memcpy(p, o.name.cStr(), size_t(len));
    p += len;
    putInt(p, o.numVertices);
    putInt(p, o.numFaces);
    putInt(p, o.previewFaceBegin);
    putInt(p, o.previewFaceEnd);
    putInt(p, o.voxelBegin);
    putInt(p, o.voxelEnd);
  }
  return ErrorChain();
}

ErrorChain ObjectInfoList::parse(const uint8_t* blob, int size) {
  ErrorChain err;
  // A damaged blob leaves the list empty, header included.
  auto reject = [&]() -> ErrorChain& {
    // clear() zeroes the totals, the preview counts and the entries, but not numVoxels, which is
    // zeroed next.
    clear();
    numVoxels = 0;
    return err;
  };
  // First pass: check the whole blob against its size before changing anything.
  BlobReader check(blob, size);
  // The six header ints: four totals and preview counts, numVoxels, then the entry count.
  int header[6];
  for (int& h : header)
    if (!check.readInt(h))
      return makeError(reject(), kParseSource, -1, "the blob of %i bytes is shorter than its %i-byte header", size,
                       kHeaderBytes);
  const int count = header[5];
  // Each entry takes at least kEntryFixedBytes bytes. For example, a 88-byte blob leaves 64 bytes
  // after the header and allows at most 2 entries, which also bounds the table setNumObjects
  // makes.
  if (count < 0 || count > check.remaining() / kEntryFixedBytes)
    return makeError(reject(), kParseSource, -1, "the blob gives %i objects, which its %i bytes cannot hold", count,
                     size);
  for (int i = 0; i < count; ++i) {
    int id = 0, len = 0;
    // The length is checked only when both ints were read. A short read falls through to the size
    // check below, which rejects it.
    if (check.readInt(id) && check.readInt(len) && (len < 0 || len > kMaxBlobNameLength))
      return makeError(reject(), kParseSource, -1, "entry %i gives its name %i bytes, not 0 to %i", i, len,
                       kMaxBlobNameLength);
    int vertices = 0, faces = 0;
    // After id and length, an entry needs its name bytes plus six ints (len + 24 bytes). The last
    // skip passes over the four run bounds, which are not range-checked.
    if (check.remaining() < len + kEntryFixedBytes - 8 || !check.skip(len) || !check.readInt(vertices) ||
        !check.readInt(faces) || !check.skip(kEntryFixedBytes - 16))
      return makeError(reject(), kParseSource, -1, "entry %i runs past the end of the blob of %i bytes", i, size);
    // A count below 0 is no count: a reader would print it as one.
    if (vertices < 0 || faces < 0)
      return makeError(reject(), kParseSource, -1, "entry %i gives its object %i %s, not 0 or more", i,
                       vertices < 0 ? vertices : faces, vertices < 0 ? "vertices" : "faces");
  }

  // Emptying the table first makes setNumObjects reset every slot, so no stale names or flags
  // survive.
  objects.setCount(0, false);
  totalVertices = header[0];
  totalFaces = header[1];
  previewVertices = header[2];
  previewFaces = header[3];
  numVoxels = header[4];
  setNumObjects(count);
  BlobReader r(blob, size);
  // The second pass reads the same bytes the first pass accepted, so none of these reads or skips
  // can fail.
  r.skip(kHeaderBytes);
  // Room for the longest accepted name plus its terminator.
  char name[kMaxBlobNameLength + 1];
  for (int i = 0; i < count; ++i) {
    ObjectInfo& o = objects.data[i];
    int len = 0;
    r.readInt(o.id);
    r.readInt(len);
    // len is within 0..kMaxBlobNameLength here, so the copy and the terminator fit `name`.
    std::memcpy(name, r.here(), size_t(len));
    name[len] = 0;
    r.skip(len);
    o.name = name;
    r.readInt(o.numVertices);
    r.readInt(o.numFaces);
    r.readInt(o.previewFaceBegin);
    r.readInt(o.previewFaceEnd);
    r.readInt(o.voxelBegin);
    r.readInt(o.voxelEnd);
    o.hiddenById = o.hiddenByName = false;
  }
  return err;
}

// The entries must already be sorted by name; markHidden sorts them just before calling this.
int ObjectInfoList::findSorted(const CharString& name) {
  return findLastNotAbove(objects.count, [&](int i) { return compareNames(objects.data[i].name, name); });
}

// Requires entries sorted by id. It compares without subtraction, so extreme ids cannot overflow.
int ObjectInfoList::findSorted(int id) {
  return findLastNotAbove(objects.count, [&](int i) {
    const int e = objects.data[i].id;
    return e < id ? -1 : e > id ? 1 : 0;
  });
}

void ObjectInfoList::markHidden(const Table<CharString>& names, const Table<int>& ids) {
  const int n = objects.count;
  if (n == 0) return;
  // Sorting reorders the entries themselves, so indexes into the list are not stable across this
  // call.
  if (names.count > 0) {
    sortObjectInfos(objects.data, 0, n - 1, SORT_BY_NAME);
    for (int k = 0; k < names.count; ++k) {
      const CharString& name = names.data[k];
      flagRun(objects.data, n, findSorted(name), [&](const ObjectInfo& o) { return compareNames(o.name, name) == 0; },
              &ObjectInfo::hiddenByName);
    }
  }
  // When ids are given, the list ends sorted by id, whatever the name pass did.
  if (ids.count > 0) {
    sortObjectInfos(objects.data, 0, n - 1, SORT_BY_ID);
    for (int k = 0; k < ids.count; ++k) {
      const int id = ids.data[k];
      flagRun(objects.data, n, findSorted(id), [&](const ObjectInfo& o) { return o.id == id; }, &ObjectInfo::hiddenById);
    }
  }
}

void ObjectInfoList::makeVisibilityMask(BitMask& mask, const Table<CharString>& names, const Table<int>& ids,
                                        int mode, bool byVoxel) {
  const int n = byVoxel ? numVoxels : previewFaces;
  if (n <= 0) return;
  // A caller's mask that already has bits is used as it is. Bits cleared earlier stay cleared, so
  // calls with different lists accumulate hidden runs.
  if (mask.numBits == 0) {
    const int64_t bitsWanted = int64_t(n) + 1;
    // One more bit than elements, rounded up with a spare byte. For example, 20 faces give 21 bits
    // and 3 bytes.
    const int bytes = int((bitsWanted >> 3) + 1);
    // The old buffer is reused when the byte count matches.
    if (bytes != mask.numBytes || !mask.bits) {
      uint8_t* fresh = static_cast<uint8_t*>(std::malloc(size_t(bytes)));
      if (!fresh) throw std::bad_alloc();  // the mask as it was
      std::free(mask.bits);
      mask.bits = fresh;
      mask.numBytes = bytes;
    }
    mask.numBits = bitsWanted > INT_MAX ? INT_MAX : int(bitsWanted);
    // Every bit starts set, meaning visible. The loop below clears only the hidden runs.
    std::memset(mask.bits, 0xFF, size_t(bytes));
  }
  // Never clear a bit beyond what the mask holds.
  if (int64_t(mask.numBytes) * 8 < mask.numBits) mask.numBits = mask.numBytes * 8;
  // Flags from an earlier marking are dropped so that only these lists decide.
  clearHidden();
  markHidden(names, ids);
  for (int i = 0; i < objects.count; ++i) {
    const ObjectInfo& o = objects.data[i];
    if (!hiddenFor(o, mode)) continue;
    if (byVoxel)
      clearRun(mask, o.voxelBegin, o.voxelEnd);
    else
      clearRun(mask, o.previewFaceBegin, o.previewFaceEnd);
  }
}

void ObjectInfoList::countVisible(int* vertices, int* faces, const Table<CharString>& names, const Table<int>& ids,
                                  int mode) {
  // Hidden counts are subtracted from the stored totals with 32-bit wrap. For example, totals of
  // 100 vertices with a hidden 30-vertex object give 70.
  uint32_t v = uint32_t(totalVertices), f = uint32_t(totalFaces);
  clearHidden();
  markHidden(names, ids);
  for (int i = 0; i < objects.count; ++i) {
    const ObjectInfo& o = objects.data[i];
    if (!hiddenFor(o, mode)) continue;
    v -= uint32_t(o.numVertices);
    f -= uint32_t(o.numFaces);
  }
  if (vertices) *vertices = int(v);
  if (faces) *faces = int(f);
}

// ------------------------------------------------------------ free functions

int readObjectInfosFromMesh(ZkUtils::MeshInterface* mesh, ObjectInfoList* list, int channelId) {
  // The list is not cleared when either pointer is null.
  if (!mesh || !list) return 0;
  list->clear();
  int index = -1;
  // Searches from the end, so the preview voxel with the highest index is used.
  for (int i = mesh->getNumVoxels() - 1; i >= 0; --i)
    if (mesh->getVoxelFlags(i) & VF_PREVIEW) {
      index = i;
      break;
    }
  if (index < 0) return 0;
  MeshVoxel* voxel = mesh->getVoxel(index, nullptr);
  if (!voxel) return 0;
  // The voxel is released whatever the read returns.
  const int result = readObjectInfosFromChannel(voxel, list, channelId);
  mesh->releaseVoxel(voxel, nullptr);
  return result;
}

int readObjectInfosFromChannel(MeshVoxel* voxel, ObjectInfoList* list, int channelId) {
  if (!voxel || !list) return 0;
  list->clear();
  MeshChannel* ch = voxel->getChannel(channelId);
  if (!ch) return 0;
  const int64_t bytes = int64_t(ch->elementSize) * ch->numElements;
  // A null channel buffer or a negative product gives size 0, which parse rejects, leaving the
  // list empty.
  const int size = (bytes < 0 || !ch->data) ? 0 : bytes > INT_MAX ? INT_MAX : int(bytes);
  list->parse(static_cast<const uint8_t*>(ch->data), size);
  // Returns 1 once the channel exists, also when parse rejected the blob and the list is empty.
  return 1;
}

CharString objectNameOfVoxel(MeshVoxel* preview, uint32_t flags, int voxel) {
  // The first flag set in this order decides the channel. For example, VF_MESH together with
  // VF_HAIR reads the mesh list.
  const int channel = (flags & VF_MESH)        ? CH_OBJECT_INFOS
                      : (flags & VF_HAIR)      ? CH_HAIR_OBJECT_INFOS
                      : (flags & VF_PARTICLES) ? CH_PARTICLE_OBJECT_INFOS
                                               : -1;
  ObjectInfoList list;
  if (channel < 0 || !readObjectInfosFromChannel(preview, &list, channel)) return CharString();
  for (int i = 0; i < list.getNumObjects(); ++i) {
    const ObjectInfo& o = list.objects.data[i];
    // Voxel runs are half-open, and the first entry whose run holds the index wins.
    if (voxel >= o.voxelBegin && voxel < o.voxelEnd) return o.name;
  }
  return CharString();
}

namespace {

// Whether a mask can thin a channel of n elements: it is not empty and
// covers at least n elements.
bool maskCovers(const BitMask& mask, int n) {
  // Both the bit count and the bytes behind it must reach n, so test(i) stays inside the buffer
  // for every i < n.
  return mask.numBits > 0 && mask.bits && mask.numBits >= n && int64_t(mask.numBytes) * 8 >= n;
}

// Moves the kept elements (bit set) of the first n elements of one or two
// parallel channels down in place; both counts become the number kept.
void compactKept(const BitMask& mask, int n, MeshChannel& a, MeshChannel* b) {
  // Walking up, the destination index never passes the source index. This keeps the compaction in
  // order and never overwrites an element not yet read.
  uint8_t* ad = static_cast<uint8_t*>(a.data);
  uint8_t* bd = b ? static_cast<uint8_t*>(b->data) : nullptr;
  const size_t as = size_t(a.elementSize);
  const size_t bs = b ? size_t(b->elementSize) : 0;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (!mask.test(i)) continue;
    if (kept != i) {
      // The second channel moves in step, so its elements stay paired with the first's.
      std::memmove(ad + kept * as, ad + i * as, as);
      if (bd) std::memmove(bd + kept * bs, bd + i * bs, bs);
    }
    ++kept;
  }
  // Elements past n are not moved; the counts simply drop below them.
  a.numElements = kept;
  if (b) b->numElements = kept;
}

}  // namespace

void applyPreviewFaceMask(MeshVoxel* preview, const BitMask& mask) {
  if (!preview) return;
  MeshChannel* faces = preview->getChannel(CH_FACES);
  if (!faces || !faces->data || !maskCovers(mask, faces->numElements)) return;
  // Face infos are thinned in step when there is one per triangle.
  MeshChannel* info = preview->getChannel(CH_FACE_INFO);
  // Face infos that do not match the triangle count one to one are left as they are.
  if (info && (!info->data || info->numElements != faces->numElements)) info = nullptr;
  compactKept(mask, faces->numElements, *faces, info);
}

void applyPreviewStrandMask(MeshVoxel* preview, const BitMask& mask) {
  if (!preview) return;
  MeshChannel* points = preview->getChannel(CH_HAIR_VERTICES);
  MeshChannel* strands = preview->getChannel(CH_HAIR_STRANDS);
  if (!points || !strands || !points->data || !strands->data) return;
  const int n = strands->numElements;
  if (!maskCovers(mask, n)) return;
  int* counts = static_cast<int*>(strands->data);
  // The strands must account for no more points than the channel holds.
  int64_t total = 0;
  // Checks every strand's point count before anything moves, so a bad channel is left whole.
  for (int i = 0; i < n; ++i) {
    if (counts[i] < 0) return;
    total += counts[i];
  }
  if (total > points->numElements) return;
  uint8_t* pd = static_cast<uint8_t*>(points->data);
  const size_t ps = size_t(points->elementSize);
  int keptStrands = 0;
  int64_t src = 0, dst = 0;
  // Points of strand i occupy the run starting at src. For example, counts {3,2,4} keeping strands
  // 0 and 2 move 4 points from index 5 to 3, leaving counts {3,4} and 7 points.
  for (int i = 0; i < n; ++i) {
    const int c = counts[i];
    if (mask.test(i)) {
      // Source and destination runs can overlap when a strand moves down by less than its length,
      // which is why memmove is used.
      if (dst != src) std::memmove(pd + dst * ps, pd + src * ps, size_t(c) * ps);
      counts[keptStrands++] = c;
      dst += c;
    }
    src += c;
  }
  strands->numElements = keptStrands;
  points->numElements = int(dst);
}

// Particles have no parallel channel here; only positions are compacted.
void applyPreviewParticleMask(MeshVoxel* preview, const BitMask& mask) {
  if (!preview) return;
  MeshChannel* pos = preview->getChannel(CH_PARTICLE_POSITIONS);
  if (!pos || !pos->data || !maskCovers(mask, pos->numElements)) return;
  compactKept(mask, pos->numElements, *pos, nullptr);
}
