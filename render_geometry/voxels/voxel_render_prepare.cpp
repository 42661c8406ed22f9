// Descriptions of a voxel's render geometry: the mesh, hair and particle
// records of its render data filled from its channels, and the calls of the
// host's factory that turn them into geometry. See voxel_render_geometry.h.
#include "render_geometry/hair/hair_processing.h"
#include "render_geometry/voxels/voxel_render_geometry.h"

#include "meshfile/voxels/view_params.h"

namespace {

using ZkUtils::Vector;

// A channel's data when its elements have the given size, else null.
template <class T>
T* channelData(const MeshVoxel* voxel, int id, int elementSize = int(sizeof(T))) {
    // A channel of the wrong element size gives null even when it exists; faces ask for three ints
    // per element, so only such face channels pass.
    const MeshChannel* ch = voxel->getChannel(id);
    return ch && ch->elementSize == elementSize ? static_cast<T*>(ch->data) : nullptr;
}

int channelCount(const MeshVoxel* voxel, int id) {
    const MeshChannel* ch = voxel->getChannel(id);
    // A channel without data counts as empty, so loops over it do nothing.
    return ch && ch->data ? ch->numElements : 0;
}

template <class T>
void wrapChannel(RefArray<T>& array, const MeshVoxel* voxel, int id) {
    const MeshChannel* ch = voxel->getChannel(id);
    // On a mismatch the array is freed, so nothing left from an earlier prepare survives.
    if (ch && ch->data && ch->elementSize == int(sizeof(T)))
        array.wrap(static_cast<T*>(ch->data), ch->numElements);
    else
        array.freeMem();
}

// The dedicated map channel, else the smallest id of 1000..1999.
const MeshChannel* chooseMapChannel(const MeshVoxel* voxel, int dedicated) {
    if (const MeshChannel* ch = voxel->getChannel(dedicated)) return ch;
    return voxel->getMapChannel(-1);
}

void wrapMap(RefArray<Vector>& array, const MeshChannel* map) {
    if (map && map->data && map->elementSize == int(sizeof(Vector)))
        array.wrap(static_cast<Vector*>(map->data), map->numElements);
    else
        array.freeMem();
}

// Positions moved by their velocities to time t (owned), or the channel's
// positions wrapped when there are no velocities for every position.
void movedPositions(RefArray<Vector>& out, const MeshVoxel* voxel, int positionsId, int velocitiesId, float t) {
    const int n = channelCount(voxel, positionsId);
    const Vector* p = channelData<Vector>(voxel, positionsId);
    const Vector* v = channelData<Vector>(voxel, velocitiesId);
    // Positions move only when both channels have Vector-sized elements and there is a velocity
    // per position; otherwise the wrapped positions are the same at both times.
    if (!p || !v || channelCount(voxel, velocitiesId) < n) {
        wrapChannel(out, voxel, positionsId);
        return;
    }
    out.allocate(n);
    // Example: p (1, 0, 0), v (2, 0, 0) and t 0.5 give (2, 0, 0).
    for (int i = 0; i < n; ++i) out.data[i] = p[i] + v[i] * t;
}

// The record that brings strand points into the view's camera space.
ZkUtils::HairProcessParams hairProcessParams(MeshVoxel* voxel) {
    ZkUtils::HairProcessParams params;
    ViewParams* view = voxel->view;
    TransformKey camera;
    // view is not null here: the callers reach this only after processesHair found one.
    view->getWorldToCamera(camera);
    TransformKey object;
    // The object transform at time 0, when the voxel has one, is composed with the world-to-camera
    // transform.
    if (voxel->getTransform(object, 0.0f)) camera = composeTransforms(camera, object);
    view->getHairViewSettings(params.view);
    params.hasTransform = 1;
    params.objectToCamera = camera;
    return params;
}

bool processesHair(const MeshVoxel* voxel) { return voxel->view && voxel->view->isHairProcessingOn(); }

// Hair data at time `time` from the voxel's channels and the given points.
void fillHairData(HairRenderData& data, const MeshVoxel* voxel, double time) {
    data.time = time;
    wrapChannel(data.strandCounts, voxel, CH_HAIR_STRANDS);
    data.computeStrandOffsets();
}

// Processing rewrites the counts: it gets a copy of the channel's.
void ownCounts(HairRenderData& data, const MeshVoxel* voxel) {
    const int n = channelCount(voxel, CH_HAIR_STRANDS);
    const int* counts = channelData<int>(voxel, CH_HAIR_STRANDS);
    data.strandCounts.allocate(n);
    // A counts channel of the wrong element size yields zero counts rather than a read of it.
    for (int i = 0; i < n; ++i) data.strandCounts.data[i] = counts ? counts[i] : 0;
}

} // namespace

