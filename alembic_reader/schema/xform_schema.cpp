// Transform view: op decoding, channel values per sample, the local matrix.
#include "alembic_reader/schema/xform_schema.h"

#include <cinttypes>
#include <cmath>
#include <cstring>

namespace ZkUtils {

namespace {

const char* const kXform = "AbcGeom_Xform_v3";

// Highest hint of each op type; larger hints read as 0.
const uint8_t kMaxHint[7] = {0, 4, 1, 1, 1, 1, 1};

// Axis-angle rotation for row vectors; a zero axis gives diag(c, c, c, 1).
Imath::M44d axisAngle(double x, double y, double z, double degrees)
{
    // A zero axis sets every component to zero, which leaves only the cosine on the diagonal.
    // Example: axis (0,0,2) at 90 degrees normalises to (0,0,1), with s = 1 and c = 0; row 0
    // becomes (0,1,0,0), so the row vector (1,0,0) maps to (0,1,0).
    const double len = std::sqrt(x * x + y * y + z * z);
    if (len > 0.0) {
        x /= len;
        y /= len;
        z /= len;
    } else {
        x = y = z = 0.0;
    }
    const double a = degrees * M_PI / 180.0, s = std::sin(a), c = std::cos(a), k = 1.0 - c;
    return Imath::M44d(x * x * k + c, x * y * k + z * s, x * z * k - y * s, 0.0,  //
                       x * y * k - z * s, y * y * k + c, y * z * k + x * s, 0.0,  //
                       x * z * k + y * s, y * z * k - x * s, z * z * k + c, 0.0,  //
                       0.0, 0.0, 0.0, 1.0);
}

} // namespace

int XformOp::numChannels() const
{
    // Channels per op type, indexed by its numeric value: 3, 3, 4 (axis and angle), 16, then one
    // angle each. open() only builds types 0 to 6, which keeps the index in range.
    static const int channels[7] = {3, 3, 4, 16, 1, 1, 1};
    return channels[unsigned(type)];
}

// v must hold the sum of numChannels() over ops; each op takes its channels in order.
Imath::M44d xformOpsMatrix(const std::vector<XformOp>& ops, const double* v)
{
    Imath::M44d r;  // identity
    for (const XformOp& op : ops) {
        Imath::M44d m;
        switch (op.type) {
        case XformOpType::Scale:
            m[0][0] = v[0];
            m[1][1] = v[1];
            m[2][2] = v[2];
            break;
        case XformOpType::Translate:
            m[3][0] = v[0];
            m[3][1] = v[1];
            m[3][2] = v[2];
            break;
        case XformOpType::Rotate: m = axisAngle(v[0], v[1], v[2], v[3]); break;
        case XformOpType::Matrix:
            // The 16 values fill the matrix row by row.
            for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = v[i];
            break;
        case XformOpType::RotateX: m = axisAngle(1, 0, 0, v[0]); break;
        case XformOpType::RotateY: m = axisAngle(0, 1, 0, v[0]); break;
        case XformOpType::RotateZ: m = axisAngle(0, 0, 1, v[0]); break;
        }
        // Each new op multiplies on the left, so with row vectors the last op applies to a point
        // first. Example: Translate(1,0,0) then Scale(2,2,2) gives r = S*T, and (1,0,0) becomes
        // (2,0,0) and then (3,0,0).
        r = m * r;
        v += op.numChannels();
    }
    return r;
}

// Looked up on each call rather than bound at open.
PropertyCompound XformSchema::arbGeomParams() const { return optionalCompound(properties_, ".arbGeomParams"); }

PropertyCompound XformSchema::userProperties() const { return optionalCompound(properties_, ".userProperties"); }

bool XformSchema::matches(const ArchiveMetadata& md) { return matchesSchema(md, kXform, ".xform"); }

ErrorChain XformSchema::open(const ArchiveObject& object, XformSchema& out)
{
    static const char* const src = "XformSchema::open";
    ErrorChain err;
    const char* path = object.valid() ? object.fullName().c_str() : "(no object)";
    auto mismatch = [&](const char* why) { return makeError(err, src, SCHEMA_ERR_NOT_MATCHING, "%s: %s", path, why); };
    if (!object.valid() || !matches(object.metadata())) return mismatch("not of schema AbcGeom_Xform_v3");
    // Built in a local view and moved into out only at the end, so every failure leaves out as it
    // was.
    XformSchema s;
    s.object_ = object;
    const PropertyInfo* h = object.properties().find(".xform");
    if (!h || !h->isCompound() || object.properties().compound(".xform", s.properties_))
        return mismatch("no schema compound .xform");
    const PropertyCompound& c = s.properties_;

    // ".inherits" is optional, but when present it must be a bool scalar of extent 1.
    if (const PropertyInfo* p = c.find(".inherits")) {
        if (!hasType(*p, PropertyType{PropertyKind::Scalar, PodType::Bool, 1})) return mismatch(".inherits is not a bool scalar");
        if ((err = c.scalar(".inherits", s.inherits_))) return err;
    }
    // Only sample 0 of ".ops" is read, so the op list is fixed for every sample. Each byte holds
    // the type in its high nibble and the hint in its low nibble. Example: 0x21 gives type 2 (4
    // channels) with hint 1, which is kept; 0x15 gives type 1 with hint 5, above 4, which reads as
    // 0.
    if (const PropertyInfo* p = c.find(".ops"); p && p->numSamples > 0) {
        ScalarProperty ops;
        SampleView v;
        if (p->kind != PropertyKind::Scalar || p->pod != PodType::Uint8) return mismatch(".ops is not a uint8 scalar");
        if ((err = c.scalar(".ops", ops)) || (err = ops.readSample(0, v))) return err;
        for (uint64_t i = 0; i < v.valueCount(); ++i) {
            const uint8_t code = v.value<uint8_t>(i);
            const unsigned type = code >> 4, hint = code & 0xF;
            // Types 7 to 15 fail the whole open rather than being skipped.
            if (type > 6) return mismatch("an op of .ops has an unknown type");
            XformOp op;
            op.type = XformOpType(type);
            op.hint = hint <= kMaxHint[type] ? uint8_t(hint) : 0;
            s.numChannels_ += op.numChannels();
            s.ops_.push_back(op);
        }
    }
    // A float64 scalar of any extent is accepted, or a float64 x 1 array whose length is checked
    // per sample in readSample.
    if (const PropertyInfo* p = c.find(".vals")) {
        if (p->pod != PodType::Float64 || p->kind == PropertyKind::Compound ||
            (p->kind == PropertyKind::Array && p->extent != 1))
            return mismatch(".vals is neither a float64 scalar nor a float64 x 1 array");
        if (p->kind == PropertyKind::Scalar) {
            // The extent of a scalar is fixed, so it can be checked against the ops once, at open.
            if (int(p->extent) < s.numChannels_) return mismatch(".vals holds fewer values than the ops need");
            err = c.scalar(".vals", s.scalarVals_);
        } else {
            err = c.array(".vals", s.arrayVals_);
        }
        if (err) return err;
    }
    // Every op has at least one channel, so the test fails exactly when ops exist but ".vals" is
    // absent or has no samples.
    if (s.numChannels_ > 0 && ((!s.scalarVals_.valid() && !s.arrayVals_.valid()) ||
                               (s.scalarVals_.valid() ? s.scalarVals_.numSamples() : s.arrayVals_.numSamples()) == 0))
        return mismatch("the ops have no values in .vals");
    out = std::move(s);
    return err;
}

const SampleTiming& XformSchema::timing() const
{
    static const SampleTiming defaultTiming;
    // The time sampling comes from ".inherits"; without it a shared default is used.
    return inherits_.valid() ? inherits_.timing() : defaultTiming;
}

bool XformSchema::isConstant() const
{
    // Missing values count as constant.
    const bool vals = scalarVals_.valid() ? scalarVals_.isConstant() : !arrayVals_.valid() || arrayVals_.isConstant();
    return vals && (!inherits_.valid() || inherits_.isConstant());
}

ErrorChain XformSchema::readSample(uint64_t index, XformSample& out) const
{
    ErrorChain err;
    XformSample s;
    if (inherits_.valid() && inherits_.numSamples() > 0) {
        SampleView v;
        if ((err = inherits_.readSample(index, v))) return err;
        // Any non-zero first byte reads as inheriting.
        s.inherits = v.value<uint8_t>(0) != 0;
    }
    if (numChannels_ > 0) {
        SampleView v;
        if ((err = scalarVals_.valid() ? scalarVals_.readSample(index, v) : arrayVals_.readSample(index, v))) return err;
        // Values beyond numChannels_ are ignored.
        if (v.valueCount() < uint64_t(numChannels_))
            return sampleError("XformSchema::readSample", object_, index, ".vals holds %" PRIu64 " values, the ops need %d",
                               v.valueCount(), numChannels_);
        std::vector<double> values(static_cast<size_t>(numChannels_));
        // The values are copied into a vector of doubles rather than read in place, taking exactly
        // numChannels_ of them.
        std::memcpy(values.data(), v.bytes(), values.size() * sizeof(double));
        s.matrix = xformOpsMatrix(ops_, values.data());
    }
    out = s;
    return err;
}

} // namespace ZkUtils
