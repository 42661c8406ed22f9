// Set names of a mesh file: the default holder, lookup by name and the
// sets blob's serialiser and checked parser. See meshsets.h for the blob.
#include "meshfile/format/meshsets.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace ZkUtils {
namespace {

// Names longer than this are cut to it on write, and the parser rejects a longer stored length, so
// a name always fits a buffer of kMaxNameLength + 1 bytes with its terminator.
constexpr int kMaxNameLength = 1023;
const char* const kParseSource = "MeshSetsData::parse";

// Counts at most kMaxNameLength bytes, and a null name counts as 0, so serialize sizes and writes
// each name with the same cut length.
int storedLength(const char* s) {
  if (!s) return 0;
  int n = 0;
  while (n < kMaxNameLength && s[n] != 0) ++n;
  return n;
}

void putU32(uint8_t*& p, uint32_t v) {
  std::memcpy(p, &v, 4);
  p += 4;
}

// Writes the length prefix and then the bytes with no terminator; a null or empty name leaves only
// the 4-byte prefix.
void putName(uint8_t*& p, const char* s) {
  const int len = storedLength(s);
  putU32(p, uint32_t(len));
  if (len > 0) std::memcpy(p, s, size_t(len));
  p += len;
}

// Bounds-checked reader over a blob.
class BlobReader {
 public:
  // A null blob or a size of 0 or less makes an empty reader, so the first read fails.
  BlobReader(const uint8_t* data, int size) : data_(data), size_(data && size > 0 ? size : 0) {}
  bool readU32(uint32_t& out) {
    // pos_ only advances by amounts checked against size_, so size_ - pos_ is never negative.
    if (size_ - pos_ < 4) return false;
    std::memcpy(&out, data_ + pos_, 4);
    pos_ += 4;
    return true;
  }
  // Reads one name into buf (kMaxNameLength + 1 bytes), cut at a zero byte.
  bool readName(char* buf) {
    uint32_t len = 0;
    // The length is bounded by kMaxNameLength before it is compared with the bytes left, so the
    // copy and the terminator stay inside a buffer of kMaxNameLength + 1.
    if (!readU32(len) || len > uint32_t(kMaxNameLength) || uint32_t(size_ - pos_) < len) return false;
    if (buf) {
      std::memcpy(buf, data_ + pos_, len);
      buf[len] = 0;
    }
    pos_ += int(len);
    return true;
  }
  // A count of names that could fit in what is left (each takes 4 bytes at least).
  bool countFits(uint32_t count) const { return count <= uint32_t(size_ - pos_) / 4; }

 private:
  const uint8_t* data_;
  int size_;
  int pos_ = 0;
};

bool sameText(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

// Walks the blob; with `target` null it only checks it.
bool readBlob(const uint8_t* blob, int size, MeshSetsData* target) {
  // One walk serves both checking and filling, so the checks and the writes into a target follow
  // the same steps.
  BlobReader r(blob, size);
  char buf[kMaxNameLength + 1];
  for (int type = 0; type < 2; ++type) {
    uint32_t count = 0;
    if (!r.readU32(count) || !r.countFits(count)) return false;
    if (target) target->setNumSets(type, int(count));
    for (uint32_t i = 0; i < count; ++i) {
      if (!r.readName(buf)) return false;
      if (target) target->setSetName(type, int(i), buf);
    }
  }
  uint32_t present = 0;
  if (!r.readU32(present)) return false;
  // A flag of 0 ends the blob with no material names and asks the target for a count of 0 of type
  // 2.
  if (present == 0) {
    if (target) target->setNumSets(2, 0);
    return true;
  }
  uint32_t count = 0;
  if (!r.readU32(count) || !r.countFits(count)) return false;
  if (target) target->setNumSets(2, int(count));
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.readName(buf)) return false;
    if (target) target->setSetName(2, int(i), buf);
  }
  // Bytes after the last name are not looked at.
  return true;
}

}  // namespace

