// The checks a voxel passes before the voxelizer writes it. See voxel_check.h.
#include "meshfile/cutting/voxel_check.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstring>

#include "meshfile/cutting/hair_particle_subdivider.h"
#include "meshfile/cutting/mesh_subdivider.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

namespace {

const char* const kSource = "ZkUtils::checkVoxel";

bool finite(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool finite(const TransformKey& k)
{
    return finite(k.m.a) && finite(k.m.b) && finite(k.m.c) && std::isfinite(k.offs[0]) && std::isfinite(k.offs[1]) &&
           std::isfinite(k.offs[2]);
}

bool isPositions(int id)
{
    return id == CH_VERTICES || id == CH_HAIR_VERTICES || id == CH_PARTICLE_POSITIONS ||
           (id >= CH_LEVEL_BASE && id < CH_LEVEL_BASE + 64);
}

// The cut's verdict on the voxel: its reason, a piece box that is not
// finite, or elements its pieces do not hold. Without a limit the cut makes
// one piece of everything, whose box holds every piece box of any other
// limit.
template <class Subdivider>
ErrorChain checkCut(MeshVoxel* voxel, CutKind kind)
{
    Subdivider cut;
    cut.subdivide(voxel, INT_MAX);
    if (cut.error()) return cut.error();
    for (int p = 0; p < cut.getNumVoxels(); ++p)
        if (ErrorChain e = checkVoxelNumbers(nullptr, &cut.piece(p).box)) return e;
    ErrorChain e;
    const int64_t toPlace = elementsToPlace(kind, voxel);
    if (cut.placedElements() != toPlace) makePiecesShortError(e, kSource, -1, kind, cut.placedElements(), toPlace);
    return e;
}

} // namespace

CutKind cutKindOf(uint32_t flags)
{
    if (flags & VF_MESH) return CutKind::Mesh;
    if (flags & VF_HAIR) return CutKind::Hair;
    if (flags & VF_PARTICLES) return CutKind::Particles;
    return CutKind::None;
}

int64_t elementsToPlace(CutKind kind, const MeshVoxel* voxel)
{
    switch (kind) {
    case CutKind::Mesh: return voxel ? voxel->getNumFaces() : 0;
    case CutKind::Particles: return voxel ? voxel->getNumParticles() : 0;
    case CutKind::Hair: break;
    case CutKind::None: return 0;
    }
    const MeshChannel* strands = voxel ? voxel->getChannel(CH_HAIR_STRANDS) : nullptr;
    if (!strands || strands->elementSize != 4 || !strands->data) return 0;
    int64_t points = 0;
    for (int i = 0; i < strands->numElements; ++i) points += static_cast<const int*>(strands->data)[i];
    return points;
}

void makePiecesShortError(ErrorChain& out, const char* source, int code, CutKind kind, int64_t placed,
                          int64_t toPlace)
{
    const char* what = kind == CutKind::Mesh ? "triangles" : kind == CutKind::Hair ? "hair points" : "particles";
    makeError(out, source, code, "its pieces hold %" PRId64 " of its %" PRId64 " %s", placed, toPlace, what);
}

ErrorChain checkVoxelNumbers(const MeshVoxel* voxel, const StaticBox* box)
{
    ErrorChain e;
    if (box && (!finite(box->pmin) || !finite(box->pmax))) {
        makeError(e, kSource, -1, "a box that is not finite: (%g, %g, %g) - (%g, %g, %g)", double(box->pmin.x),
                  double(box->pmin.y), double(box->pmin.z), double(box->pmax.x), double(box->pmax.y),
                  double(box->pmax.z));
        return e;
    }
    for (int i = 0; voxel && i < voxel->numChannels; ++i) {
        const MeshChannel& ch = voxel->channels[i];
        if (!ch.data) continue;
        if (isPositions(ch.id) && ch.elementSize == int(sizeof(Vector))) {
            const Vector* v = static_cast<const Vector*>(ch.data);
            for (int k = 0; k < ch.numElements; ++k)
                if (!finite(v[k])) {
                    makeError(e, kSource, -1, "a position that is not finite (channel %d, element %d: %g, %g, %g)",
                              int(ch.id), k, double(v[k].x), double(v[k].y), double(v[k].z));
                    return e;
                }
        } else if (ch.id == CH_TRANSFORMS && ch.elementSize == int(sizeof(TransformKey))) {
            // Every key places the voxel: the cut's boxes are made under the
            // first and the last, a picture reads any of them. A number that
            // is not finite would leave points out of a box (a box keeps no
            // coordinate that is not a number) or put them nowhere.
            for (int k = 0; k < ch.numElements; ++k) {
                TransformKey key;
                std::memcpy(static_cast<void*>(&key), static_cast<const char*>(ch.data) + size_t(k) * sizeof key,
                            sizeof key);
                if (!finite(key)) {
                    makeError(e, kSource, -1,
                              "a transform key that is not finite (channel %d, key %d: axes (%g, %g, %g), (%g, %g, "
                              "%g), (%g, %g, %g), offset (%g, %g, %g))",
                              int(ch.id), k, double(key.m.a.x), double(key.m.a.y), double(key.m.a.z),
                              double(key.m.b.x), double(key.m.b.y), double(key.m.b.z), double(key.m.c.x),
                              double(key.m.c.y), double(key.m.c.z), key.offs[0], key.offs[1], key.offs[2]);
                    return e;
                }
            }
        } else if ((ch.id == CH_HAIR_WIDTHS || ch.id == CH_PARTICLE_WIDTHS) && ch.elementSize == int(sizeof(float))) {
            // A width is a length: the renderer draws no point whose width is
            // not a finite number of 0 or more, so such a width is damage, not
            // a value to carry.
            const float* w = static_cast<const float*>(ch.data);
            for (int k = 0; k < ch.numElements; ++k)
                if (!std::isfinite(w[k]) || w[k] < 0.0f) {
                    makeError(e, kSource, -1, "a width that is %s (channel %d, element %d: %g)",
                              std::isfinite(w[k]) ? "negative" : "not finite", int(ch.id), k, double(w[k]));
                    return e;
                }
        }
    }
    return e;
}

ErrorChain checkVoxelForWriting(MeshVoxel* voxel, const StaticBox& box, uint32_t flags)
{
    const CutKind kind = cutKindOf(flags);
    if (ErrorChain e = checkVoxelNumbers(voxel, kind == CutKind::None ? &box : nullptr)) return e;
    switch (kind) {
    case CutKind::Mesh: return checkCut<VoxelSubdivider>(voxel, kind);
    case CutKind::Hair: return checkCut<HairVoxelSubdivider>(voxel, kind);
    case CutKind::Particles: return checkCut<ParticleVoxelSubdivider>(voxel, kind);
    case CutKind::None: return voxel ? checkVoxelBlock(voxel) : ErrorChain();
    }
    return ErrorChain();
}

} // namespace ZkUtils
