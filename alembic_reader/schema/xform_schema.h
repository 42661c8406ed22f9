// View of transforms ("AbcGeom_Xform_v3", compound ".xform").
//
// A transform is a list of ops (scale, translate, axis-angle rotate, matrix,
// rotate about x, y or z) whose channel values are stored per sample in
// ".vals", and a flag ".inherits" (compose with the parent's transform).
//
// Use:
//   XformSchema xf;
//   if (ErrorChain err = XformSchema::open(object, xf)) ...  // not an xform, or malformed ops
//   XformSample s;
//   if (!xf.readSample(xf.timing().floorSample(t, xf.numSamples()).index, s)) ... s.matrix, s.inherits
//
// Matching (open): strict schema matching and a ".xform" compound. ".ops"
// (uint8 x number of ops scalar; only sample 0 is read) must hold known op
// types (0..6; unknown hints read as 0); ".vals" must be a float64 scalar of
// at least as many values as the ops have channels, or a float64 x 1 array;
// ".inherits", when present, a bool scalar. Anything else does not match.
//
// Sample count and time sampling: those of ".inherits"; without it the count
// is 0 and the sampling the default one. ".vals" is read by that index,
// clamped to its own samples; its own time sampling is not consulted.
//
// Matrices act on row vectors (p' = p M, translation in the last row). The
// local matrix is M_last ... M_1 M_0 of the ops in stored order, so the first
// op is the outermost (translate, rotate, scale order scales first). A sample
// whose array ".vals" holds fewer values than the ops need is refused
// (SCHEMA_ERR_BAD_SAMPLE).
#pragma once

#include <cstdint>
#include <vector>

#include <Imath/ImathMatrix.h>

#include "alembic_reader/schema/schema_object.h"

namespace ZkUtils {

enum class XformOpType : uint8_t { Scale = 0, Translate = 1, Rotate = 2, Matrix = 3, RotateX = 4, RotateY = 5, RotateZ = 6 };

struct XformOp {
    XformOpType type = XformOpType::Translate;
    uint8_t hint = 0;  // informational (pivots, orientation); 0 when out of range

    // Channel values the op takes: 3, 3, 4, 16, 1, 1, 1.
    int numChannels() const;
};

struct XformSample {
    Imath::M44d matrix;     // local matrix, identity when there are no ops
    bool inherits = true;   // composed with the parent's transform
};

class XformSchema {
public:
    static bool matches(const ArchiveMetadata& objectMetadata);
    [[nodiscard]] static ErrorChain open(const ArchiveObject& object, XformSchema& out);

    bool valid() const { return properties_.valid(); }
    const ArchiveObject& object() const { return object_; }
    // The ".xform" compound.
    const PropertyCompound& properties() const { return properties_; }
    // ".arbGeomParams" and ".userProperties", looked up on request (a
    // transform is kept for every object below it); invalid when absent.
    PropertyCompound arbGeomParams() const;
    PropertyCompound userProperties() const;
    uint64_t numSamples() const { return inherits_.valid() ? inherits_.numSamples() : 0; }
    const SampleTiming& timing() const;
    const std::vector<XformOp>& ops() const { return ops_; }
    int numChannels() const { return numChannels_; }
    // ".vals" and ".inherits" constant (or absent).
    bool isConstant() const;

    // Matrix and inherit flag at sample index (clamped per property).
    [[nodiscard]] ErrorChain readSample(uint64_t index, XformSample& out) const;

private:
    ArchiveObject object_;
    PropertyCompound properties_;
    ScalarProperty inherits_;
    ScalarProperty scalarVals_;
    ArrayProperty arrayVals_;
    std::vector<XformOp> ops_;
    int numChannels_ = 0;
};

// The local matrix of ops with their channel values (values holds at least
// the ops' channel count).
Imath::M44d xformOpsMatrix(const std::vector<XformOp>& ops, const double* values);

} // namespace ZkUtils
