// View-dependent hair strand simplification and redrawing; see
// hair_processing.h. Spans are redrawn as cubic Bezier curves whose inner
// control points lie a third of the span along the end tangents
// (Catmull-Rom style tangents from the neighbouring points).
#include "render_geometry/hair/hair_processing.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ZkUtils {

namespace {

// The per-point arrays of a set or of one strand; null where absent.
struct PointArrays {
    // Each pointer addresses point 0 of its array; a null pointer means the attribute is absent
    // and is never read.
    const Vector* points = nullptr;
    const Vector* tangents = nullptr;
    const float* widths = nullptr;
    const Vector* mapValues = nullptr;
    const Color* colors2 = nullptr;
    const Color* colors1 = nullptr;

    // The arrays from point `first` on; absent ones stay absent.
    PointArrays from(int64_t first) const {
        // Shifts every present array by the same point offset, so index k of the result reads
        // point first + k of the set.
        PointArrays a;
        a.points = points ? points + first : nullptr;
        a.tangents = tangents ? tangents + first : nullptr;
        a.widths = widths ? widths + first : nullptr;
        a.mapValues = mapValues ? mapValues + first : nullptr;
        a.colors2 = colors2 ? colors2 + first : nullptr;
        a.colors1 = colors1 ? colors1 + first : nullptr;
        return a;
    }
};

// One description as the processing reads it. Every array is the
// description's data record's, except the points (the description's own when
// it has any); an array shorter than the points counts as absent.
struct SetView : PointArrays {
    // The smaller of the record's count and offset array lengths, so both arrays can be indexed by
    // every strand number below it.
    int strandCount = 0;
    // Zero when no point array exists, which makes arrayIf reject every attribute array.
    int pointCount = 0;
    const int* counts = nullptr;
    const int* offsets = nullptr;
};

// One strand of a set: its points within the set's arrays.
struct StrandView : PointArrays {
    // Points readable from the strand's start; 0 marks a strand that is missing or out of range.
    int n = 0;
};

// One point with all its attributes; attributes the set lacks stay zero here and are never written
// out, since Output keeps only the arrays its flags allow.
struct StrandPoint {
    Vector position{0, 0, 0};
    Vector tangent{0, 0, 0};
    float width = 0.0f;
    Vector map{0, 0, 0};
    Color color2{0, 0, 0};
    Color color1{0, 0, 0};
};

// The points emitted for one set; arrays exist as the set view has them.
struct Output {
    // Fixed once per set from the set view, so every appended point adds to exactly the same
    // arrays and each present array stays as long as positions.
    bool hasTangents = false, hasWidths = false, hasMap = false, hasColors2 = false, hasColors1 = false;
    std::vector<Vector> positions, tangents, maps;
    std::vector<float> widths;
    std::vector<Color> colors2, colors1;
};

template <class T>
const T* arrayIf(const RefArray<T>& a, int needed) {
    // An array is usable only when it covers every point; with needed 0 (no points) every
    // attribute counts as absent.
    return a.data && a.count >= needed && needed > 0 ? a.data : nullptr;
}

SetView makeSetView(const HairRenderDesc* desc, bool withData) {
    SetView s;
    const HairRenderData* d = desc->data;
    // The description's own points are used whenever it has any; otherwise the data record's
    // points are read.
    const RefArray<Vector>& pts = desc->points.count > 0 ? desc->points : d->points;
    s.points = pts.data;
    s.pointCount = pts.data ? pts.count : 0;
    s.strandCount = std::min(d->strandCounts.count, d->strandOffsets.count);
    s.counts = d->strandCounts.data;
    s.offsets = d->strandOffsets.data;
    // Tangents come from the description even when withData is false; widths, map values and
    // colours come from the data record only when asked for.
    s.tangents = arrayIf(desc->tangents, s.pointCount);
    if (withData) {
        s.widths = arrayIf(d->widths, s.pointCount);
        s.mapValues = arrayIf(d->mapValues, s.pointCount);
        s.colors2 = arrayIf(d->extraColors2, s.pointCount);
        s.colors1 = arrayIf(d->extraColors1, s.pointCount);
    }
    return s;
}

Output makeOutput(const SetView& s) {
    Output o;
    // Twice the input point count is only a capacity hint; the vectors still grow if curve points
    // exceed it.
    const size_t reserve = size_t(s.pointCount) * 2;
    o.positions.reserve(reserve);
    if ((o.hasTangents = s.tangents != nullptr)) o.tangents.reserve(reserve);
    if ((o.hasWidths = s.widths != nullptr)) o.widths.reserve(reserve);
    if ((o.hasMap = s.mapValues != nullptr)) o.maps.reserve(reserve);
    if ((o.hasColors2 = s.colors2 != nullptr)) o.colors2.reserve(reserve);
    if ((o.hasColors1 = s.colors1 != nullptr)) o.colors1.reserve(reserve);
    return o;
}

// Strand i of the set, cut to the points the set holds.
StrandView strandOf(const SetView& s, int i) {
    StrandView v;
    if (i >= s.strandCount || !s.points) return v;
    const int64_t offset = s.offsets[i];
    const int64_t count = s.counts[i];
    // A strand starting outside the held points, or with no points, yields an empty view.
    if (offset < 0 || offset >= s.pointCount || count <= 0) return v;
    // Cuts the strand to the points held: offset 8 and count 5 in a set of 10 points give n = 2.
    v.n = int(std::min<int64_t>(count, s.pointCount - offset));
    static_cast<PointArrays&>(v) = s.from(offset);
    return v;
}

// k must lie below v.n; attributes the strand lacks keep the zero defaults.
StrandPoint pointOf(const StrandView& v, int k) {
    StrandPoint p;
    p.position = v.points[k];
    if (v.tangents) p.tangent = v.tangents[k];
    if (v.widths) p.width = v.widths[k];
    if (v.mapValues) p.map = v.mapValues[k];
    if (v.colors2) p.color2 = v.colors2[k];
    if (v.colors1) p.color1 = v.colors1[k];
    return p;
}

Color blend(const Color& a, const Color& b, float s, float t) {
    return Color(a.r * s + b.r * t, a.g * s + b.g * t, a.b * s + b.b * t);
}

// Appends one point to the set's output; counts it for the strand.
void appendStrandPoint(Output& out, int& strandCount, const StrandPoint& p) {
    out.positions.push_back(p.position);
    if (out.hasTangents) out.tangents.push_back(p.tangent);
    if (out.hasWidths) out.widths.push_back(p.width);
    if (out.hasMap) out.maps.push_back(p.map);
    if (out.hasColors2) out.colors2.push_back(p.color2);
    if (out.hasColors1) out.colors1.push_back(p.color1);
    ++strandCount;
}

// Point a and, with steps >= 2, steps - 1 curve points towards b.
void emitStrandSpan(Output& out, int& strandCount, const StrandView& v, int ia, int ib, int steps,
                    const Vector* curveTangents) {
    // Only A is emitted; B is left to the next span or to the final point, so a point shared by
    // two spans appears once.
    const StrandPoint A = pointOf(v, ia);
    appendStrandPoint(out, strandCount, A);
    // With 0 or 1 steps the span collapses to its first point, merging all its segments into one.
    if (steps < 2) return;
    const StrandPoint B = pointOf(v, ib);
    // The tangents are per index step, so scaling by the span's index length gives the curve's
    // derivative, and a third of it places the inner control points; for a span of 2 steps c1 = A
    // + tangent * 0.667.
    const float span = float(ib - ia);
    const Vector c0 = A.position;
    const Vector c1 = A.position + curveTangents[ia] * (span * 0.333333f);
    const Vector c2 = B.position - curveTangents[ib] * (span * 0.333333f);
    const Vector c3 = B.position;
    const float inv = 1.0f / float(steps);
    // steps = 4 gives t = 0.25, 0.5 and 0.75; only positions follow the curve, every other
    // attribute is blended linearly.
    for (int k = 1; k < steps; ++k) {
        const float t = float(k) * inv;
        const float s = 1.0f - t;
        StrandPoint p;
        p.position = c0 * (s * s * s) + c1 * (3.0f * s * s * t) + c2 * (3.0f * s * t * t) + c3 * (t * t * t);
        p.tangent = A.tangent * s + B.tangent * t;
        p.width = A.width * s + B.width * t;
        p.map = A.map * s + B.map * t;
        p.color2 = blend(A.color2, B.color2, s, t);
        p.color1 = blend(A.color1, B.color1, s, t);
        appendStrandPoint(out, strandCount, p);
    }
}

// The mirror image of (c - a) * 0.4 about the chord a-b; unmirrored when the
// chord has no usable length.
Vector mirroredEndTangent(const Vector& a, const Vector& b, const Vector& c) {
    const Vector chord = b - a;
    const Vector d = (c - a) * 0.4f;
    const float len = length(chord);
    // A zero chord gives an infinite inverse, caught next, so the unreflected d is returned.
    const float inv = 1.0f / len;
    if (!(len > 0.0f) || !std::isfinite(inv)) return d;
    // Reflects d about the unit chord e as 2(e.d)e - d; a = 0, b = (1,0,0), c = (1,1,0) give d =
    // (0.4,0.4,0) and the result (0.4,-0.4,0).
    const Vector e = chord * inv;
    return e * (2.0f * dot(e, d)) - d;
}

Vector toCamera(const Vector& p, const HairProcessParams& params) {
    if (!params.hasTransform) return p;
    const TransformKey& k = params.objectToCamera;
    // Applies the key's matrix, then its offset narrowed from double to float.
    return k.m * p + Vector(float(k.offs[0]), float(k.offs[1]), float(k.offs[2]));
}

// On-screen cost of the segment a-b; 1 for a camera on a point or a cost that
// is not a number.
float segmentCost(const Vector& a, const Vector& b, const HairProcessParams& params) {
    const Vector A = toCamera(a, params);
    const Vector B = toCamera(b, params);
    const Vector& cam = params.view.cameraPosition;
    // Length over the nearer end's distance approximates the angle the segment subtends; a camera
    // within 1e-12 of an end makes the cost 1.
    const float m = std::min(length(A - cam), length(B - cam));
    if (m < 1e-12f) return 1.0f;
    float cost = length(B - A) / m;
    if (HairSimplifyWeight* weight = params.view.simplifyWeight) {
        const float w = std::min(weight->weightAt(A), weight->weightAt(B));
        // The weight becomes a divisor 1 + 7w clamped to [1, 4]: w = 0.2 divides by 2.4, w of 3/7
        // or more by 4, and a weight that is not a number by 1.
        float k = 7.0f * w + 1.0f;
        if (!(k >= 1.0f)) k = 1.0f;
        if (k > 4.0f) k = 4.0f;
        cost /= k;
    }
    cost *= params.view.angleToCost * params.view.costFactor;
    // cost == cost fails only for NaN.
    return cost == cost ? cost : 1.0f;
}

int spanSteps(float acc) {
    // Negative or NaN sums give 0 steps; others are truncated, so 2.7 gives 2, and anything from
    // kMaxSpanSteps up gives kMaxSpanSteps.
    if (!(acc >= 0.0f)) return 0;
    if (acc >= float(kMaxSpanSteps)) return kMaxSpanSteps;
    return int(acc);
}

// Simplifies strand views v[0 .. sets-1] in step: spans end where the mean
// cost over the sets passes 1 (fixed mode: fixedSpan segments). A set whose
// strand is shorter than the first set's is read at its last point beyond
// its end. counts[s] receives the points emitted for set s.
void simplifyStrandSets(const HairProcessParams& params, const StrandView* v, Output* const* out, int* counts,
                        int sets, int fixedSpan) {
    // Counts are reset first so that an early return reports zero points for every set.
    for (int s = 0; s < sets; ++s) counts[s] = 0;
    const int n = v[0].n;
    if (n == 0) return;
    // One empty strand among the sets stops all of them, keeping their point counts equal.
    for (int s = 1; s < sets; ++s)
        if (v[s].n == 0) return;
    // Clamps an index to set s's last point, so a shorter set repeats its final point.
    auto at = [&](int s, int k) { return std::min(k, v[s].n - 1); };
    // A single point is copied unchanged and needs no tangents.
    if (n == 1) {
        for (int s = 0; s < sets; ++s) appendStrandPoint(*out[s], counts[s], pointOf(v[s], 0));
        return;
    }
    std::vector<std::vector<Vector>> tangents(static_cast<size_t>(sets));
    for (int s = 0; s < sets; ++s) {
        tangents[s].assign(size_t(v[s].n), Vector(0, 0, 0));
        // Tangents are computed on each set's own points and length, not on clamped indices.
        computeCurveTangents(params.view.tangentEndMode, v[s].points, v[s].n, tangents[s].data());
    }
    const bool fixed = params.view.fixedMode != 0;
    const float perSet = 1.0f / float(sets);
    int i = 0;
    while (i < n - 1) {
        float acc;
        int j;
        if (fixed) {
            // Fixed mode takes the view's fixed step count and spans of fixedSpan segments,
            // shortened at the strand's end.
            acc = params.view.fixedSteps;
            j = std::min(i + fixedSpan, n - 1);
        } else {
            acc = 0.0f;
            // Grows the span one segment at a time, adding the mean segment cost over the sets,
            // until the sum exceeds 1 or the last point is reached; costs 0.4, 0.5 and 0.3 stop at
            // the third segment with 1.2, giving 1 step, so those three segments become one.
            for (j = i + 1;; ++j) {
                float sum = 0.0f;
                for (int s = 0; s < sets; ++s)
                    sum += segmentCost(v[s].points[at(s, j - 1)], v[s].points[at(s, j)], params);
                acc += sets == 1 ? sum : sum * perSet;
                if (acc > 1.0f || j == n - 1) break;
            }
        }
        // Every set uses the same span ends and step count, so each set emits the same number of
        // points for this strand.
        const int steps = spanSteps(acc);
        for (int s = 0; s < sets; ++s)
            emitStrandSpan(*out[s], counts[s], v[s], at(s, i), at(s, j), steps, tangents[s].data());
        i = j;
    }
    // The strand's last point closes the last span, since emitStrandSpan never emits a span's end.
    for (int s = 0; s < sets; ++s) appendStrandPoint(*out[s], counts[s], pointOf(v[s], v[s].n - 1));
}

template <class T>
void ownedCopy(RefArray<T>& dst, const std::vector<T>& src) {
    // The destination is always freed; an empty source leaves it empty.
    dst.freeMem();
    if (src.empty()) return;
    dst.allocate(int(src.size()));
    std::copy(src.begin(), src.end(), dst.data);
}

// Writes one set's output back into its description and data record.
void writeBackStrands(bool fixed, const Output& out, HairRenderDesc* desc, HairRenderData* data) {
    // Taken before desc->data is replaced at the end, to copy the old record's channels.
    HairRenderData* before = desc->data;
    desc->points.freeMem();
    desc->tangents.freeMem();
    // Non-fixed mode stores positions and tangents in the description and the record takes the
    // description's point array; fixed mode leaves the description without points or tangents and
    // stores positions in the record only, so a later makeSetView reads them there.
    if (!fixed) {
        ownedCopy(desc->points, out.positions);
        if (out.hasTangents) ownedCopy(desc->tangents, out.tangents);
    }
    if (!data) return;
    if (fixed)
        ownedCopy(data->points, out.positions);
    else
        data->points = desc->points;
    // Absent attributes produce empty vectors, so ownedCopy clears the record's array.
    ownedCopy(data->widths, out.widths);
    ownedCopy(data->mapValues, out.maps);
    ownedCopy(data->extraColors2, out.colors2);
    ownedCopy(data->extraColors1, out.colors1);
    // Runs after the caller stored every strand's new count, so the offsets follow the new layout.
    data->computeStrandOffsets();
    // A record other than the previous one receives the previous record's channels.
    if (before && before != data) {
        data->channels.setCount(before->channels.count);
        for (int k = 0; k < before->channels.count; ++k) data->channels.data[k] = before->channels.data[k];
    }
    desc->data = data;
}

// A data record other than the description's own takes the description's
// time, settings and shared arrays, and a new count array of its strand
// count (filled by the processing).
void copyHairData(const HairRenderDesc* desc, HairRenderData* data) {
    const HairRenderData* src = desc->data;
    // When data is the description's own record nothing is copied and its counts are overwritten
    // in place; this works because strand i is read before its count is stored, later strands read
    // their own entries, and offsets stay unchanged until writeBackStrands.
    if (!src || src == data) return;
    data->time = src->time;
    for (int k = 0; k < 3; ++k) data->params[k] = src->params[k];
    data->extraData1 = src->extraData1;
    data->extraData2 = src->extraData2;
    const int n = src->strandCounts.count;
    // Counts start at zero for every source strand; strands never processed keep 0.
    data->strandCounts.allocate(n);
    std::fill(data->strandCounts.data, data->strandCounts.data + n, 0);
}

void storeCount(HairRenderData* data, int strand, int count) {
    // Strands beyond the record's count array are ignored.
    if (data && strand < data->strandCounts.count) data->strandCounts.data[strand] = count;
}

} // namespace

