// Object info lists: the blob round trip, rejection of damaged blobs,
// hiding by name and id, visibility masks, visible counts and the thinning
// of preview voxels.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/address_space.h"
#include "tests/meshfile/cut_test_util.h"
#include "tests/sanitized.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/format/objectinfo.h"

using cuttest::channelCount;
using cuttest::channelData;
using cuttest::VoxelBuilder;

namespace {

// Besides sizing and filling, this checks that a call with a buffer leaves the size argument alone
// (it stays 12345).
std::vector<uint8_t> serialize(ObjectInfoList& list) {
  int size = -1;
  EXPECT_FALSE(list.serialize(nullptr, &size).isError());
  std::vector<uint8_t> blob(size_t(size), 0xCD);
  int untouched = 12345;
  EXPECT_FALSE(list.serialize(blob.data(), &untouched).isError());
  EXPECT_EQ(untouched, 12345);
  return blob;
}

// Builds an entry with preview faces [begin, end), voxels [vbegin, vend) and the given vertex and
// face counts.
ObjectInfo entry(int id, const char* name, int begin, int end, int vbegin, int vend, int verts, int faces) {
  ObjectInfo o(id, name);
  o.setPreviewFaceRange(begin, end);
  o.setVoxelRange(vbegin, vend);
  o.addCounts(verts, faces);
  return o;
}

template <class T>
Table<T> tableOf(std::initializer_list<T> items) {
  Table<T> t;
  for (const T& i : items) t.append(i);
  return t;
}

Table<CharString> names(std::initializer_list<const char*> items) {
  Table<CharString> t;
  for (const char* i : items) t.append(CharString(i));
  return t;
}

// Writes v in host byte order over the four bytes at `at`.
void putInt(std::vector<uint8_t>& b, size_t at, int v) { std::memcpy(&b[at], &v, 4); }

}  // namespace

TEST(ObjectInfoList, BlobRoundTrip) {
  const std::string name1023(1023, 'a'), name1500(1500, 'b');
  ObjectInfoList list;
  list.add(entry(3, "alpha", 0, 10, 0, 2, 100, 50));
  list.add(entry(5, "", 10, 12, 2, 3, 7, 2));                // empty text: stored with length 0
  list.add(entry(7, nullptr, 12, 20, 3, 4, 1000, 1000));     // no name: left out
  list.add(entry(9, name1023.c_str(), 20, 21, 4, 5, 1, 1));  // stored whole
  list.add(entry(11, name1500.c_str(), 21, 22, 5, 6, 2, 3)); // cut to 1023 bytes
  list.setPreviewVertexCount(77);
  list.setPreviewFaceCount(22);
  list.setNumVoxels(6);
  // A stale total: the serialiser recomputes it from every entry.
  list.totalVertices = -5;  // recomputed by the serialiser
  std::vector<uint8_t> blob = serialize(list);
  // The header is 24 bytes. Each named entry takes 32 fixed bytes (id, L and six ints) plus its
  // name: "alpha" 5, "" 0, and 1023 for both long names. The nameless entry adds nothing.
  EXPECT_EQ(blob.size(), size_t(24 + (32 + 5) + 32 + (32 + 1023) + (32 + 1023)));
  // The totals count the nameless entry as well: 100+7+1000+1+2 = 1110.
  EXPECT_EQ(list.getTotalVertices(), 100 + 7 + 1000 + 1 + 2);
  EXPECT_EQ(list.getTotalFaces(), 50 + 2 + 1000 + 1 + 3);

  ObjectInfoList back;
  back.add(entry(99, "stale", 0, 1, 0, 1, 1, 1));
  // Parsing replaces the stale entry: afterwards the list holds only the four stored ones.
  ASSERT_FALSE(back.parse(blob.data(), int(blob.size())).isError());
  EXPECT_EQ(back.getTotalVertices(), list.getTotalVertices());
  EXPECT_EQ(back.getTotalFaces(), list.getTotalFaces());
  EXPECT_EQ(back.getPreviewVertexCount(), 77);
  EXPECT_EQ(back.getPreviewFaceCount(), 22);
  EXPECT_EQ(back.getNumVoxels(), 6);
  ASSERT_EQ(back.getNumObjects(), 4);
  // Source index 2, the nameless entry, is not in the blob.
  const int sourceIndex[] = {0, 1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    const ObjectInfo a = list.get(sourceIndex[i]);
    const ObjectInfo b = back.get(i);
    SCOPED_TRACE(a.id);
    EXPECT_EQ(b.id, a.id);
    // isEmpty is false even for the entry stored with zero-length text, so it tells a null name
    // apart from an empty one.
    ASSERT_FALSE(b.name.isEmpty());
    EXPECT_EQ(std::string(b.name.cStr()), std::string(a.name.cStr()).substr(0, 1023));
    EXPECT_EQ(b.numVertices, a.numVertices);
    EXPECT_EQ(b.numFaces, a.numFaces);
    EXPECT_EQ(b.previewFaceBegin, a.previewFaceBegin);
    EXPECT_EQ(b.previewFaceEnd, a.previewFaceEnd);
    EXPECT_EQ(b.voxelBegin, a.voxelBegin);
    EXPECT_EQ(b.voxelEnd, a.voxelEnd);
    EXPECT_FALSE(b.hiddenById || b.hiddenByName);
  }

  ObjectInfoList empty;
  std::vector<uint8_t> emptyBlob = serialize(empty);
  EXPECT_EQ(emptyBlob.size(), 24u);
  // The 24-byte header alone parses as a list without objects, emptying `back`.
  EXPECT_FALSE(back.parse(emptyBlob.data(), 24).isError());
  EXPECT_EQ(back.getNumObjects(), 0);
}

