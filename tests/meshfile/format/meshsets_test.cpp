// Mesh sets data: names by type, lookup, defaults, the blob round trip and
// rejection of damaged blobs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "meshfile/format/meshsets.h"

using ZkUtils::DefaultMeshSetsData;

namespace {

// Sizes the blob with a null buffer, then fills it. The 0xCD fill means any byte the serialiser
// leaves unwritten shows up in the byte-for-byte comparisons below.
std::vector<uint8_t> serialize(ZkUtils::MeshSetsData& sets) {
  int size = -1;
  EXPECT_FALSE(sets.serialize(nullptr, &size).isError());
  std::vector<uint8_t> blob(size_t(size), 0xCD);
  EXPECT_FALSE(sets.serialize(blob.data(), &size).isError());
  return blob;
}

// A null name becomes "<null>", so it compares as distinct from an entry whose name is empty text.
std::vector<std::string> namesOf(DefaultMeshSetsData& s, int type) {
  std::vector<std::string> out;
  for (int i = 0; i < s.getNumSets(type); ++i) {
    const char* n = s.getSetName(type, i);
    out.push_back(n ? n : "<null>");
  }
  return out;
}

// Writes v in host byte order over four bytes at `at`. In the damaged-blob cases below, each `at`
// is the offset of a stored count or length.
void putU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

}  // namespace

TEST(MeshSetsData, NamesAndLookup) {
  DefaultMeshSetsData sets;
  sets.addDefaultMapSetNames(0);
  EXPECT_EQ(sets.getNumSets(0), 0);
  sets.addDefaultMapSetNames(2);
  EXPECT_EQ(namesOf(sets, 0), (std::vector<std::string>{"uvmap1", "uvmap2"}));
  // A name already in the list gives back its existing index (1), not a second copy. A new name is
  // appended after it, at 2.
  EXPECT_EQ(sets.addMapSet("uvmap2"), 1);
  EXPECT_EQ(sets.addMapSet("extra"), 2);
  EXPECT_EQ(sets.addColorSet("paint"), 0);
  // A null name is kept as an entry of its own. findSet matches it by null, and getSetName gives
  // null back rather than empty text.
  EXPECT_EQ(sets.addColorSet(nullptr), 1);
  EXPECT_EQ(sets.findSet(1, nullptr), 1);
  EXPECT_EQ(sets.getSetName(1, 1), nullptr);
  EXPECT_EQ(sets.findSet(1, "nope"), -1);

  // Type 2 holds material names indexed by id. Naming an id a second time leaves the first name in
  // place.
  sets.addMaterialName(3, "steel");
  sets.addMaterialName(3, "wood");  // an id keeps its first name
  EXPECT_STREQ(sets.getSetName(2, 3), "steel");
  char temp[16];
  // The lookup goes through a separate buffer, so findSet is shown to compare text rather than
  // pointers.
  std::strcpy(temp, "steel");
  EXPECT_EQ(sets.findSet(2, temp), 3);
  // The default name of id 4 is "mtl5", the id plus one.
  sets.addDefaultMaterialName(4);
  EXPECT_STREQ(sets.getSetName(2, 4), "mtl5");
  sets.setSetName(2, 0, "first");
  // addDefaultMaterial leaves the name just set at id 0 as it is. Id 1 was never named and still
  // reads as null.
  sets.addDefaultMaterial();
  EXPECT_STREQ(sets.getSetName(2, 0), "first");
  EXPECT_EQ(sets.getSetName(2, 1), nullptr);

  // Index 7 is past the three map sets, so nothing is added. Type 7 is not one of the three types,
  // so it reports no sets and a null name.
  sets.setSetName(0, 7, "out of range");  // ignored
  EXPECT_EQ(sets.getNumSets(0), 3);
  EXPECT_EQ(sets.getNumSets(7), 0);
  EXPECT_EQ(sets.getSetName(7, 0), nullptr);

  DefaultMeshSetsData copy(sets);
  DefaultMeshSetsData assigned;
  assigned.addMapSet("gone");
  // Assignment drops "gone" and takes every list of `sets`. The clear below shows that both the
  // copy and the assigned object keep their own names.
  assigned = sets;
  for (DefaultMeshSetsData* s : {&copy, &assigned}) {
    EXPECT_EQ(namesOf(*s, 0), namesOf(sets, 0));
    EXPECT_EQ(namesOf(*s, 1), namesOf(sets, 1));
    EXPECT_STREQ(s->getSetName(2, 4), "mtl5");
  }
  sets.clear();
  EXPECT_EQ(sets.getNumSets(0) + sets.getNumSets(1) + sets.getNumSets(2), 0);
  EXPECT_EQ(copy.getNumSets(0), 3);
}

