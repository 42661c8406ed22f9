// Archives of many rows of quads below transforms of their own.
#include "tests/alembic_reader/many_quads_archive.h"

#include <string>
#include <utility>
#include <vector>

#include "tests/alembic_reader/schema_fixtures.h"

using namespace ZkUtils;

namespace abctest {
namespace {

// A transform object that inherits its parent and holds one op byte and three doubles (x, 0, 0).
ObjectSpec translation(const std::string& name, double x)
{
    return schemaObject(name, "AbcGeom_Xform_v3", ".xform",
                        {scalarProperty(".inherits", PodType::Bool, 1, {{1}}),
                         scalarProperty(".ops", PodType::Uint8, 1, {{0x10}}),
                         scalarProperty(".vals", PodType::Float64, 3, {valueBytes<double>({x, 0, 0})})});
}

// A row of quads along x at height y, its points a step further along z
// at each frame.
ObjectSpec quadRow(const std::string& name, float y, int frames, int quads)
{
    // Each of the quads+1 columns adds a point at height y and one at y+1, interleaved, so point
    // 2i is bottom and 2i+1 is top.
    auto points = [&](float z) {
        std::vector<float> p;
        for (int i = 0; i <= quads; ++i) p.insert(p.end(), {float(i), y, z, float(i), y + 1, z});
        return p;
    };
    std::vector<int32_t> counts(size_t(quads), 4), indices;
    // Quad i joins bottom i, bottom i+1, top i+1, top i; quad 0 is 0,2,3,1.
    for (int i = 0; i < quads; ++i) indices.insert(indices.end(), {2 * i, 2 * i + 2, 2 * i + 3, 2 * i + 1});
    ObjectSpec o = meshObject(name, points(0), counts, indices);
    // The single P sample is replaced by one per frame with z equal to the frame. Timing index 1
    // selects the per-frame timing that manyQuadsArchive puts second in the list.
    if (frames > 1) {
        PropertySpec& p = *schemaProperty(o, "P");
        p.samples.clear();
        for (int f = 0; f < frames; ++f) p.samples.push_back(SampleSpec{valueBytes(points(float(f))), {}, false});
        p.timingIndex = 1;
    }
    return o;
}

} // namespace

ArchiveSpec manyQuadsArchive(int transforms, int meshes, int frames, int quads)
{
    std::vector<ObjectSpec> top;
    top.reserve(size_t(transforms));
    for (int i = 0; i < transforms; ++i) {
        // A row spans `quads` units, so stepping by quads+1 leaves a one-unit gap; with one quad
        // the transforms sit at x = 0, 2, 4.
        ObjectSpec x = translation("x" + std::to_string(i), double(i) * (quads + 1));
        for (int j = 0; j < meshes; ++j)
            x.children.push_back(quadRow("q" + std::to_string(j), 2.0f * float(j), frames, quads));
        top.push_back(std::move(x));
    }
    TimingSpec perFrame;
    perFrame.period = 1.0 / 24.0;
    perFrame.times = {0.0};
    // Index 0 of the timings is a default TimingSpec and index 1 is perFrame, which holds at least
    // one sample.
    perFrame.maxSample = uint32_t(frames > 1 ? frames : 1);
    return archiveOf(std::move(top), {TimingSpec(), perFrame});
}

} // namespace abctest
