// Test helpers: small geometry objects for builder-made archives, and opening
// archives (built or shared) in place.
#pragma once

#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"
#include "tests/alembic_reader/ogawa_builder.h"

namespace abctest {

// The archive of spec, opened; fails the test when it does not open.
ZkUtils::AlembicArchive openBuilt(const ArchiveSpec& spec);
// A shared test archive (path below the Alembic test data), opened.
ZkUtils::AlembicArchive openShared(const std::string& relative);
// The object at path; fails the test when there is none.
ZkUtils::ArchiveObject objectAt(const ZkUtils::AlembicArchive& a, const std::string& path);

PropertySpec compoundProperty(const std::string& name, const std::string& metadata, std::vector<PropertySpec> children);
// An object whose schema compound compoundName holds props, with the object
// metadata strict matching asks for.
ObjectSpec schemaObject(const std::string& name, const std::string& title, const std::string& compoundName,
                        std::vector<PropertySpec> props);
// An indexed float parameter of face-varying scope: a compound of ".vals"
// (extent floats per value) and ".indices", one sample each.
PropertySpec indexedParam(const std::string& name, uint32_t extent, std::vector<float> vals,
                          std::vector<uint32_t> indices, const std::string& interpretation);
// ".selfBnds" of one sample.
PropertySpec selfBounds();
// A poly mesh (title "AbcGeom_PolyMesh_v1") or another mesh-like schema with
// one sample of points (xyz triples), face counts and face indices.
ObjectSpec meshObject(const std::string& name, const std::vector<float>& points, const std::vector<int32_t>& counts,
                      const std::vector<int32_t>& indices, const std::string& title = "AbcGeom_PolyMesh_v1");
// Property named name of an object spec's schema compound (the first
// property of the object); null when absent.
PropertySpec* schemaProperty(ObjectSpec& object, const std::string& name);
// Timing 1: three samples, one per frame at 24 frames per second.
std::vector<TimingSpec> threeFrames();
// A points object ("particles") with counts[i] points along x at sample i
// of timing 1.
ObjectSpec growingPoints(const std::vector<int>& counts);
// A quad ("quad") of 4 points at every sample of timing 1; the corners of
// sample i are corners[i] (a corner past the points damages that sample).
ObjectSpec quadWithCorners(const std::vector<std::vector<int32_t>>& corners);
// Curves ("AbcGeom_Curve_v2") with one sample of P per entry of points (all
// of the same count), the points per curve, the curveBasisAndType bytes
// (linear by default) and extra properties after the schema's own.
ObjectSpec curvesObject(const std::string& name, const std::vector<std::vector<float>>& points,
                        const std::vector<int32_t>& counts, std::vector<PropertySpec> extra = {},
                        std::vector<uint8_t> basis = {1, 0, 0, 0});
// A float32 array property of `extent` floats per value, one sample per
// entry of samples, with the metadata given.
PropertySpec floatArray(const std::string& name, uint32_t extent, std::vector<std::vector<float>> samples,
                        const std::string& metadata = "");
// The arbitrary geometry parameters compound holding params.
PropertySpec arbGeomParams(std::vector<PropertySpec> params);
// Points ("AbcGeom_Points_v1") with one sample of P per entry of points (all
// of the same count), ids 0, 1, ... and extra properties after the schema's own.
ObjectSpec pointsObject(const std::string& name, std::vector<std::vector<float>> points,
                        std::vector<PropertySpec> extra = {});
// Gives the Ogawa data block that holds `values` (its 8-byte size, the
// 16-byte key, then the values) the size `claimed`; false when no block
// holds them.
bool claimDataBlockSize(std::vector<uint8_t>& archive, const std::vector<uint8_t>& values, uint64_t claimed);
// Objects "l0" .. "l<levels>" for the top of an archive: each but the last
// holds two instances ("a" and "b") of the next, and the last holds leaf. So
// /li shows 3 x 2^(levels - i) - 1 objects, and the top with them all
// 3 x 2^(levels + 1) - levels - 3, from 3 x levels + 3 objects stored.
std::vector<ObjectSpec> doublingInstances(int levels, ObjectSpec leaf);
// An archive whose top holds the objects.
ArchiveSpec archiveOf(std::vector<ObjectSpec> objects, std::vector<TimingSpec> timings = {TimingSpec()});

} // namespace abctest
