// Object info lists: per source object (mesh, hair or particle object) its id,
// name, counts, run of preview elements and run of voxels, kept as a blob in
// one channel of the preview voxel (12 meshes, 36 hair, 37 particles).
//
// Blob layout, little-endian, no padding:
//   int32 totalVertices, totalFaces, previewVertices, previewFaces, numVoxels,
//   int32 objectCount, then objectCount entries of
//   int32 id, int32 L (0..1023), L name bytes (no terminator),
//   int32 numVertices, numFaces, previewFaceBegin, previewFaceEnd,
//         voxelBegin, voxelEnd.
// Only entries with a name handle are written. The parser checks every count,
// length and field against the blob's size, and an entry's vertex and face
// counts for being 0 or more, and rejects a damaged blob.
#pragma once

#include <cstdint>

#include "foundation/core/charstring.h"
#include "foundation/core/error.h"
#include "foundation/core/table.h"

class MeshVoxel;
namespace ZkUtils {
class MeshInterface;
}

// Longest name stored in a blob; longer names are cut to this many bytes.
constexpr int kMaxBlobNameLength = 1023;

struct ObjectInfo {
  int id = -1;
  CharString name;
  int numVertices = 0;
  int numFaces = 0;
  int previewFaceBegin = 0;
  int previewFaceEnd = 0;
  int voxelBegin = 0;
  int voxelEnd = 0;
  bool hiddenById = false;
  bool hiddenByName = false;

  ObjectInfo() = default;
  ObjectInfo(int id, const char* name);

  void setPreviewFaceRange(int begin, int end) {
    previewFaceBegin = begin;
    previewFaceEnd = end;
  }
  void setVoxelRange(int begin, int end) {
    voxelBegin = begin;
    voxelEnd = end;
  }
  // Counts wrap at 32 bits like the stored fields (no overflow trap).
  void addCounts(int vertices, int faces) {
    numVertices = int(uint32_t(numVertices) + uint32_t(vertices));
    numFaces = int(uint32_t(numFaces) + uint32_t(faces));
  }
  // Zeroes both counts, the preview run and the voxel run.
  void clearCounts();
  // Zeroes both counts and the voxel run; keeps the preview run.
  void resetCounts();
};

// Visibility mask over elements: bit i (bit i & 7 of byte i >> 3) belongs to
// element i; set = kept / visible. A mask of 0 bits is no mask. A copy for
// which memory runs out throws std::bad_alloc and leaves the mask as it was.
struct BitMask {
  uint8_t* bits = nullptr;
  int numBytes = 0;
  int numBits = 0;

  BitMask() = default;
  BitMask(const BitMask& other);
  BitMask& operator=(const BitMask& other);
  ~BitMask();

  bool isEmpty() const { return numBits == 0; }
  bool test(int i) const { return (bits[i >> 3] >> (i & 7)) & 1; }
  void clearBit(int i) { bits[i >> 3] &= uint8_t(~(1u << (i & 7))); }
};

// Key of sortObjectInfos and ObjectInfoList::findSorted.
enum ObjectInfoSortKey { SORT_BY_ID = 0, SORT_BY_NAME = 1 };

// Text order of names: an empty handle is below every text; texts compare
// byte by byte as signed 8-bit values, a proper prefix below the longer text.
int compareNames(const CharString& a, const CharString& b);

// In-place sorts of the inclusive range [first, last] (not stable).
void sortObjectInfos(ObjectInfo* items, int first, int last, ObjectInfoSortKey key);
void sortStrings(CharString* items, int first, int last);
void sortInts(int* items, int first, int last);

class ObjectInfoList {
 public:
  int totalVertices = 0;
  int totalFaces = 0;
  int previewVertices = 0;
  int previewFaces = 0;
  int numVoxels = 0;
  Table<ObjectInfo> objects;

  ObjectInfoList();
  ObjectInfoList(const ObjectInfoList& other);
  ObjectInfoList& operator=(const ObjectInfoList& other);
  void copyFrom(const ObjectInfoList& other);

  void clear();
  void resetCounts();
  void updateTotals();
  void clearHidden();

  int getNumObjects() const { return objects.count; }
  void setNumObjects(int n);
  void add(const ObjectInfo& info);
  void set(int index, const ObjectInfo& info);
  ObjectInfo get(int index) const;
  void addCounts(int index, int vertices, int faces);
  void setPreviewFaceRange(int index, int begin, int end);
  void setVoxelRange(int index, int begin, int end);

  void setPreviewVertexCount(int n) { previewVertices = n; }
  void setPreviewFaceCount(int n) { previewFaces = n; }
  void setNumVoxels(int n) { numVoxels = n; }
  int getTotalVertices() const { return totalVertices; }
  int getTotalFaces() const { return totalFaces; }
  int getPreviewVertexCount() const { return previewVertices; }
  int getPreviewFaceCount() const { return previewFaces; }
  int getNumVoxels() const { return numVoxels; }

  // Appends the names (entries with a name handle), sorts the whole table and
  // removes adjacent duplicates.
  void getNames(Table<CharString>& out) const;
  // Appends the ids, sorts the whole table and removes duplicates.
  void getIds(Table<int>& out) const;

  // Null buffer: *size = blob size. Otherwise writes the blob (after
  // updateTotals) into a buffer of that size; *size is not written.
  ErrorChain serialize(uint8_t* buffer, int* size);
  // Reads a blob of `size` bytes. A damaged blob gives an error and leaves
  // the list empty (header zeroed, no entries).
  ErrorChain parse(const uint8_t* blob, int size);

  // Binary search of a list sorted by the matching key: the index of the
  // last entry not above the probe; 0 when every entry is above it, the
  // count when every entry is below it.
  int findSorted(const CharString& name);
  int findSorted(int id);

  // Sets the hidden flags of the entries listed by name or id (never clears
  // them). The list stays sorted by the last key used.
  void markHidden(const Table<CharString>& names, const Table<int>& ids);
  // Clears the bits of the runs of hidden objects (mode 1: of the objects not
  // listed). byVoxel: over voxels, else over preview elements.
  void makeVisibilityMask(BitMask& mask, const Table<CharString>& names, const Table<int>& ids,
                          int mode, bool byVoxel);
  void countVisible(int* vertices, int* faces, const Table<CharString>& names,
                    const Table<int>& ids, int mode);
};

int readObjectInfosFromMesh(ZkUtils::MeshInterface* mesh, ObjectInfoList* list, int channelId);
int readObjectInfosFromChannel(MeshVoxel* voxel, ObjectInfoList* list, int channelId);
// The name of the object, in the preview's list for voxels of these flags
// (meshes, then hair, then particles: the first flag set), whose voxel range
// holds voxel index `voxel`; empty when there is no such object.
CharString objectNameOfVoxel(MeshVoxel* preview, uint32_t flags, int voxel);

// Compact the preview's triangles (channels 1 and 6), hair strands (15 and 14)
// or particles (30) in place, keeping element i when bit i is set.
void applyPreviewFaceMask(MeshVoxel* preview, const BitMask& mask);
void applyPreviewStrandMask(MeshVoxel* preview, const BitMask& mask);
void applyPreviewParticleMask(MeshVoxel* preview, const BitMask& mask);