TEST(MeshSetsData, BlobRoundTrip) {
  DefaultMeshSetsData empty;
  std::vector<uint8_t> blob = serialize(empty);
  // The four little-endian words are: map count 0, colour count 0, the value 1, and material count
  // 0.
  const std::vector<uint8_t> emptyBlob = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(blob, emptyBlob);

  const std::string long1023(1023, 'x'), long2000(2000, 'y');
  DefaultMeshSetsData sets;
  sets.addDefaultMapSetNames(2);
  sets.addMapSet(long1023.c_str());
  sets.addColorSet("paint");
  sets.addColorSet("");
  sets.addMaterialName(0, "steel");
  sets.addMaterialName(1, long2000.c_str());
  sets.addMaterialName(2, "");
  blob = serialize(sets);
  // The 16 bytes are the four words. Then come two "uvmapN" names (4+6 each), the long map name
  // (4+1023), "paint" (4+5) and "" (4), then "steel" (4+5), the 2000-byte name cut to 1023
  // (4+1023), and "" (4).
  EXPECT_EQ(blob.size(), size_t(16 + (4 + 6) * 2 + 4 + 1023 + 4 + 5 + 4 + 4 + 5 + 4 + 1023 + 4));

  DefaultMeshSetsData back;
  back.addMaterialName(0, "already");  // parsing never replaces a material name
  ASSERT_FALSE(back.parse(blob.data(), int(blob.size())).isError());
  EXPECT_EQ(namesOf(back, 0), namesOf(sets, 0));
  EXPECT_EQ(namesOf(back, 1), (std::vector<std::string>{"paint", ""}));
  EXPECT_STREQ(back.getSetName(2, 0), "already");
  EXPECT_EQ(std::string(back.getSetName(2, 1)), long2000.substr(0, 1023));
  EXPECT_STREQ(back.getSetName(2, 2), "");

  // Without the material part: the lists only.
  std::vector<uint8_t> noMaterials(blob.begin(), blob.begin() + long(blob.size()) - 2 * 4 - 5 - 4 - 1023 - 4);
  // The cut removes 8+5+4+1023+4 = 1044 bytes: the material count plus its three names. The last
  // four bytes left are the value 1, and writing 0 there gives a blob of the lists alone.
  putU32(noMaterials, noMaterials.size() - 4, 0);
  DefaultMeshSetsData lists;
  ASSERT_FALSE(lists.parse(noMaterials.data(), int(noMaterials.size())).isError());
  EXPECT_EQ(namesOf(lists, 1), (std::vector<std::string>{"paint", ""}));
  EXPECT_EQ(lists.getNumSets(2), 0);
}

// The stored layout, byte for byte: map names, colour names, the value 1,
// then the material names in id order; each list a count and per name its
// length and bytes, little-endian.
TEST(MeshSetsData, BlobBytesFollowTheStoredLayout) {
  DefaultMeshSetsData sets;
  sets.addMapSet("uv");
  sets.addColorSet("c1");
  sets.addColorSet("");
  sets.addMaterialName(1, "steel");
  // Names id 0, which was left unnamed, as "default". The material list then holds two names in id
  // order.
  sets.addDefaultMaterial();
  std::vector<uint8_t> want;
  // Emits little-endian bytes explicitly, so the expected bytes do not depend on the host.
  auto u32 = [&](uint32_t v) {
    for (int b = 0; b < 4; ++b) want.push_back(uint8_t(v >> (8 * b)));
  };
  auto name = [&](const std::string& n) {
    u32(uint32_t(n.size()));
    want.insert(want.end(), n.begin(), n.end());
  };
  u32(1);
  name("uv");
  u32(2);
  name("c1");
  name("");
  // The value 1 that separates the two lists from the material part.
  u32(1);
  u32(2);
  name("default");
  name("steel");
  EXPECT_EQ(serialize(sets), want);
}

TEST(MeshSetsData, DamagedBlobsAreRejected) {
  DefaultMeshSetsData sets;
  sets.addMapSet("uv");
  sets.addColorSet("col");
  sets.addMaterialName(0, "m");
  const std::vector<uint8_t> good = serialize(sets);  // 4+4+2, 4+4+3, 4, 4+4+1
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  };
  // The offsets come from the good blob: map count at 0 and its name length at 4; colour count at
  // 10 (4+4+2); material count at 25 (10+4+4+3+4); the material name length at 29.
  const Case cases[] = {
      {"map count beyond the blob", 0, 9},
      {"huge map count", 0, 0xffffffffu},
      {"name length over 1023", 4, 1024},
      {"name length past the end", 4, 100},
      {"colour count beyond the blob", 10, 5},
      {"material count beyond the blob", 25, 2},
      {"material name past the end", 29, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    putU32(bad, c.at, c.value);
    DefaultMeshSetsData out;
    // This entry is seeded first, so the check after each failed parse shows that nothing of the
    // object changed.
    out.addMapSet("kept");
    EXPECT_TRUE(out.parse(bad.data(), int(bad.size())).isError());
    EXPECT_EQ(namesOf(out, 0), (std::vector<std::string>{"kept"}));  // nothing changed
  }
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    DefaultMeshSetsData out;
    // Every cut length is rejected, including zero with a null pointer.
    EXPECT_TRUE(out.parse(cut.empty() ? nullptr : cut.data(), int(n)).isError()) << n;
  }
  DefaultMeshSetsData out;
  EXPECT_FALSE(out.parse(good.data(), int(good.size())).isError());
  EXPECT_STREQ(out.getSetName(1, 0), "col");
}
