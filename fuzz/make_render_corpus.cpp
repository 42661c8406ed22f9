// Writes seeds of the render fuzz target into the folder given first: the
// first frame's voxels of the proxy-mesh files given after it, in the render
// input's layout (render_input.h), as each kind of render geometry the voxel
// can stand for: a mesh still and moving (the first of a file displaced too),
// hair and particles still and moving, each point-cloud level as disks. A
// few voxels of each kind of a file are taken. A voxel larger than an input
// holds gives a piece of itself (whole triangles and strands, renumbered);
// one without velocities moves by a tenth of its size. The rays aim at the
// voxel's own points, so that they hit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz/render_input.h"
#include "foundation/core/error.h"
#include "meshfile/reading/meshfile.h"

namespace {

using renderinput::Input;
using ZkUtils::Vector;

constexpr int kVoxelsOfAKind = 2;
constexpr int kDisplacedTriangles = 24;

template <class T>
std::vector<T> channel(const MeshVoxel& v, int id) {
    const MeshChannel* c = v.getChannel(id);
    if (!c || !c->data || c->elementSize != int(sizeof(T)) || c->numElements <= 0) return {};
    const T* p = static_cast<const T*>(c->data);
    return std::vector<T>(p, p + c->numElements);
}

std::vector<int> triangles(const MeshVoxel& v) {
    const MeshChannel* c = v.getChannel(CH_FACES);
    if (!c || !c->data || c->elementSize != 3 * int(sizeof(int)) || c->numElements <= 0) return {};
    const int* p = static_cast<const int*>(c->data);
    return std::vector<int>(p, p + 3 * c->numElements);
}

// The leading triangles (up to `most`) whose vertices fit, with those
// vertices (and their velocities) renumbered in order of use.
void meshPiece(const MeshVoxel& v, Input& d, int most) {
    const std::vector<Vector> points = channel<Vector>(v, CH_VERTICES);
    const std::vector<Vector> velocities = channel<Vector>(v, CH_VELOCITIES);
    const std::vector<int> faces = triangles(v);
    std::unordered_map<int, int> renumbered;
    for (size_t f = 0; f + 2 < faces.size() && d.triangles.size() < 3 * size_t(most); f += 3) {
        int fresh = 0;
        bool valid = true;
        for (size_t k = f; k < f + 3; ++k) {
            valid = valid && faces[k] >= 0 && size_t(faces[k]) < points.size();
            fresh += renumbered.count(faces[k]) ? 0 : 1;
        }
        if (!valid || renumbered.size() + size_t(fresh) > size_t(renderinput::kMaxPoints)) break;
        for (size_t k = f; k < f + 3; ++k) {
            auto at = renumbered.emplace(faces[k], int(d.points.size()));
            if (at.second) {
                d.points.push_back(points[size_t(faces[k])]);
                if (velocities.size() == points.size()) d.velocities.push_back(velocities[size_t(faces[k])]);
            }
            d.triangles.push_back(at.first->second);
        }
    }
}

// The leading strands that fit, each cut to the longest strand an input has.
void hairPiece(const MeshVoxel& v, Input& d) {
    const std::vector<Vector> points = channel<Vector>(v, CH_HAIR_VERTICES);
    const std::vector<Vector> velocities = channel<Vector>(v, CH_HAIR_VELOCITIES);
    const std::vector<float> widths = channel<float>(v, CH_HAIR_WIDTHS);
    const std::vector<int> counts = channel<int>(v, CH_HAIR_STRANDS);
    size_t first = 0;
    for (int count : counts) {
        if (count < 0 || first + size_t(count) > points.size()) break;
        const size_t kept = size_t(std::min(count, renderinput::kMaxStrandPoints));
        if (d.strandCounts.size() == size_t(renderinput::kMaxStrands) ||
            d.points.size() + kept > size_t(renderinput::kMaxPoints))
            break;
        d.strandCounts.push_back(int(kept));
        for (size_t p = first; p < first + kept; ++p) {
            d.points.push_back(points[p]);
            if (widths.size() == points.size()) d.widths.push_back(widths[p]);
            if (velocities.size() == points.size()) d.velocities.push_back(velocities[p]);
        }
        first += size_t(count);
    }
}

void particlePiece(const MeshVoxel& v, Input& d) {
    const std::vector<Vector> points = channel<Vector>(v, CH_PARTICLE_POSITIONS);
    const std::vector<Vector> velocities = channel<Vector>(v, CH_PARTICLE_VELOCITIES);
    const std::vector<float> widths = channel<float>(v, CH_PARTICLE_WIDTHS);
    const size_t n = std::min(points.size(), size_t(renderinput::kMaxPoints));
    d.points.assign(points.begin(), points.begin() + long(n));
    if (widths.size() == points.size()) d.widths.assign(widths.begin(), widths.begin() + long(n));
    if (velocities.size() == points.size()) d.velocities.assign(velocities.begin(), velocities.begin() + long(n));
}

// The points the rays aim at: the input's vertices, strand points, particles
// or disk centres.
std::vector<Vector> targets(const Input& d) {
    std::vector<Vector> t = d.points;
    for (const PointDisk& k : d.disks) t.push_back(k.centre);
    return t;
}

float size(const std::vector<Vector>& points) {
    if (points.empty()) return 1.0f;
    Vector lo = points[0], hi = points[0];
    for (const Vector& p : points) {
        lo = Vector(std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z));
        hi = Vector(std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z));
    }
    const Vector e = hi - lo;
    const float s = std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z);
    return std::isfinite(s) && s > 0.0f ? s : 1.0f;
}