// -------------------------------------------------------------- MeshSetsData

ErrorChain MeshSetsData::serialize(uint8_t* buffer, int* size) {
  const int n0 = getNumSets(0), n1 = getNumSets(1), n2 = getNumSets(2);
  if (!buffer) {
    // 16 bytes are the three counts and the presence flag; for one map set "uv" and nothing else
    // the size is 16 + 4 + 2 = 22.
    int64_t total = 16;
    for (int i = 0; i < n0; ++i) total += 4 + storedLength(getSetName(0, i));
    for (int i = 0; i < n1; ++i) total += 4 + storedLength(getSetName(1, i));
    for (int i = 0; i < n2; ++i) total += 4 + storedLength(getSetName(2, i));
    // The total is summed in 64 bits and clamped, so many long names cannot wrap the int result.
    if (size) *size = total > INT_MAX ? INT_MAX : int(total);
    return ErrorChain();
  }
  uint8_t* p = buffer;
  // A negative count is written as 0, and its loop writes no names.
  putU32(p, uint32_t(n0 < 0 ? 0 : n0));
  for (int i = 0; i < n0; ++i) putName(p, getSetName(0, i));
  putU32(p, uint32_t(n1 < 0 ? 0 : n1));
  for (int i = 0; i < n1; ++i) putName(p, getSetName(1, i));
  // The presence flag is always written as 1, so the parser always goes on to read a material
  // count.
  putU32(p, 1);
  putU32(p, uint32_t(n2 < 0 ? 0 : n2));
  for (int i = 0; i < n2; ++i) putName(p, getSetName(2, i));
  return ErrorChain();
}

ErrorChain MeshSetsData::parse(const uint8_t* blob, int size) {
  ErrorChain err;
  // The first walk has no target, so a damaged blob is reported before anything is changed; the
  // second walk reads the same bytes and cannot fail.
  if (!readBlob(blob, size, nullptr))
    return makeError(err, kParseSource, -1, "Sets data blob of %i bytes is damaged", size);
  readBlob(blob, size, this);
  return err;
}

// ------------------------------------------------------- DefaultMeshSetsData

DefaultMeshSetsData::DefaultMeshSetsData() {
  mapSetNames.step = 100;
  colorSetNames.step = 100;
}

// Delegates to the default constructor first so the tables get their step before the names are
// copied.
DefaultMeshSetsData::DefaultMeshSetsData(const DefaultMeshSetsData& other) : DefaultMeshSetsData() {
  materialNames.copyFrom(other.materialNames);
  copyLists(other);
}

DefaultMeshSetsData& DefaultMeshSetsData::operator=(const DefaultMeshSetsData& other) {
  // Without this check, clearing materialNames would wipe the very names about to be copied.
  if (this != &other) {
    materialNames.clear();
    materialNames.copyFrom(other.materialNames);
    copyLists(other);
  }
  return *this;
}

DefaultMeshSetsData::~DefaultMeshSetsData() {
  colorSetNames.freeMem();
  mapSetNames.freeMem();
}

void DefaultMeshSetsData::copyLists(const DefaultMeshSetsData& other) {
  // The lists are emptied first so that they end up equal to other's rather than extended by them.
  mapSetNames.setCount(0, false);
  colorSetNames.setCount(0, false);
  mapSetNames.append(other.mapSetNames);
  colorSetNames.append(other.colorSetNames);
}

// Only map and colour names live in tables; null sends the callers to their material branch or to
// their result for an unknown type.
Table<CharString>* DefaultMeshSetsData::list(int type) {
  if (type == SET_MAP) return &mapSetNames;
  if (type == SET_COLOR) return &colorSetNames;
  return nullptr;
}

int DefaultMeshSetsData::getNumSets(int type) {
  if (Table<CharString>* t = list(type)) return t->count;
  // The material count is the map's size, while serialize asks for ids 0 to count - 1, so an id
  // missing from that range is written as an empty name.
  if (type == SET_MATERIAL) return materialNames.size;
  return 0;
}

