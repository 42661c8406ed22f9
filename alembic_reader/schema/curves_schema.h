// Views of curves ("AbcGeom_Curve_v2") and points ("AbcGeom_Points_v1").
//
//   CurvesSchema  P, nVertices (points per curve), curveBasisAndType, optional
//                 .velocities, width (float parameter), uv, N, w, .orders,
//                 .knots.
//   PointsSchema  P, .pointIds (uint64 per point), optional .velocities,
//                 .widths (float parameter; note the leading dot).
//
// Use:
//   CurvesSchema curves;
//   if (ErrorChain err = CurvesSchema::open(object, curves)) ...  // not curves, or mistyped
//   CurvesTopologySample topo;
//   if (ErrorChain err = curves.readTopology(index, topo)) ...    // bad sample: skip it
//   for (int c = 0, first = 0; c < topo.numCurves; first += topo.vertexCount(c++)) ...
//
// Matching (open): strict schema matching, ".selfBnds", P (float32 x 3,
// matched by type only), and for curves nVertices (int32 array) and
// curveBasisAndType (uint8 x 4 scalar), for points .pointIds (uint64 array).
// .velocities, N (float32 x 3) and uv (float32 x 2), when present, must have
// those types or the object does not match; a width parameter that is not of
// float32 is treated as absent.
//
// Sample count and time sampling: the time sampling of P; the count of P for
// curves, the larger of P's and .pointIds' counts for points.
//
// Checks on reading: CurvesSchema::readTopology checks, once per sample, that
// no vertex count is negative and that the counts add up (in 64 bits) to the
// point count of P at the same index, and that type, wrap and basis are known
// values.
#pragma once

#include "alembic_reader/schema/geom_param.h"

namespace ZkUtils {

enum class CurveType : uint8_t { Cubic = 0, Linear = 1, VariableOrder = 2 };
enum class CurveWrap : uint8_t { NonPeriodic = 0, Periodic = 1 };
enum class CurveBasis : uint8_t { None = 0, Bezier = 1, BSpline = 2, CatmullRom = 3, Hermite = 4, Power = 5 };

// One checked topology sample of curves.
struct CurvesTopologySample {
    SampleView vertexCounts;  // int32 points per curve
    int numCurves = 0;
    int numPoints = 0;        // elements of P at the same index = sum of the counts
    CurveType type = CurveType::Cubic;
    CurveWrap wrap = CurveWrap::NonPeriodic;
    CurveBasis basis = CurveBasis::None;

    int vertexCount(int c) const { return vertexCounts.value<int32_t>(uint64_t(c)); }
};

class CurvesSchema : public GeomSchema {
public:
    static bool matches(const ArchiveMetadata& objectMetadata);
    [[nodiscard]] static ErrorChain open(const ArchiveObject& object, CurvesSchema& out);

    const ArrayProperty& positions() const { return positions_; }
    const ArrayProperty& vertexCounts() const { return vertexCounts_; }
    const ScalarProperty& basisAndType() const { return basisAndType_; }
    // Optional parameters and properties; invalid when absent.
    const GeomParam& widths() const { return widths_; }
    const GeomParam& uvs() const { return uvs_; }
    const GeomParam& normals() const { return normals_; }
    const ArrayProperty& positionWeights() const { return positionWeights_; }
    const ArrayProperty& orders() const { return orders_; }
    const ArrayProperty& knots() const { return knots_; }
    // Constant when P (and w), nVertices and curveBasisAndType are constant,
    // homogeneous when only the last two are.
    bool isTopologyConstant() const { return vertexCounts_.isConstant() && basisAndType_.isConstant(); }
    // Constant when P is constant too, homogeneous when only the counts and
    // the basis are, else heterogeneous.
    TopologyVariance topologyVariance() const
    {
        if (!isTopologyConstant()) return TopologyVariance::Heterogeneous;
        return positions_.isConstant() ? TopologyVariance::Constant : TopologyVariance::Homogeneous;
    }

    [[nodiscard]] ErrorChain readTopology(uint64_t index, CurvesTopologySample& out) const;

private:
    ArrayProperty positions_, vertexCounts_, positionWeights_, orders_, knots_;
    ScalarProperty basisAndType_;
    GeomParam widths_, uvs_, normals_;
};

class PointsSchema : public GeomSchema {
public:
    static bool matches(const ArchiveMetadata& objectMetadata);
    [[nodiscard]] static ErrorChain open(const ArchiveObject& object, PointsSchema& out);

    const ArrayProperty& positions() const { return positions_; }
    const ArrayProperty& ids() const { return ids_; }
    // ".widths"; invalid when absent.
    const GeomParam& widths() const { return widths_; }

private:
    ArrayProperty positions_, ids_;
    GeomParam widths_;
};

} // namespace ZkUtils
