// AlembicVoxel: the reader of one voxel of an AlembicMeshFile.
//
// A reader stands for one geometry object of the archive (or the file's
// preview). The file asks it for its kind, its box at a time and, under the
// file's load lock, for a new voxel at a time. The base holds what every
// reader shares: the owner file, the transforms of the object's parents, the
// object and material ids, the instance links, the UV and colour set names,
// and the channels every reader builds the same way (the world transform,
// the voxel reference, the instance list, the velocity map channel).
//
// Threads: box queries (getBBox) and name queries run without a lock, from
// any thread, also while another reader of the file builds; they are const
// and write no reader state. readVoxel runs only under the file's load lock.
#pragma once

#include <cstdint>
#include <memory>

#include "alembic_reader/archive/archive.h"
#include "alembic_reader/schema/xform_schema.h"
#include "alembic_reader/voxels/channel_list.h"
#include "foundation/core/charstring.h"
#include "foundation/core/error.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

class AlembicMeshFile;

class AlembicVoxel {
public:
    explicit AlembicVoxel(AlembicMeshFile* owner);
    virtual ~AlembicVoxel();
    AlembicVoxel(const AlembicVoxel&) = delete;
    AlembicVoxel& operator=(const AlembicVoxel&) = delete;

    // The kind bit (VF_MESH, VF_HAIR, VF_PARTICLES, VF_PREVIEW) with extraFlags.
    virtual uint32_t getFlags() const = 0;
    // World box over [t, t + dt]; the empty box when there is none.
    virtual void getBBox(StaticBox& out, double t, float dt) const = 0;
    // A new voxel (index voxelIndex) at time t, or null when it cannot be built.
    virtual MeshVoxel* readVoxel(int voxelIndex, double t, float dt) = 0;
    virtual int getNumMaterialIds() const { return 1; }
    // Triangles, strands or points at t.
    virtual int getPrimitiveCount(double t) const;
    virtual CharString getName() const { return CharString(); }
    virtual CharString getFullName() const { return CharString(); }
    virtual int getNumFaceSets() const { return 0; }
    virtual CharString getFaceSetName(int i) const;

    bool isStatic() const { return staticGeometry && staticXform; }
    bool isInstance() const { return instanceOf != -1; }

    // Colour sets: one per vector set name, then one per group of up to three
    // scalar set names.
    int getNumColorSets() const;
    // A vector set's name; a scalar group's "r_a; g_b; b_c; " from its names.
    CharString getColorSetName(int set) const;
    // The scalars of a scalar group (first index, count); false for a vector set.
    bool getScalarTriple(int set, int* first, int* count) const;

    // World transform at t, the innermost parent first; the identity
    // without parent transforms.
    TransformKey getWorldTransform(double t) const;
    // The world transforms at t and at t + dt (out[0], out[1]); read once
    // when no transform above the object has more than one sample.
    void getWorldTransforms(double t, float dt, TransformKey out[2]) const;
    // Grows out by the corners of a local box (min x, y, z, max x, y, z)
    // carried through the world transforms at t and at t + dt; a local box
    // whose minimum lies above its maximum on some axis adds nothing.
    void expandByLocalBox(StaticBox& out, const double bounds[6], double t, float dt) const;
    // CH_TRANSFORMS: the world transform at t and at t + dt. Always 1.
    int makeTransformChannel(MeshChannel& out, double t, float dt) const;
    // CH_VOXEL_REFERENCE holding instanceOf; false for a reader that is no instance.
    bool makeReferenceChannel(MeshChannel& out) const;
    // CH_INSTANCE_LIST with the instances' indices; false without instances.
    bool makeInstanceListChannel(MeshChannel& out) const;
    // The velocity channel once more as the map channel of the colour set
    // "velocity", sharing its data (the velocity channel keeps ownership);
    // false unless the reader has velocities and the set is registered.
    bool makeVelocityMapChannel(MeshChannel& out, const MeshChannel& velocities) const;