// The stored layout, byte for byte: header ints, the count of named entries,
// then per named entry id, L, the name's bytes and six ints, little-endian.
TEST(ObjectInfoList, BlobBytesFollowTheStoredLayout) {
  ObjectInfoList list;
  list.add(entry(4, "ab", 1, 3, 0, 2, 10, 5));
  list.add(entry(5, nullptr, 3, 4, 2, 3, 100, 200));  // no name: counted in the totals only
  list.add(entry(6, "", 4, 9, 2, 3, 1, 2));
  list.setPreviewVertexCount(7);
  list.setPreviewFaceCount(9);
  list.setNumVoxels(3);
  std::vector<uint8_t> want;
  auto ints = [&](std::initializer_list<int> values) {
    for (int v : values)
      for (int b = 0; b < 4; ++b) want.push_back(uint8_t(uint32_t(v) >> (8 * b)));
  };
  // Header: total vertices 10+100+1 = 111, total faces 5+200+2 = 207, preview vertices 7, preview
  // faces 9, voxels 3. Last comes the count of named entries, 2, which leaves out id 5.
  ints({111, 207, 7, 9, 3, 2});
  ints({4, 2});
  want.insert(want.end(), {'a', 'b'});
  // The six ints follow the name in this order: vertices, faces, preview face begin and end, voxel
  // begin and end.
  ints({10, 5, 1, 3, 0, 2});
  // The empty-named entry: id 6, length 0, no name bytes, then its six ints.
  ints({6, 0, 1, 2, 4, 9, 2, 3});
  EXPECT_EQ(serialize(list), want);
}