void prepareStaticHair(MeshVoxel* voxel, HairRenderDesc* desc, bool skipMap) {
    HairRenderData& data = *desc->data;
    wrapChannel(data.points, voxel, CH_HAIR_VERTICES);
    wrapChannel(data.widths, voxel, CH_HAIR_WIDTHS);
    fillHairData(data, voxel, 0.0);
    // desc takes the points only after they are wrapped, and refresh runs once points and time are
    // both set.
    desc->points = data.points;
    desc->time = 0.0f;
    desc->refresh();
    if (!skipMap) wrapMap(data.mapValues, chooseMapChannel(voxel, CH_HAIR_MAP));
    if (!processesHair(voxel)) return;
    // The offsets of the unprocessed strands are kept before processing, which works on counts it
    // may rewrite.
    voxel->renderData->unprocessedStrandOffsets = data.strandOffsets;
    // Processing must get owned counts rather than the wrapped channel.
    ownCounts(data, voxel);
    const ZkUtils::HairProcessParams params = hairProcessParams(voxel);
    // Null end records: the static path processes one set of strands.
    ZkUtils::processHairStrands(desc, &data, nullptr, nullptr, &params);
}

void prepareMovingHair(MeshVoxel* voxel, HairRenderDesc* start, HairRenderDesc* end, float t0, float t1,
                       bool skipMap) {
    HairRenderData& A = *start->data;
    HairRenderData& B = *end->data;
    movedPositions(A.points, voxel, CH_HAIR_VERTICES, CH_HAIR_VELOCITIES, t0);
    // The two point sets differ only by velocity times t0 or t1, from the same channel positions.
    movedPositions(B.points, voxel, CH_HAIR_VERTICES, CH_HAIR_VELOCITIES, t1);

    wrapChannel(A.widths, voxel, CH_HAIR_WIDTHS);
    fillHairData(A, voxel, t0);
    start->time = float(A.time);
    start->points = A.points;
    start->refresh();

    // B shares A's widths, which must be wrapped first.
    B.widths = A.widths;
    fillHairData(B, voxel, t1);
    end->time = float(B.time);
    end->points = B.points;
    end->refresh();

    if (!skipMap) {
        const MeshChannel* map = chooseMapChannel(voxel, CH_HAIR_MAP);
        wrapMap(A.mapValues, map);
        // Both times read the same map channel.
        wrapMap(B.mapValues, map);
    }
    if (!processesHair(voxel)) return;
    voxel->renderData->unprocessedStrandOffsets = A.strandOffsets;
    ownCounts(A, voxel);
    // Each time gets its own copy of the counts, since processing may rewrite both.
    ownCounts(B, voxel);
    const ZkUtils::HairProcessParams params = hairProcessParams(voxel);
    ZkUtils::processHairStrands(start, &A, end, &B, &params);
}

void prepareStaticParticles(MeshVoxel* voxel, ParticleRenderData* data) {
    data->time = 0.0;
    wrapMap(data->mapValues, chooseMapChannel(voxel, CH_PARTICLE_MAP));
    wrapChannel(data->positions, voxel, CH_PARTICLE_POSITIONS);
    wrapChannel(data->radii, voxel, CH_PARTICLE_WIDTHS);
    data->tag = voxel->particleTag;
}