void computeCurveTangents(int endMode, const Vector* p, int n, Vector* out) {
    if (n < 2) return;
    // Two points: both ends get half the chord.
    if (n == 2) {
        out[0] = out[1] = (p[1] - p[0]) * 0.5f;
        return;
    }
    // Inner points take half the central difference, the Catmull-Rom tangent per index step.
    for (int k = 1; k < n - 1; ++k) out[k] = (p[k + 1] - p[k - 1]) * 0.5f;
    if (endMode != 0) {
        // A nonzero endMode gives one-sided full differences at both ends.
        out[0] = p[1] - p[0];
        out[n - 1] = p[n - 1] - p[n - 2];
    } else {
        out[0] = mirroredEndTangent(p[0], p[1], p[2]);
        // Mirrored from the last point backwards, so it is negated to point along the strand.
        out[n - 1] = -mirroredEndTangent(p[n - 1], p[n - 2], p[n - 3]);
    }
}

void processHairStrands(HairRenderDesc* desc, HairRenderData* data, HairRenderDesc* endDesc,
                        HairRenderData* endData, const HairProcessParams* params) {
    if (!desc || !desc->data || !params) return;
    // A null data processes in place into the description's own record.
    if (!data) data = desc->data;
    const bool withEnd = endDesc && endDesc->data;
    // The end description likewise defaults to its own record.
    if (withEnd && !endData) endData = endDesc->data;

    const SetView s0 = makeSetView(desc, true);
    Output o0 = makeOutput(s0);
    // Called after the view is built, so a separate record is prepared without changing the arrays
    // the view reads.
    copyHairData(desc, data);
    SetView s1;
    Output o1;
    if (withEnd) {
        s1 = makeSetView(endDesc, true);
        o1 = makeOutput(s1);
        copyHairData(endDesc, endData);
    }
    Output* outs[2] = {&o0, &o1};
    for (int i = 0; i < s0.strandCount; ++i) {
        // Without an end set v[1] stays empty but is never read, as only one set is passed; an end
        // set with fewer strands gives an empty view, which makes the strand emit nothing in
        // either set.
        const StrandView v[2] = {strandOf(s0, i), withEnd ? strandOf(s1, i) : StrandView()};
        int counts[2] = {0, 0};
        // Fixed mode here takes spans of two segments.
        simplifyStrandSets(*params, v, outs, counts, withEnd ? 2 : 1, 2);
        storeCount(data, i, counts[0]);
        if (withEnd) storeCount(endData, i, counts[1]);
    }
    const bool fixed = params->view.fixedMode != 0;
    // Write-back follows the strand loop, since all counts must be stored before offsets are
    // recomputed.
    writeBackStrands(fixed, o0, desc, data);
    if (withEnd) writeBackStrands(fixed, o1, endDesc, endData);
}