TEST(ObjectInfoList, DamagedBlobsAreRejected) {
  ObjectInfoList list;
  list.add(entry(1, "first", 0, 3, 0, 1, 9, 3));
  list.add(entry(2, "second", 3, 5, 1, 2, 6, 2));
  const std::vector<uint8_t> good = serialize(list);
  const size_t name1 = 24 + 4;           // L of the first entry
  const size_t name2 = 24 + 32 + 5 + 4;  // L of the second entry
  // The first entry spans 32+5 = 37 bytes, so the second starts at 61 and its L is at 65. Vertices
  // of the first entry are at 28+4+5 = 37. Faces of the second are at 65+4+6+4 = 79.
  const size_t vertices1 = name1 + 4 + 5, faces2 = name2 + 4 + 6 + 4;  // counts of the first and second entry
  struct Case {
    const char* what;
    size_t at;
    int value;
  };
  const Case cases[] = {
      {"negative object count", 20, -1},
      {"object count beyond the blob", 20, 3},
      {"huge object count", 20, 0x7fffffff},
      {"negative name length", name1, -4},
      {"name length over 1023", name1, 1024},
      {"name length past the end", name2, 60},
      {"huge name length", name2, 0x7ffffff0},
      {"negative vertex count", vertices1, -1},
      {"negative face count", faces2, -7},
      {"face count of INT_MIN", faces2, INT_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = good;
    putInt(bad, c.at, c.value);
    ObjectInfoList out;
    out.add(entry(4, "kept?", 0, 1, 0, 1, 1, 1));
    EXPECT_TRUE(out.parse(bad.data(), int(bad.size())).isError());
    // A rejected blob leaves the list empty, not holding the entry added before the parse.
    EXPECT_EQ(out.getNumObjects(), 0);
  }
  // Every cut short of the whole blob is an error, read within what remains.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    ObjectInfoList out;
    EXPECT_TRUE(out.parse(cut.empty() ? nullptr : cut.data(), int(n)).isError()) << n;
  }
  ObjectInfoList out;
  // A negative size is rejected even with a complete blob behind it.
  EXPECT_TRUE(out.parse(good.data(), -1).isError());
  EXPECT_FALSE(out.parse(good.data(), int(good.size())).isError());
  EXPECT_EQ(out.getNumObjects(), 2);
  // A count of 0 is an object without vertices or faces.
  std::vector<uint8_t> zero = good;
  // A count of 0 is not one of the rejected values.
  putInt(zero, vertices1, 0);
  putInt(zero, faces2, 0);
  ASSERT_FALSE(out.parse(zero.data(), int(zero.size())).isError());
  EXPECT_EQ(out.get(0).numVertices, 0);
  EXPECT_EQ(out.get(1).numFaces, 0);
}