void DefaultMeshSetsData::setNumSets(int type, int n) {
  Table<CharString>* t = list(type);
  if (!t) return;
  if (n < 0) n = 0;
  const int old = t->count;
  t->setCount(n, false);
  // Slots past the old count are set to empty strings, so a grown list holds no old names.
  for (int i = old; i < n; ++i) t->data[i] = CharString();
}

const char* DefaultMeshSetsData::getSetName(int type, int index) {
  if (Table<CharString>* t = list(type)) {
    if (index < 0 || index >= t->count) return nullptr;
    return t->data[index].cStr();
  }
  if (type == SET_MATERIAL) {
    auto it = materialNames.find(index);
    if (it == materialNames.end()) return nullptr;
    return it->value.cStr();
  }
  return nullptr;
}

void DefaultMeshSetsData::setSetName(int type, int index, const char* name) {
  if (Table<CharString>* t = list(type)) {
    // An index outside the list is ignored; parse sets the count before the names, so its indexes
    // are in range.
    if (index >= 0 && index < t->count) t->data[index] = name;
    return;
  }
  // Through addMaterialName an id that already has a name keeps it.
  if (type == SET_MATERIAL) addMaterialName(index, name);
}

void DefaultMeshSetsData::clear() {
  materialNames.clear();
  mapSetNames.setCount(0, false);
  colorSetNames.setCount(0, false);
}

// Appends "uvmap1" to "uvmapN" after any existing names, without checking for duplicates.
void DefaultMeshSetsData::addDefaultMapSetNames(int count) {
  char buf[32];
  for (int i = 1; i <= count; ++i) {
    std::snprintf(buf, sizeof buf, "uvmap%i", i);
    mapSetNames.append(CharString(buf));
  }
}

// A name already present returns its index, so adding "uv" twice gives the same index and appends
// once.
int DefaultMeshSetsData::addMapSet(const char* name) {
  const int found = findSet(SET_MAP, name);
  if (found >= 0) return found;
  mapSetNames.append(CharString(name));
  return mapSetNames.count - 1;
}

int DefaultMeshSetsData::addColorSet(const char* name) {
  const int found = findSet(SET_COLOR, name);
  if (found >= 0) return found;
  colorSetNames.append(CharString(name));
  return colorSetNames.count - 1;
}

void DefaultMeshSetsData::addMaterialName(int id, const char* name) {
  if (materialNames.find(id) != materialNames.end()) return;
  materialNames.insert(id, CharString(name));
}

void DefaultMeshSetsData::addDefaultMaterialName(int id) {
  if (materialNames.find(id) != materialNames.end()) return;
  char buf[32];
  // The name counts from one: id 0 gets "mtl1".
  std::snprintf(buf, sizeof buf, "mtl%i", id + 1);
  materialNames.insert(id, CharString(buf));
}

void DefaultMeshSetsData::addDefaultMaterial() {
  if (materialNames.find(0) != materialNames.end()) return;
  materialNames.insert(0, CharString("default"));
}

int DefaultMeshSetsData::findSet(int type, const char* name) {
  if (Table<CharString>* t = list(type)) {
    for (int i = 0; i < t->count; ++i) {
      const char* s = t->data[i].cStr();
      // The match is case-sensitive; a null name matches the first null or empty entry.
      if (name ? (s && sameText(s, name)) : (!s || !*s)) return i;
    }
    return -1;
  }
  if (type == SET_MATERIAL) {
    for (auto it = materialNames.begin(); !it.isEnd(); materialNames.next(it)) {
      const char* s = it->value.cStr();
      // Materials return the id, not a position; with repeated names which id is found depends on
      // the map's iteration order.
      if (name ? (s && sameText(s, name)) : (!s || !*s)) return it->key;
    }
  }
  return -1;
}

}  // namespace ZkUtils
