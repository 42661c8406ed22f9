// The stand-in host's render geometry of a voxel: its factory turns the
// render side's descriptions into primitives (mesh-owned triangles, hair
// strands of segment lines, spheres; still or moving) in a scene registry,
// and the geometry's tree builds one of the host's tracers over them (Embree
// user geometries, or brute force). With Embree, a voxel of a few still
// mesh triangles gets no scene of its own: they are tested in turn, with the
// answers of a scene (few_leaves_tracer.h).
//
// Ids: a geometry numbers its primitives from 0 (faces by their index in the
// voxel, strands and particles by theirs, sub-primitives after them) and
// reports idBase plus that number; a skip id is read in the same way.
//
// What the descriptions do not carry, the factory takes from the voxel: the
// vertex and face counts of a mesh. It checks every face and leaves out
// faces with a vertex index outside the vertices or a vertex that is not a
// finite number, strands that run past their points or hold a point or
// width that is not finite, and particles that are not finite or have no
// positive radius; the geometry counts what it left out.
//
// Displacement: a factory given DisplacementSettings makes every kept face
// of a still mesh a displaced triangle (StaticDisplacedTriangle) over one of
// the host's procedural sources, moved along area-weighted vertex normals of
// the voxel's kept faces. Moving meshes are not displaced. The grids stay
// bounded whatever the faces: a face whose longest edge is cut into q
// segments is taken to need 8 max(q, 1)^2 grid triangles, and when the
// voxel's faces need more than its bound, or than is left of the picture's
// budget, the voxel's segments are lengthened until they fit (a voxel then
// needs at most 8 triangles a face beyond what it was granted).
#pragma once

#include "meshfile/voxels/meshvoxel.h"

#include <atomic>
#include <cstdint>

namespace renderhost {

enum class TracerKind { Embree, BruteForce };

// The procedural sources a displaced mesh can take (displacement_sources.h).
enum class DisplacementKind { Noise, Sine, Constant };

// Grid triangles the voxels of one picture may still take, shared by them.
class DisplacementBudget {
public:
    explicit DisplacementBudget(int64_t triangles) : left_(triangles) {}
    // Takes up to `wanted` triangles; what was taken.
    int64_t take(int64_t wanted);

private:
    std::atomic<int64_t> left_;
};

struct DisplacementSettings {
    DisplacementKind kind = DisplacementKind::Noise;
    float amplitude = 0.0f;     // largest height (noise, sine) or the offset (constant)
    float featureSize = 1.0f;   // noise lattice spacing; half the sine's wavelength
    float segmentLength = 1.0f; // grid segment length the cut asks for along an edge
    int64_t voxelTriangles = int64_t(1) << 22;  // bound on one voxel's grid triangles
    DisplacementBudget* picture = nullptr;      // not owned; null: no shared bound
};

class VoxelGeometryFactory : public RenderGeometryFactory {
public:
    explicit VoxelGeometryFactory(TracerKind tracer = TracerKind::Embree) : tracer_(tracer) {}
    // Still meshes become displaced triangles with these settings.
    VoxelGeometryFactory(TracerKind tracer, const DisplacementSettings& displacement)
        : tracer_(tracer), displace_(true), displacement_(displacement) {}
    RenderGeometry* createStaticGeometry(const void* description, int kind, const MeshVoxel& voxel) override;
    RenderGeometry* createMovingGeometry(const void* description, float t0, float t1, int kind,
                                         const MeshVoxel& voxel) override;

private:
    TracerKind tracer_;
    bool displace_ = false;
    DisplacementSettings displacement_;
};

// What a geometry made by VoxelGeometryFactory holds.
struct VoxelGeometryCounts {
    int64_t primitives = 0;  // top-level: faces, strands or particles
    int64_t leftOut = 0;     // faces, strands or particles refused
    int faceCount = 0;       // from setFaceInfo
    const FaceInfo* faceInfos = nullptr;
    ZkUtils::StaticBox bounds; // of every leaf over the shutter, once the tree is built
};

// The counts of a geometry the stand-in factory made; null for another.
const VoxelGeometryCounts* voxelGeometryCounts(const RenderGeometry* geometry);

} // namespace renderhost