TEST(ObjectInfoList, HidingByNameAndIdAndMasks) {
  auto makeList = [] {
    ObjectInfoList list;
    list.add(entry(2, "b", 0, 3, 0, 1, 30, 3));
    list.add(entry(1, "a", 3, 5, 1, 3, 20, 2));
    list.add(entry(3, "c", 5, 10, 3, 4, 50, 5));
    list.add(entry(1, "d", 10, 10, 4, 4, 0, 0));  // an empty run clears nothing
    // Ten preview faces and five voxels give masks of 11 and 6 bits. Bits that no run covers (face
    // 10; voxels 4 and 5, since "d" has empty runs) stay set in every case below.
    list.setPreviewFaceCount(10);
    list.setNumVoxels(5);
    list.updateTotals();
    return list;
  };
  auto bits = [](const BitMask& m) {
    std::string s;
    for (int i = 0; i < m.numBits; ++i) s += m.test(i) ? '1' : '0';
    return s;
  };
  struct Case {
    const char* what;
    Table<CharString> names;
    Table<int> ids;
    int mode;
    const char* faceBits;
    const char* voxelBits;
    int visibleVertices;
  };
  const Case cases[] = {
      {"nothing listed", names({}), tableOf<int>({}), 0, "11111111111", "111111", 100},
      {"by name, listed twice", names({"c", "c"}), tableOf<int>({}), 0, "11111000001", "111011", 50},
      {"by id, two entries share it", names({}), tableOf<int>({1}), 0, "11100111111", "100111", 80},
      {"unknown name and id", names({"zz"}), tableOf<int>({42}), 0, "11111111111", "111111", 100},
      {"mode 1 shows only the listed", names({"b"}), tableOf<int>({}), 1, "11100000001", "100011", 30},
      {"mode 1 with nothing listed hides all", names({}), tableOf<int>({}), 1, "00000000001", "000011", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObjectInfoList list = makeList();
    BitMask faces, voxels;
    list.makeVisibilityMask(faces, c.names, c.ids, c.mode, false);
    list.makeVisibilityMask(voxels, c.names, c.ids, c.mode, true);
    EXPECT_EQ(faces.numBytes, 2);
    EXPECT_EQ(bits(faces), c.faceBits);
    EXPECT_EQ(bits(voxels), c.voxelBits);
    int v = -1, f = -1;
    // The visible vertex count is the total (30+20+50+0 = 100) less that of the hidden entries.
    list.countVisible(&v, &f, c.names, c.ids, c.mode);
    EXPECT_EQ(v, c.visibleVertices);
  }
  // A second mask call adds its clears to an existing mask.
  ObjectInfoList list = makeList();
  BitMask mask;
  list.makeVisibilityMask(mask, names({"a"}), tableOf<int>({}), 0, false);
  list.makeVisibilityMask(mask, names({"b"}), tableOf<int>({}), 0, false);
  // "a" clears faces 3–4 and "b" clears 0–2. The second call adds its clears to the first call's,
  // giving five cleared bits.
  EXPECT_EQ(bits(mask), "00000111111");
  // After hiding by name the list is sorted by name, after ids by id.
  list.markHidden(names({"x"}), tableOf<int>({}));
  // Hiding by name, even an unknown one, sorts the entries by name: "a", "b", "c", "d".
  EXPECT_EQ(std::string(list.get(0).name.cStr()) + list.get(3).name.cStr(), "ad");
  list.markHidden(names({}), tableOf<int>({7}));
  // Hiding by id sorts by id, 1, 1, 2, 3, so the last entry is id 3.
  EXPECT_EQ(list.get(3).id, 3);
  // Runs reaching past the mask never write past it.
  ObjectInfoList wild;
  wild.add(entry(1, "w", -5, 1000, -3, 900, 1, 1));
  // Three faces give a 4-bit mask. The run −5..1000 is held to those 4 bits and clears all of
  // them.
  wild.setPreviewFaceCount(3);
  BitMask small;
  wild.makeVisibilityMask(small, names({"w"}), tableOf<int>({}), 0, false);
  EXPECT_EQ(bits(small), "0000");
}

TEST(ObjectInfoList, NamesIdsAndSortOrder) {
  ObjectInfoList list;
  const char* raw[] = {"m", "b", "\x80x", "a", "ab", "b", "", "z", "k", "c", "q", "e", "a"};
  int id = 20;
  for (const char* n : raw) list.add(ObjectInfo(id--, n));
  list.add(ObjectInfo(3, nullptr));
  Table<CharString> out = names({"zz"});
  // The names are merged into what `out` held ("zz"): each distinct name appears once, sorted, and
  // the nameless entry adds nothing.
  list.getNames(out);
  std::vector<std::string> got;
  for (int i = 0; i < out.count; ++i) got.push_back(out.data[i].cStr());
  const std::vector<std::string> want = {"", "\x80x", "a", "ab", "b", "c", "e", "k", "m", "q", "z", "zz"};
  EXPECT_EQ(got, want);
  Table<int> ids = tableOf<int>({20, 100});
  list.getIds(ids);
  // Ids 20 down to 8 (13), plus 3, plus 100 from the table. The 20 already there is not repeated:
  // 15 in all, ascending from 3 to 100.
  ASSERT_EQ(ids.count, 15);
  EXPECT_EQ(ids.data[0], 3);
  EXPECT_EQ(ids.data[14], 100);
  for (int i = 1; i < ids.count; ++i) EXPECT_LT(ids.data[i - 1], ids.data[i]);
  // The nameless entry sorts below every text.
  sortObjectInfos(list.objects.data, 0, list.objects.count - 1, SORT_BY_NAME);
  EXPECT_TRUE(list.get(0).name.isEmpty());
  // The loop starts at 2, so the nameless first entry is never passed to compareNames.
  for (int i = 2; i < list.getNumObjects(); ++i)
    EXPECT_LE(compareNames(list.get(i - 1).name, list.get(i).name), 0);
}

TEST(ObjectInfoList, ThinningPreviewVoxels) {
  BitMask mask;
  mask.numBits = 4;
  mask.numBytes = 1;
  mask.bits = static_cast<uint8_t*>(std::malloc(1));
  // Bits 1 and 3 are set: elements 1 and 3 are kept.
  mask.bits[0] = 0b1010;  // keep elements 1 and 3

  MeshVoxel hair;
  std::vector<float> pts;
  for (int i = 0; i < 11; ++i) pts.insert(pts.end(), {float(i), 0, 0});
  VoxelBuilder()
      .add(CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX, pts, 3)
      .add(CH_HAIR_STRANDS, 0, CHF_STRAND_COUNTS, std::vector<int>{3, 1, 2, 5})
      .buildInto(hair);
  // Strand counts {3,1,2,5} place strand 1 at vertex 3 and strand 3 at vertices 6–10. Those six
  // vertices and two strands remain.
  applyPreviewStrandMask(&hair, mask);
  ASSERT_EQ(channelCount(hair, CH_HAIR_STRANDS), 2);
  EXPECT_EQ(channelData<int>(hair, CH_HAIR_STRANDS)[0], 1);
  EXPECT_EQ(channelData<int>(hair, CH_HAIR_STRANDS)[1], 5);
  ASSERT_EQ(channelCount(hair, CH_HAIR_VERTICES), 6);
  const float* p = channelData<float>(hair, CH_HAIR_VERTICES);
  const float wantX[] = {3, 6, 7, 8, 9, 10};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[3 * i], wantX[i]);

  MeshVoxel preview;
  VoxelBuilder()
      .add(CH_FACES, 0, CHF_FACE_INDICES, std::vector<int>{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}, 3)
      .add(CH_FACE_INFO, 0, CHF_PER_FACE, std::vector<int>{0, 0, 10, 0, 0, 11, 0, 0, 12, 0, 0, 13}, 3)
      .add(CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE, std::vector<float>{0, 0, 0, 1, 1, 1, 2, 2, 2}, 3)
      .buildInto(preview);
  // A mask with more bits than particles still applies: only particle 1, at x = 1, is kept.
  applyPreviewParticleMask(&preview, mask);  // mask of 4 over 3 particles
  ASSERT_EQ(channelCount(preview, CH_PARTICLE_POSITIONS), 1);
  EXPECT_EQ(channelData<float>(preview, CH_PARTICLE_POSITIONS)[0], 1.0f);
  // Faces 1 and 3 are kept, together with their per-face info rows (11 and 13) at a stride of 3.
  applyPreviewFaceMask(&preview, mask);
  ASSERT_EQ(channelCount(preview, CH_FACES), 2);
  EXPECT_EQ(channelData<int>(preview, CH_FACES)[3], 3);
  EXPECT_EQ(channelData<int>(preview, CH_FACE_INFO)[2], 11);
  EXPECT_EQ(channelData<int>(preview, CH_FACE_INFO)[5], 13);

  // A mask covering fewer elements than the channel leaves it whole.
  MeshVoxel whole;
  VoxelBuilder()
      .add(CH_FACES, 0, CHF_FACE_INDICES, std::vector<int>(15, 0), 3)
      .buildInto(whole);
  applyPreviewFaceMask(&whole, mask);
  EXPECT_EQ(channelCount(whole, CH_FACES), 5);
  // A null voxel is accepted with no effect.
  applyPreviewFaceMask(nullptr, mask);
}