void prepareMovingParticles(MeshVoxel* voxel, ParticleRenderData* start, ParticleRenderData* end, float t0,
                            float t1) {
    movedPositions(start->positions, voxel, CH_PARTICLE_POSITIONS, CH_PARTICLE_VELOCITIES, t0);
    movedPositions(end->positions, voxel, CH_PARTICLE_POSITIONS, CH_PARTICLE_VELOCITIES, t1);
    const MeshChannel* map = chooseMapChannel(voxel, CH_PARTICLE_MAP);
    start->time = t0;
    wrapChannel(start->radii, voxel, CH_PARTICLE_WIDTHS);
    wrapMap(start->mapValues, map);
    end->time = t1;
    // Radii do not move: the end shares the start's.
    end->radii = start->radii;
    wrapMap(end->mapValues, map);
    start->tag = end->tag = voxel->particleTag;
}

void passFaceInfo(RenderGeometry* geometry, MeshVoxel* voxel) {
    const MeshChannel* faces = voxel->getChannel(CH_FACES);
    // The face count comes from CH_FACES even when the face info channel is missing or of the
    // wrong size, which then passes null.
    geometry->setFaceInfo(faces ? faces->numElements : 0,
                          channelData<FaceInfo>(voxel, CH_FACE_INFO));
}

RenderGeometry* createStaticRenderGeometry(MeshVoxel* voxel, int kind) {
    VoxelRenderData& rd = *voxel->renderData;
    switch (kind) {
    case 1: {
        rd.staticMesh.vertices = channelData<Vector>(voxel, CH_VERTICES);
        // Vertices or faces of the wrong element size pass null to the factory.
        rd.staticMesh.faces = channelData<int>(voxel, CH_FACES, 3 * int(sizeof(int)));
        RenderGeometry* g = rd.factory->createStaticGeometry(&rd.staticMesh, 1, *voxel);
        // Face info is passed only to geometry the factory actually made.
        if (g) passFaceInfo(g, voxel);
        return g;
    }
    case 2:
        // Hair is made here with skipMap true, so it takes no map values.
        prepareStaticHair(voxel, &rd.hairDesc[0], true);
        return rd.factory->createStaticGeometry(&rd.hairDesc[0], 2, *voxel);
    case 3:
        prepareStaticParticles(voxel, &rd.particleData[0]);
        return rd.factory->createStaticGeometry(&rd.particleData[0], 3, *voxel);
    default:
        return nullptr;
    }
}

RenderGeometry* createMovingRenderGeometry(MeshVoxel* voxel, int kind, float t0, float t1) {
    VoxelRenderData& rd = *voxel->renderData;
    switch (kind) {
    case 1: {
        MovingMeshRenderDesc& m = rd.movingMesh;
        m.vertices = channelData<Vector>(voxel, CH_VERTICES);
        m.velocities = channelData<Vector>(voxel, CH_VELOCITIES);
        // Start and end share one face list, so the faces are the same over the whole interval.
        m.faces = m.endFaces = channelData<int>(voxel, CH_FACES, 3 * int(sizeof(int)));
        m.moving = 1;
        // velocities is null when the channel is missing or not Vector-sized.
        RenderGeometry* g = rd.factory->createMovingGeometry(&m, t0, t1, 1, *voxel);
        if (g) passFaceInfo(g, voxel);
        return g;
    }
    case 2:
        // Both hair descriptions are filled, though only the first is passed to the factory.
        prepareMovingHair(voxel, &rd.hairDesc[0], &rd.hairDesc[1], t0, t1, true);
        return rd.factory->createMovingGeometry(&rd.hairDesc[0], t0, t1, 2, *voxel);
    case 3:
        prepareMovingParticles(voxel, &rd.particleData[0], &rd.particleData[1], t0, t1);
        return rd.factory->createMovingGeometry(&rd.particleData[0], t0, t1, 3, *voxel);
    default:
        return nullptr;
    }
}

RenderGeometry* createRenderGeometry(MeshVoxel* voxel, int motion, float t0, float t1) {
    const int kind = voxel->getGeometryType();
    // No geometry kind, render data or factory means no geometry.
    if (kind == 0 || !voxel->renderData || !voxel->renderData->factory) return nullptr;
    // Static at start makes the same static geometry as static.
    if (motion == RENDER_STATIC || motion == RENDER_STATIC_AT_START) return createStaticRenderGeometry(voxel, kind);
    if (motion == RENDER_MOVING) return createMovingRenderGeometry(voxel, kind, t0, t1);
    // Any other motion value makes nothing.
    return nullptr;
}