// Velocities where the voxel has none; the rays; the displacement scaled to
// the voxel.
void finish(Input& d, int seed) {
    const std::vector<Vector> aims = targets(d);
    const float extent = size(aims);
    if (d.velocities.size() != d.points.size()) d.velocities.assign(d.points.size(), Vector(0.1f * extent, 0, 0));
    d.shutterQuarters = 1 + seed % 4;
    d.embree = seed % 2 == 0;
    d.displacementKind = seed % 3;
    d.amplitude = 0.05f * extent;
    d.featureSize = 0.2f * extent;
    d.segmentThousandths = std::max(1, std::min(1000, int(extent / 4.0f * 1000.0f)));
    const Vector directions[] = {Vector(0, 0, 1), Vector(1, 0, 0), Vector(0, 1, 0), Vector(-1, -1, -1),
                                 Vector(0, 0, -1), Vector(-1, 1, 0)};
    auto aimed = [&](size_t k) {
        renderinput::Ray r;
        const Vector target = aims.empty() ? Vector(0, 0, 0) : aims[(k * 7919) % aims.size()];
        r.origin = target + directions[k % 6] * (2.0f * extent);
        r.direction = target - r.origin;
        return r;
    };
    for (size_t k = 0; k < size_t(renderinput::kSingleRays); ++k) d.rays[k] = aimed(k);
    d.bunch.clear();
    for (size_t k = 0; k < std::min(aims.size(), size_t(kRayBunchLanes)); ++k) d.bunch.push_back(aimed(k));
}

class Seeds {
public:
    explicit Seeds(std::string dir) : dir_(std::move(dir)) {}

    bool add(Input d, const std::string& name) {
        finish(d, count_);
        renderinput::Writer w;
        renderinput::describe(w, d);
        const std::vector<uint8_t> bytes = w.bytes();
        // The seed must read back as the input it was written from.
        Input back;
        renderinput::Reader r(bytes.data(), bytes.size());
        renderinput::describe(r, back);
        renderinput::Writer again;
        renderinput::describe(again, back);
        if (again.bytes() != bytes) {
            std::fprintf(stderr, "a seed from %s does not read back as written\n", name.c_str());
            return false;
        }
        static const char* const kinds[] = {"still", "moving", "displaced", "hair", "particles", "disks"};
        const std::string path = dir_ + "/" + name + "-" + (d.moving ? "moving-" : "") + kinds[d.kind] + "-" +
                                 std::to_string(count_++);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return false;
        const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return std::fclose(f) == 0 && ok;
    }

    // Every kind of input the voxel stands for; a mesh displaced only when
    // asked (displaced inputs are slow: one of a file is enough).
    bool addVoxel(const MeshVoxel& v, const std::string& name, bool displaced) {
        Input d;
        bool ok = true;
        switch (v.getGeometryType()) {
        case 1:
            meshPiece(v, d, renderinput::kMaxTriangles);
            for (int kind : {renderinput::kStillMesh, renderinput::kMovingMesh}) {
                d.kind = kind;
                ok = add(d, name) && ok;
            }
            if (displaced) {
                // Each displaced triangle becomes a grid of eight or more:
                // a smaller piece keeps the input quicker.
                Input piece;
                meshPiece(v, piece, kDisplacedTriangles);
                piece.kind = renderinput::kDisplacedMesh;
                ok = add(piece, name) && ok;
            }
            break;
        case 2:
            hairPiece(v, d);
            d.kind = renderinput::kHair;
            ok = add(d, name) && add(moving(d), name);
            break;
        case 3:
            particlePiece(v, d);
            d.kind = renderinput::kParticles;
            ok = add(d, name) && add(moving(d), name);
            break;
        default: break;
        }
        for (int level = 0; level < v.numLevels; ++level) {
            Input disks;
            disks.kind = renderinput::kDisks;
            disks.disks = channel<PointDisk>(v, CH_POINT_LEVEL_DISKS + level);
            if (disks.disks.size() > size_t(renderinput::kMaxPoints)) disks.disks.resize(size_t(renderinput::kMaxPoints));
            if (!disks.disks.empty()) ok = add(disks, name) && ok;
        }
        return ok;
    }

private:
    static Input moving(Input d) {
        d.moving = true;
        return d;
    }
    std::string dir_;
    int count_ = 0;
};

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.substr(0, name.find('.'));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <folder> <file.zkmesh>...\n", argv[0]);
        return 2;
    }
    Seeds seeds(argv[1]);
    for (int a = 2; a < argc; ++a) {
        // A few voxels of each kind a file holds are enough.
        int taken[4] = {0, 0, 0, 0};
        DefMeshFile file;
        ErrorChain err;
        if (!file.open(argv[a], &err)) {
            std::fprintf(stderr, "%s: cannot open: %s\n", argv[a], errorChainToString(err).cStr());
            return 1;
        }
        for (int i = 0; i < file.getNumVoxels(); ++i) {
            MeshVoxel* v = file.getVoxel(i, nullptr);
            if (!v || file.getVoxelError(i)) {
                std::fprintf(stderr, "%s: voxel %d cannot be read\n", argv[a], i);
                return 1;
            }
            const int type = std::min(std::max(v->getGeometryType(), 0), 3);
            const bool firstMesh = type == 1 && taken[1] == 0;
            const bool ok = ++taken[type] > kVoxelsOfAKind || seeds.addVoxel(*v, baseName(argv[a]), firstMesh);
            file.releaseVoxel(v, nullptr);
            if (!ok) {
                std::fprintf(stderr, "%s: cannot write the seeds of voxel %d\n", argv[a], i);
                return 1;
            }
        }
    }
    return 0;
}