TEST(ObjectInfoList, ReadFromPreviewChannel) {
  ObjectInfoList list;
  list.add(entry(8, "obj", 0, 2, 0, 1, 3, 1));
  std::vector<uint8_t> blob = serialize(list);
  MeshVoxel preview;
  VoxelBuilder().add(CH_HAIR_OBJECT_INFOS, 0, CHF_WHOLE, blob, int(blob.size())).buildInto(preview);
  ObjectInfoList got;
  // Returns 1 when the channel holds a list. It returns 0 for a channel the voxel lacks, or for a
  // null voxel.
  EXPECT_EQ(readObjectInfosFromChannel(&preview, &got, CH_HAIR_OBJECT_INFOS), 1);
  ASSERT_EQ(got.getNumObjects(), 1);
  EXPECT_EQ(got.get(0).id, 8);
  EXPECT_EQ(readObjectInfosFromChannel(&preview, &got, CH_OBJECT_INFOS), 0);
  EXPECT_EQ(readObjectInfosFromChannel(nullptr, &got, CH_OBJECT_INFOS), 0);
}

namespace {

// Voxels held in memory; counts the voxels given back.
class ListSource : public ZkUtils::MeshInterface {
 public:
  std::vector<MeshVoxel*> voxels;
  // Flags of the voxel at the same index in `voxels`.
  std::vector<uint32_t> kinds;
  int released = 0;
  int getNumVoxels() override { return int(voxels.size()); }
  // Leaves the box untouched; the tests never need bounds.
  ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int) override { return out; }
  uint32_t getVoxelFlags(int i) override { return kinds[size_t(i)]; }
  MeshVoxel* getVoxel(int i, uint64_t*) override { return voxels[size_t(i)]; }
  // Counts the voxels given back, so a test can check that the reader releases exactly as many as
  // the test expects.
  void releaseVoxel(MeshVoxel*, uint64_t*) override { ++released; }
};

}  // namespace