void processHairStrandSets(HairRenderDesc** descs, HairRenderData** datas, int setCount,
                           const HairProcessParams* params) {
    if (!descs || setCount <= 0 || !params) return;
    for (int s = 0; s < setCount; ++s)
        if (!descs[s] || !descs[s]->data) return;
    std::vector<SetView> views(static_cast<size_t>(setCount));
    std::vector<Output> outputs(static_cast<size_t>(setCount));
    std::vector<Output*> outs(static_cast<size_t>(setCount));
    for (int s = 0; s < setCount; ++s) {
        // Attribute arrays are read only when records are given to receive them.
        views[s] = makeSetView(descs[s], datas != nullptr);
        outputs[s] = makeOutput(views[s]);
        // These pointers into outputs stay valid because the vector is not resized after this
        // loop.
        outs[s] = &outputs[s];
        if (datas) copyHairData(descs[s], datas[s]);
    }
    std::vector<StrandView> v(static_cast<size_t>(setCount));
    std::vector<int> counts(static_cast<size_t>(setCount));
    for (int i = 0; i < views[0].strandCount; ++i) {
        for (int s = 0; s < setCount; ++s) v[s] = strandOf(views[s], i);
        // Fixed mode here takes one-segment spans.
        simplifyStrandSets(*params, v.data(), outs.data(), counts.data(), setCount, 1);
        if (datas)
            for (int s = 0; s < setCount; ++s) storeCount(datas[s], i, counts[s]);
    }
    const bool fixed = params->view.fixedMode != 0;
    for (int s = 0; s < setCount; ++s) writeBackStrands(fixed, outputs[s], descs[s], datas ? datas[s] : nullptr);
}

