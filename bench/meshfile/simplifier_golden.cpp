// Fingerprints of the preview simplifiers' output, for checking that a change
// meant to make them faster leaves every result bit for bit as it was.
//
// For each test mesh (bunny, spot, suzanne, the 1M-triangle torus), each
// preview type (1 clustering, 2 edge collapse, 3 both) and targets of 1%, 10%
// and 100% of the faces, prints one line: the counts and a 64-bit FNV-1a hash
// of the raw bytes of the output positions, faces (corners and stored normals)
// and per-vertex normals. Compare two runs' output with diff.
//
//   bench_simplifier_golden [mesh [type [percent]]]   filters ("all" or a value)
//
// Not a timed benchmark: each case runs once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/torus_mesh.h"
#include "meshfile/simplifiers/simplify.h"
#include "tests/meshfile/simplify_support.h"

namespace {

struct Hash {
    uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
};

bool matches(const char* filter, const std::string& value) {
    return !filter || std::strcmp(filter, "all") == 0 || value == filter;
}

}  // namespace

int main(int argc, char** argv) {
    const char* meshFilter = argc > 1 ? argv[1] : nullptr;
    const char* typeFilter = argc > 2 ? argv[2] : nullptr;
    const char* percentFilter = argc > 3 ? argv[3] : nullptr;
    const char* names[] = {"bunny", "spot", "suzanne", "torus"};
    const char* files[] = {"stanford-bunny.obj", "spot.obj", "suzanne.obj", nullptr};
    const int percents[] = {1, 10, 100};
    int failures = 0;
    for (int m = 0; m < 4; ++m) {
        if (!matches(meshFilter, names[m]))
            continue;
        simplify_test::Mesh input;
        if (files[m]) {
            if (!simplify_test::loadObj(simplify_test::meshPath(files[m]), input)) {
                std::fprintf(stderr, "cannot read %s\n", files[m]);
                ++failures;
                continue;
            }
        } else {
            input = simplify_bench::bumpyTorus();
        }
        for (int type = 1; type <= 3; ++type) {
            if (!matches(typeFilter, std::to_string(type)))
                continue;
            for (int percent : percents) {
                if (!matches(percentFilter, std::to_string(percent)))
                    continue;
                const int target = (int)((long long)input.numFaces() * percent / 100);
                SimplifierMesh sm;
                simplify_test::fill(sm, input);
                simplifyMesh(&sm, type, target);
                Hash h;
                h.bytes(sm.vertices.data, sizeof(ZkUtils::Vector) * (size_t)sm.vertices.count);
                h.bytes(sm.faces.data, sizeof(SimplifierFace) * (size_t)sm.faces.count);
                h.bytes(sm.normals.data, sizeof(ZkUtils::Vector) * (size_t)sm.normals.count);
                std::printf("%-8s type %d %3d%% target %7d: %7d vertices %7d faces %7d normals  %016llx\n",
                            names[m], type, percent, target, sm.vertices.count, sm.faces.count, sm.normals.count,
                            (unsigned long long)h.h);
                std::fflush(stdout);
            }
        }
    }
    return failures ? 1 : 0;
}