TEST(ObjectInfoList, ReadFromTheLastPreviewOfASource) {
  auto previewWith = [](int id) {
    ObjectInfoList list;
    list.add(entry(id, "o", 0, 1, 0, 1, 1, 1));
    std::vector<uint8_t> blob = serialize(list);
    MeshVoxel* v = new MeshVoxel;
    VoxelBuilder().add(CH_OBJECT_INFOS, 0, CHF_WHOLE, blob, int(blob.size())).buildInto(*v);
    return v;
  };
  MeshVoxel mesh;
  ListSource source;
  std::unique_ptr<MeshVoxel> first(previewWith(1)), last(previewWith(2));
  source.voxels = {first.get(), &mesh, last.get(), &mesh};
  source.kinds = {VF_PREVIEW, VF_MESH, VF_PREVIEW | VF_HIDDEN, VF_MESH};
  ObjectInfoList got;
  // Of the two preview voxels, the later one (index 2, also flagged hidden) is read, giving id 2.
  // One voxel is given back.
  EXPECT_EQ(readObjectInfosFromMesh(&source, &got, CH_OBJECT_INFOS), 1);
  ASSERT_EQ(got.getNumObjects(), 1);
  EXPECT_EQ(got.get(0).id, 2);
  EXPECT_EQ(source.released, 1);

  source.kinds = {VF_MESH, VF_MESH, VF_MESH, VF_MESH};
  // With no preview voxel the result is 0 and `got` is emptied. A null source, below, leaves `got`
  // as it was.
  EXPECT_EQ(readObjectInfosFromMesh(&source, &got, CH_OBJECT_INFOS), 0);
  EXPECT_EQ(got.getNumObjects(), 0);
  got.add(entry(5, "kept", 0, 1, 0, 1, 1, 1));
  EXPECT_EQ(readObjectInfosFromMesh(nullptr, &got, CH_OBJECT_INFOS), 0);
  EXPECT_EQ(got.getNumObjects(), 1);
}

#ifndef ZK_SANITIZED

// In a child whose address space has no room for another 256 MiB: the copy
// of a mask of 2^31 - 1 bits cannot be had, throws bad_alloc and leaves the
// mask it was to replace as it was; so does a visibility mask made anew.
void copyMaskWithoutRoom() {
  BitMask large;
  large.numBits = INT_MAX;
  // (INT_MAX >> 3) + 1 = 268435456 bytes, the 256 MiB needed for 2^31 − 1 bits.
  large.numBytes = (INT_MAX >> 3) + 1;
  large.bits = static_cast<uint8_t*>(std::calloc(size_t(large.numBytes), 1));  // pages never touched
  if (!large.bits) exit(10);
  BitMask kept;
  kept.numBits = 9;
  kept.numBytes = 2;
  kept.bits = static_cast<uint8_t*>(std::calloc(2, 1));
  kept.bits[1] = 1;
  // Caps the address space at what is in use plus 64 MiB, so another 256 MiB cannot be had. The
  // exit codes 10–15 name the step that went wrong.
  if (!address_space::limitToUsedPlus(64ll << 20)) exit(11);
  try {
    kept = large;
    exit(12);
  } catch (const std::bad_alloc&) {
  }
  // The mask must still be the 9-bit one, with bit 8 (byte 1, bit 0) set.
  if (kept.numBits != 9 || kept.numBytes != 2 || !kept.test(8)) exit(13);
  ObjectInfoList list;
  // As in the hiding test, the mask holds one bit more than the face count: INT_MAX bits, again
  // 256 MiB.
  list.previewFaces = INT_MAX - 1;
  BitMask made;
  try {
    const Table<CharString> names;
    const Table<int> ids;
    list.makeVisibilityMask(made, names, ids, 0, false);
    exit(14);
  } catch (const std::bad_alloc&) {
  }
  // Exit 0 only when the failed call left `made` with no bits and no buffer.
  exit(made.numBits == 0 && !made.bits ? 0 : 15);
}

TEST(BitMaskDeathTest, ACopyWithoutMemoryThrowsAndKeepsTheMask) {
  // Death tests in this style re-run the test binary for the child, so the address-space cap
  // applies only there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(copyMaskWithoutRoom(), testing::ExitedWithCode(0), "");
}

#endif