    // The map channel of colour set `set` (1000 + its file-wide index) from
    // the arbitrary parameters at the floor sample of t. A vector set takes
    // its values as they are; a scalar group of a hair or particle reader
    // puts its scalars in the components of one channel (a mesh reader packs
    // its scalar groups itself, each scalar through its own indices, and
    // gets false here). A mesh reader takes any count of vector values above
    // 0 (indexOut, when given, receives the set's index property); hair and
    // particle readers take only values that run over the numVertices points
    // of the last build (hair sets follow the strands, as the points do),
    // and name the values of another count they leave out in leftOut (when
    // given). False, and no channel, for the pseudo set "velocity"
    // (makeVelocityMapChannel makes it), for a set the file did not
    // register, and when nothing fits.
    bool readColorSetChannel(MeshChannel& out, const PropertyCompound& params, double t, int set,
                             ArrayProperty* indexOut, ErrorChain* leftOut = nullptr) const;

    // The map channel id of colour set `set` (1000 + its file-wide index);
    // -1 for the pseudo set "velocity" and for a set the file did not register.
    int colorSetChannelId(int set) const;
    // The map channels of every colour set that fits the points of the last
    // build (hair and particle readers), added to the list in set order;
    // values of another count are named in leftOut.
    void addPointColorSets(ChannelList& list, const PropertyCompound& params, double t, ErrorChain& leftOut) const;
    // Keeps what a build left out as the reader's note, unless an earlier
    // build left something out.
    void keepLeftOutNote(ErrorChain& leftOut);
    // The last step of every build: sorts the voxel's channels, hands it the
    // file's render context and returns it.
    MeshVoxel* finishVoxel(std::unique_ptr<MeshVoxel> voxel) const;

    // Appends the names of the compound's properties that begin with "uv",
    // then sorts the UV set names (bytes as signed characters).
    void collectUvSetNames(const PropertyCompound& compound);
    // Vector parameters of the compound become colour sets, scalar ones
    // scalar sets; "velocity" is added last when the reader has velocities.
    void collectColorSetNames(const PropertyCompound& compound);

    AlembicMeshFile* owner;
    int staticGeometry = 1;
    int staticXform = 1;
    int objectId = -1;
    int firstMaterialId = -1;
    int objectInfoIndex = -1;
    int numVertices = 0;          // points of the last positions a build read
    int hasVelocities = 0;
    uint32_t extraFlags = 0;      // VF_INSTANCE, VF_HIDDEN
    int instanceOf = -1;
    // Tables of one reader grow by doubling from their first entry, so that
    // a reader holds room for what it has, not a fixed step of entries: an
    // archive may hold a great many small objects.
    Table<int> instanceList{-1};
    Table<CharString> uvSetNames{-1};
    Table<CharString> colorSetNames{-1};
    Table<CharString> scalarSetNames{-1};
    // The first subdivision of this object's voxels that was refused or
    // left map channels out, with the reasons (empty when none was); written
    // by readVoxel under the load lock.
    ErrorChain subdivisionNote;
    // The first build of this object that left parameters out or replaced
    // them (values that do not run over its points or corners, widths of
    // another count), naming them; empty when none did. Written by readVoxel
    // under the load lock.
    ErrorChain leftOutNote;
    // The transforms above the object that have samples, innermost first
    // (empty when the file does not apply parent transforms); room for the
    // transforms above the object only. They belong to the file, which opens
    // each transform once for every object below it.
    Table<const XformSchema*> parentXforms{-1};
};

// Throws ExceptionMsg with the chain's text when it holds an error: how a
// build reports a sample that cannot be read.
void throwIfError(const ErrorChain& err);
// The same, except for an error that only says a parameter is not of the
// kind asked for (SCHEMA_ERR_NOT_MATCHING), which counts as absent: a
// parameter the file has but whose sample cannot be read fails the build.
void throwIfUnreadable(const ErrorChain& err);

// Names values a build leaves out or replaces in leftOut (when given):
// "<what> "<name>" holds <count> <unit or units>, not one for each of
// <places>: <outcome>", as in "UV set "uv" holds 3 indices, not one for each
// of the 7 corners: left out".
void noteMisfit(ErrorChain* leftOut, const char* what, const char* name, int64_t count, const char* unit,
                const char* units, const char* places, const char* outcome);
// The same for values left out because they do not run over the points:
// what ("UV set") and name, their count, the points.
void noteLeftOut(ErrorChain* leftOut, const char* what, const char* name, int count, int points);

// Kind bits of a reader's flags.
constexpr uint32_t kReaderKindMask = VF_MESH | VF_PREVIEW | VF_HAIR | VF_PARTICLES;

} // namespace ZkUtils