void applyMinPixelWidth(int count, const Vector* points, Vector* widthVectors, float minPixels,
                        const Vector& cameraPosition, float fieldOfView, int imageWidth) {
    if (minPixels < 1e-6f || imageWidth <= 0) return;
    // k is the tangent of half the field of view divided by the image width; distance * k *
    // minPixels is the shortest allowed length.
    const float k = std::tan((fieldOfView * 0.5f) / float(imageWidth));
    for (int i = 0; i < count; ++i) {
        const float L2 = dot(widthVectors[i], widthVectors[i]);
        const Vector toPoint = points[i] - cameraPosition;
        const float D2 = dot(toPoint, toPoint) * k * k * minPixels * minPixels;
        // Scales the vector to exactly that length: distance 10, k 0.001 and minPixels 2 give
        // 0.02, so a vector of length 0.01 is doubled; zero and longer vectors stay unchanged.
        if (L2 > 0.0f && L2 < D2) widthVectors[i] *= std::sqrt(D2 / L2);
    }
}

void resampleStrands(const ResampleContext& c) {
    if (!c.destPoints || !c.newCounts) return;
    const int total = std::max(0, c.totalNewPoints);
    c.destPoints->allocate(total);
    // The zero fill covers points left unwritten by strands without old points or beyond the
    // total.
    std::fill(c.destPoints->data, c.destPoints->data + total, Vector(0, 0, 0));
    float* widths = nullptr;
    if (c.destWidths) {
        c.destWidths->allocate(total);
        widths = c.destWidths->data;
        std::fill(widths, widths + total, 0.0f);
    }
    Vector* dst = c.destPoints->data;
    // src walks the old strands and out the new ones; both are laid out back to back.
    int64_t src = 0, out = 0;
    for (int i = 0; i < c.newCounts->count; ++i) {
        const int m = c.newCounts->data[i];
        const int old = c.oldCounts ? c.oldCounts[i] : 0;
        // Writes stop at totalNewPoints even when the counts sum to more.
        for (int j = 0; j < m && out + j < total; ++j) {
            if (old <= 0) continue;
            // Maps new point j to old position j/(m-1) * (old-1): m = 3 and old = 5 give 0, 2 and
            // 4, the old first, middle and last points.
            const float f = m > 1 ? float(j) * (1.0f / float(m - 1)) * float(old - 1) : 0.0f;
            const float g = std::floor(f);
            const float frac = f - g;
            const int64_t k = std::min<int64_t>(int64_t(g), old - 1);
            Vector p;
            float w;
            // Between two old points position and width are interpolated; at the last old point
            // they are copied.
            if (k < old - 1) {
                p = c.sourcePoints[src + k] * (1.0f - frac) + c.sourcePoints[src + k + 1] * frac;
                w = c.sourceWidths ? c.sourceWidths[src + k] * (1.0f - frac) + c.sourceWidths[src + k + 1] * frac
                                   : 0.0f;
            } else {
                p = c.sourcePoints[src + old - 1];
                w = c.sourceWidths ? c.sourceWidths[src + old - 1] : 0.0f;
            }
            // The transform applies after interpolation and to positions only, not widths.
            if (c.transform)
                p = c.transform->m * p + Vector(float(c.transform->offs[0]), float(c.transform->offs[1]),
                                                float(c.transform->offs[2]));
            dst[out + j] = p;
            if (widths) widths[out + j] = w;
        }
        // Negative counts advance by zero.
        src += std::max(0, old);
        out += std::max(0, m);
    }
}

int strandCountsDiffer(const HairRenderData* a, const HairRenderData* b) {
    // Only a's strands are checked; extra strands in b do not count.
    for (int i = 0; i < a->strandCounts.count; ++i)
        if (i >= b->strandCounts.count || a->strandCounts.data[i] != b->strandCounts.data[i]) return 1;
    return 0;
}

} // namespace ZkUtils
