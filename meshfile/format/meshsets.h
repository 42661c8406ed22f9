// Names of the sets that voxels refer to by number: map (UV) sets (type 0),
// colour sets (type 1) and materials (type 2, indexed by material id).
//
// Sets blob (channel 8), little-endian, no padding:
//   uint32 count0, count0 names; uint32 count1, count1 names;
//   uint32 materialNamesPresent (1); uint32 count2, names of ids 0..count2-1;
// each name as uint32 L (0..1023) and L bytes without a terminator.
// The parser checks every count and length against the blob's size.
#pragma once

#include <cstdint>

#include "foundation/core/charstring.h"
#include "foundation/core/error.h"
#include "foundation/core/hashmap.h"
#include "foundation/core/table.h"

namespace ZkUtils {

enum MeshSetType { SET_MAP = 0, SET_COLOR = 1, SET_MATERIAL = 2 };

// Abstract holder of set names; serialise and parse work through the four
// virtual operations only.
class MeshSetsData {
 public:
  virtual int getNumSets(int type) = 0;
  virtual void setNumSets(int type, int n) = 0;
  virtual const char* getSetName(int type, int index) = 0;
  virtual void setSetName(int type, int index, const char* name) = 0;

  // Null buffer: *size = blob size. Otherwise fills the buffer (of that size)
  // and leaves *size alone. A missing name is written with length 0.
  ErrorChain serialize(uint8_t* buffer, int* size);
  // Reads a blob of `size` bytes. A damaged blob gives an error and changes
  // nothing.
  ErrorChain parse(const uint8_t* blob, int size);

 protected:
  MeshSetsData() = default;
  MeshSetsData(const MeshSetsData&) = default;
  MeshSetsData& operator=(const MeshSetsData&) = default;
  ~MeshSetsData() = default;
};

class DefaultMeshSetsData : public MeshSetsData {
 public:
  HashMap<int, CharString> materialNames;
  Table<CharString> mapSetNames;
  Table<CharString> colorSetNames;

  DefaultMeshSetsData();
  DefaultMeshSetsData(const DefaultMeshSetsData& other);
  DefaultMeshSetsData& operator=(const DefaultMeshSetsData& other);
  virtual ~DefaultMeshSetsData();

  int getNumSets(int type) override;
  void setNumSets(int type, int n) override;
  const char* getSetName(int type, int index) override;
  void setSetName(int type, int index, const char* name) override;

  void clear();
  void addDefaultMapSetNames(int count);
  int addMapSet(const char* name);
  int addColorSet(const char* name);
  void addMaterialName(int id, const char* name);
  void addDefaultMaterialName(int id);
  void addDefaultMaterial();
  int findSet(int type, const char* name);

  Table<CharString>& getMapSetNames() { return mapSetNames; }
  Table<CharString>& getColorSetNames() { return colorSetNames; }

 private:
  Table<CharString>* list(int type);
  void copyLists(const DefaultMeshSetsData& other);
};

}  // namespace ZkUtils
