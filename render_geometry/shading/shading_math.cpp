// Microfacet distributions, samplers, lobes, refraction and frame arithmetic.
// Built on: Burley, "Physically-Based Shading at Disney" (2012), GTR; Walter
// et al., "Microfacet Models for Refraction" (2007); Heitz, "Understanding the
// Masking-Shadowing Function" (2014); Cook and Torrance (1982).
//
// The GTR forms divide by quantities that vanish at alpha = 1 (ln(alpha^2),
// 1 - alpha^2); they are evaluated in double precision through log1p/expm1 so
// that alpha near 1 approaches the limit smoothly and alpha = 1 answers the
// limit itself instead of 0/0.
#include "render_geometry/shading/shading_math.h"

#include "render_geometry/shading/dual.h"
#include "render_geometry/core/normalize.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

namespace {

// Arithmetic for scattering models: microfacet distributions and the samplers that invert them,
// Smith masking for GTR lobes, evaluation and sampling of GTR lobes, a Cook-Torrance Beckmann
// value, an exponential lobe, a glossy reflection whose density comes from the Jacobian of its
// sampling map, refraction carrying ray differentials, and matrix helpers that build, compare,
// shift and decompose frames. Samplers work in a local frame with z along the normal and reach the
// world through a Matrix whose third column is the normal. Densities are scaled by 2 pi, so a
// direction uniform in cosine has density 1, which the mixed lobe relies on. Where a lobe
// collapses to a mirror, 1e18 is returned as the density.
constexpr double kPi = 3.14159265358979323846;
constexpr float kTwoPi = 6.2831853f;

// s = 1 + (alpha^2 - 1)cos^2, computed as cos^2 (1/cos^2 - 1 + alpha^2).
float gtrS(float cos2, float a2) { return cos2 * (1.0f / cos2 - 1.0f + a2); }

// (a2 - 1)(gamma - 1) / (1 - a2^(1 - gamma)), the GTR normalisation without
// its pi, with its limit 1 at a2 = 1. gamma = 1 gives (a2 - 1)/ln(a2).
double gtrNorm(double a2, double gamma) {
    // a2 = 0.25 with gamma = 2: x = -0.75, p = -1, den = -expm1(-ln 0.25) = -3, result 0.25, which
    // is a2 as the GGX form expects.
    const double x = a2 - 1.0;
    const double p = 1.0 - gamma;
    if (std::fabs(p) < 1e-12) {
        if (x == 0.0) return 1.0;
        return x / std::log1p(x);
    }
    if (x == 0.0) return 1.0;
    // 1 - a2^p = -expm1(p * ln a2)
    const double den = -std::expm1(p * std::log1p(x));
    return x * (gamma - 1.0) / den;
}

// Half-vector cosine squared from u1 for any gamma; the limit 1 - u1 at
// alpha = 1, a mirror (1) at alpha = 0 where the closed form has no value.
float gtrCos2(float u1, float alpha, float gamma) {
    // Inverts the GTR distribution of cos^2 of the half-vector angle. gamma = 2, a2 = 0.25, u =
    // 0.5: y = 3 * 0.5 = 1.5, c = expm1(-ln 2.5) / -0.75 = 0.8, the value sampleGgx gives for the
    // same inputs.
    const double a2 = double(alpha) * alpha;
    const double u = std::clamp(double(u1), 0.0, 1.0);
    if (!(a2 > 0.0)) return 1.0f;
    const double x = a2 - 1.0;
    if (x == 0.0) return float(1.0 - u);
    const double p = 1.0 - gamma;
    double c;
    if (std::fabs(p) < 1e-6) {
        // (1 - a2^(1 - u)) / (1 - a2)
        c = std::expm1((1.0 - u) * std::log1p(x)) / x;
    } else {
        // (1 - (a2^p (1 - u) + u)^(1/p)) / (1 - a2)
        const double y = std::expm1(p * std::log1p(x)) * (1.0 - u);
        c = std::expm1(std::log1p(y) / p) / x;
    }
    // A NaN from an out-of-range logarithm falls back to the mirror direction.
    if (!(c == c)) return 1.0f;
    return float(std::clamp(c, 0.0, 1.0));
}

// c is cos^2 theta, so z = sqrt(c) and the transverse length is sqrt(1 - c), giving a unit vector
// in the local frame.
Vector halfVectorFromCos2(float c, float u2) {
    const float phi = kTwoPi * u2;
    const float st = std::sqrt(std::max(1.0f - c, 0.0f));
    return {std::cos(phi) * st, std::sin(phi) * st, std::sqrt(c)};
}

// Spline of the Smith term over gamma in [0, 4], knots at the integers.
float smithSpline(float g0, float g1, float g2, float g3, float g4, float gamma) {
    // A natural cubic spline through five values at gamma = 0..4 with unit spacing, rebuilt on
    // every call.
    const SplineKnot knots[5] = {{0, g0}, {1, g1}, {2, g2}, {3, g3}, {4, g4}};
    const float h[4] = {1, 1, 1, 1};
    float M[5];
    float coef[16];
    splineSecondDerivatives(knots, M, h, 5);
    splineCoefficients(knots, coef, M, h, 5);
    const float x = std::clamp(gamma, 0.0f, 4.0f);
    // Bisection for the last interval whose left knot is below x.
    int lo = 0, hi = 4;
    // Ends with lo as the interval holding x: gamma = 2.5 stops at lo = 2 with t = 0.5, and x = 0
    // stays in interval 0.
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (knots[mid].x < x) lo = mid; else hi = mid;
    }
    const float t = x - knots[lo].x;
    const float* c = coef + 4 * lo;
    return ((c[0] * t + c[1]) * t + c[2]) * t + c[3];
}

// Reflects d in the plane perpendicular to unit h, turning an incoming direction into the outgoing
// one.
Vector mirror(const Vector& d, const Vector& h) { return d - h * (2.0f * dot(d, h)); }

} // namespace

// --- distributions -------------------------------------------------------------------

float gtr1D(float cosThetaH, float alpha) {
    // Half vectors at or below the horizon, with a small margin, get no density.
    if (cosThetaH <= 0.001f) return 0.0f;
    const float a2 = alpha * alpha;
    const float s = gtrS(cosThetaH * cosThetaH, a2);
    if (!(a2 > 0.0f)) return 0.0f; // a mirror: no finite density
    const double den = kPi * s;
    const double num = gtrNorm(a2, 1.0);
    // A denominator too small against the numerator answers 0 instead of an unbounded value.
    if (!(std::fabs(den) > std::fabs(num) * 1e-6)) return 0.0f;
    return float(num / den);
}

float ggxD(float cosThetaH, float alpha) {
    if (cosThetaH <= 0.001f) return 0.0f;
    const float a2 = alpha * alpha;
    const float s = gtrS(cosThetaH * cosThetaH, a2);
    const float den = float(kPi) * s * s;
    // The value is a2 / (pi s^2); alpha = 0 makes a2 zero, and the result is then 0.
    return den > a2 * 1e-6f ? a2 / den : 0.0f;
}

float gtrD(float cosThetaH, float alpha, float gamma) {
    if (cosThetaH <= 0.001f) return 0.0f;
    const float a2 = alpha * alpha;
    const float s = gtrS(cosThetaH * cosThetaH, a2);
    if (!(a2 > 0.0f) && gamma > 1.0f) return 0.0f; // a mirror
    const double den = std::pow(double(s), double(gamma)) * kPi;
    const double num = gtrNorm(a2, gamma);
    if (!(std::fabs(den) > std::fabs(num) * 1e-6)) return 0.0f;
    const double D = num / den;
    // A non-finite result from pow at extreme gamma is reported as 0.
    return std::isfinite(D) ? float(D) : 0.0f;
}

// Gamma within 0.001 of 1 or 2 uses the dedicated GTR1 and GGX forms instead of the general pow
// form.
float gtrDByGamma(float cosThetaH, float alpha, float gamma) {
    if (std::fabs(gamma - 1.0f) < 0.001f) return gtr1D(cosThetaH, alpha);
    if (std::fabs(gamma - 2.0f) < 0.001f) return ggxD(cosThetaH, alpha);
    return gtrD(cosThetaH, alpha, gamma);
}

// --- half-vector sampling ------------------------------------------------------------

Vector& sampleGtr1(Vector& out, float u1, float u2, float alpha) {
    out = halfVectorFromCos2(gtrCos2(u1, alpha, 1.0f), u2);
    return out;
}

Vector& sampleGgx(Vector& out, float u1, float u2, float alpha) {
    const float a2 = alpha * alpha;
    // Closed-form inverse for gamma = 2: u1 = 0 gives c = 1, a half vector along the normal, and
    // u1 = 1 gives c = 0 at the horizon.
    float c = (1.0f - u1) / ((a2 - 1.0f) * u1 + 1.0f);
    if (!(c == c)) c = 1.0f; // alpha = 0 with u1 = 1
    out = halfVectorFromCos2(std::clamp(c, 0.0f, 1.0f), u2);
    return out;
}

Vector& sampleGtr(Vector& out, float u1, float u2, float alpha, float gamma) {
    out = halfVectorFromCos2(gtrCos2(u1, alpha, gamma), u2);
    return out;
}

// Same thresholds as gtrDByGamma, so each gamma is sampled with the form it is evaluated with.
Vector& sampleGtrByGamma(Vector& out, float u1, float u2, float alpha, float gamma) {
    if (std::fabs(gamma - 1.0f) < 0.001f) return sampleGtr1(out, u1, u2, alpha);
    if (std::fabs(gamma - 2.0f) >= 0.001f) return sampleGtr(out, u1, u2, alpha, gamma);
    return sampleGgx(out, u1, u2, alpha);
}

// --- Smith shadowing ---------------------------------------------------------------------

float smithG1Gtr1(float alpha, float k) {
    // Closed-form Smith term for gamma = 1 in k, the cotangent of the direction's angle to the
    // normal; smithG1Gtr clamps what it returns.
    const float a = alpha * alpha;
    const float q = std::sqrt(a + k * k), r = std::sqrt(k * k + 1.0f);
    const float la = std::log(a);
    return la * k / (k * std::log(a * (r + k) / (q + k)) + q - r);
}

float smithG1Gtr3(float alpha, float k) {
    const float a = alpha * alpha;
    const float q = std::sqrt(k * k + a);
    return 4.0f * k * q * (a + 1.0f) / (2.0f * k * (a + 1.0f) * (q + k) + (3.0f * a + 1.0f) * a);
}

float smithG1Gtr4(float alpha, float k) {
    const float a = alpha * alpha;
    const float c8 = 8.0f * (a * a + a + 1.0f);
    const float e = std::sqrt(a + k * k) * (a + k * k);
    return 2.0f * k * c8 * e /
           (((5.0f * a * a + 2.0f * a + 1.0f) * a + (2.0f * a * a + a + 1.0f) * 4.0f * k * k) * 3.0f * a +
            (k * k * k + e) * c8 * k);
}

float smithG1Gtr(const Vector& w, const Vector& h, const Vector& N, float alpha, float gamma, bool ggxOnly) {
    const float c = dot(w, N);
    // Zero for directions below or grazing the surface, and for a half vector on the other side of
    // the surface from w.
    if (!(c > 0.001f) || !(dot(w, h) * c > 0.0f)) return 0.0f;
    // k = cot theta grows without bound toward the normal, so near-normal directions answer 1
    // directly.
    if (c >= 0.999999f) return 1.0f;
    const float k = c / std::sqrt(1.0f - c * c);
    // g2 is the GGX Smith term 2 / (1 + sqrt(1 + alpha^2 / k^2)); g0 below is the same form with
    // alpha = 1.
    const float g2 = 2.0f / (std::sqrt((alpha / k) * (alpha / k) + 1.0f) + 1.0f);
    float g;
    if (ggxOnly) {
        g = g2;
    } else {
        const float g0 = 2.0f / (std::sqrt(1.0f / (k * k) + 1.0f) + 1.0f);
        // Gamma within 0.01 of 1, 2 or 3, at most 0.01, or at least 3.99 uses a closed form; any
        // other gamma interpolates the five forms with smithSpline.
        if (gamma <= 0.01f) g = g0;
        else if (std::fabs(gamma - 1.0f) <= 0.01f) g = smithG1Gtr1(alpha, k);
        else if (std::fabs(gamma - 2.0f) <= 0.01f) g = g2;
        else if (std::fabs(gamma - 3.0f) <= 0.01f) g = smithG1Gtr3(alpha, k);
        else if (gamma >= 3.99f) g = smithG1Gtr4(alpha, k);
        else g = smithSpline(g0, smithG1Gtr1(alpha, k), g2, smithG1Gtr3(alpha, k), smithG1Gtr4(alpha, k), gamma);
    }
    if (!(g > 0.0f)) return 0.0f;
    return g >= 1.0f ? 1.0f : g;
}

// Natural spline: M receives second derivatives, zero at both ends; with n < 3 only those end
// values exist.
void splineSecondDerivatives(const SplineKnot* knots, float* M, const float* h, int n) {
    if (n <= 0) return;
    M[0] = 0.0f;
    M[n - 1] = 0.0f;
    if (n < 3) return;
    // Tridiagonal system for the inner knots: forward elimination, then back
    // substitution. diag and rhs are modified in place in M's storage plus a
    // small local array for the diagonal.
    const int m = n - 2;
    float diagStack[16];
    // More than 16 inner knots use heap storage, freed at the end.
    float* diag = m <= 16 ? diagStack : new float[size_t(m)];
    // Tridiagonal system for the inner knots: diagonal 2(h[i-1] + h[i]), off-diagonals h,
    // right-hand side six times the change of slope at knot i.
    for (int i = 1; i <= m; ++i) {
        diag[i - 1] = 2.0f * (h[i - 1] + h[i]);
        M[i] = 6.0f * ((knots[i + 1].y - knots[i].y) / h[i] - (knots[i].y - knots[i - 1].y) / h[i - 1]);
    }
    // Forward elimination, then back substitution; smithSpline's five knots give m = 3, so the
    // stack array is used.
    for (int i = 2; i <= m; ++i) {
        const float f = h[i - 1] / diag[i - 2];
        diag[i - 1] -= f * h[i - 1];
        M[i] -= f * M[i - 1];
    }
    M[m] /= diag[m - 1];
    for (int i = m - 1; i >= 1; --i) M[i] = (M[i] - h[i] * M[i + 1]) / diag[i - 1];
    if (diag != diagStack) delete[] diag;
}

// For each interval i, coefficients of c0 t^3 + c1 t^2 + c2 t + c3 with t = x - knots[i].x, the
// layout smithSpline evaluates.
void splineCoefficients(const SplineKnot* knots, float* coefficients, const float* M, const float* h, int n) {
    for (int i = 0; i + 1 < n; ++i) {
        float* c = coefficients + 4 * i;
        c[0] = (M[i + 1] - M[i]) / (6.0f * h[i]);
        c[1] = M[i] * 0.5f;
        c[2] = (knots[i + 1].y - knots[i].y) / h[i] - (2.0f * M[i] + M[i + 1]) * h[i] / 6.0f;
        c[3] = knots[i].y;
    }
}

// --- GTR lobe ----------------------------------------------------------------------------------

float gtrBrdfTerms(const Vector& d, const Vector& L, const Vector& h, const Vector& hLocal, float alpha,
                   float gamma, const Vector& N, float& pdfFactor, float& D, bool ggxOnly) {
    // Returns G / (4 |N.V|), the BRDF times the light cosine without D, so the caller multiplies
    // by D. pdfFactor is cos(theta_h) / (4 h.L), the Jacobian from half vector to L; it and D stay
    // untouched on an early return, so callers start them at 0.
    const Vector V = -d;
    const float nv = dot(N, V), nl = dot(N, L);
    if (!(std::fabs(nv) > 1e-6f) || !(std::fabs(nl) > 1e-6f)) return 0.0f;
    D = gtrDByGamma(hLocal.z, alpha, gamma);
    const float G = smithG1Gtr(L, h, N, alpha, gamma, ggxOnly) * smithG1Gtr(V, h, N, alpha, gamma, ggxOnly);
    if (hLocal.z > 0.0f) {
        const float hl = dot(h, L);
        pdfFactor = hl > 0.0f ? hLocal.z * 0.25f / hl : 0.0f;
    }
    return G * 0.25f / std::fabs(nv);
}

float evalGtr(const Vector& d, const Vector& L, float alpha, float gamma, const Vector& N, const Matrix& M,
              const Matrix& toLocal, float& pdf, bool ggxOnly) {
    // h is the world half vector between -d and L; hLocal is the same vector in the lobe frame,
    // where D is evaluated.
    const Vector h = normalizeVector(L - d);
    const Vector hLocal = normalizeVector(toLocal * h);
    float pdfFactor = 0.0f, D = 0.0f;
    const float terms = gtrBrdfTerms(d, L, h, hLocal, alpha, gamma, N, pdfFactor, D, ggxOnly);
    // j is the length M gives the local half vector; a non-orthonormal M stretches the density by
    // j^3, the same factor sampleGtrReflection applies through w^(3/2).
    const float j = length(M * hLocal);
    pdf = j * j * j * pdfFactor * D * kTwoPi;
    return terms * D * kTwoPi;
}

float evalGtrMixed(const Vector& d, const Vector& L, float alpha, float gamma, const Vector& N, const Matrix& M,
                   const Matrix& toLocal, float& pdf, bool ggxOnly) {
    const float value = evalGtr(d, L, alpha, gamma, N, M, toLocal, pdf, ggxOnly);
    // Mixes the GTR density with weight 1 - alpha and the uniform-in-cosine density 1 with weight
    // alpha, matching sampleGtrMixed.
    pdf = (1.0f - alpha) * pdf + alpha;
    return value;
}

// Density of L with the half vector taken in world space against N, without the frame stretch
// evalGtr applies.
float gtrPdf(const Vector& L, float alpha, float gamma, const Vector& N, const Vector& d) {
    const Vector s = L - d;
    const float len = length(s);
    if (!(len > 0.0f)) return 0.0f;
    const Vector h = s / len;
    const float cosH = dot(N, h), lh = dot(L, h);
    if (!(cosH > 0.0f) || !(lh > 0.0f)) return 0.0f;
    return kTwoPi * cosH * gtrDByGamma(cosH, alpha, gamma) * 0.25f / lh;
}

float gtrPdfMixed(const Vector& L, float alpha, float gamma, const Vector& N, const Vector& d) {
    return (1.0f - alpha) * gtrPdf(L, alpha, gamma, N, d) + alpha;
}

Vector& sampleGtrReflection(Vector& out, float u1, float u2, float alpha, float gamma, const Vector& d,
                            const Matrix& M, float& pdf, float& weight, bool ggxOnly) {
    Vector hLocal;
    if (std::fabs(gamma - 1.0f) < 0.001f) sampleGtr1(hLocal, u1, u2, alpha);
    else if (std::fabs(gamma - 2.0f) < 0.001f) sampleGgx(hLocal, u1, u2, alpha);
    else sampleGtr(hLocal, u1, u2, alpha, gamma);
    Vector h = M * hLocal;
    const float w = dot(h, h);
    // A half vector below the local horizon or collapsed by M gives zero density and weight, with
    // the normal returned as a placeholder direction.
    if (!(hLocal.z > 0.0f) || !(w > 0.0f)) {
        pdf = 0.0f;
        weight = 0.0f;
        out = M.c;
        return out;
    }
    h = h * (1.0f / std::sqrt(w));
    out = mirror(d, h);
    float pdfFactor = 0.0f, D = 0.0f;
    const float terms = gtrBrdfTerms(d, out, h, hLocal, alpha, gamma, M.c, pdfFactor, D, ggxOnly);
    // f = cos(theta_h) / (4 h.L) * |M hLocal|^3, the stretch evalGtr also applies.
    const float f = pdfFactor * w * std::sqrt(w);
    // A distribution value below 1e-6 is treated as a delta and gets the very large density.
    pdf = D >= 1e-6f ? f * D * kTwoPi : 1e18f;
    weight = f >= 1e-6f ? terms / f : 0.0f;
    return out;
}

Vector& sampleGtrMixed(Vector& out, float u1, float u2, float alpha, float gamma, const Vector& d, const Matrix& M,
                       float& pdf, float& weight, bool ggxOnly, const Matrix& toLocal) {
    float f, g;
    // u1 >= alpha picks the GTR branch, with u1 rescaled to [0, 1): alpha = 0.2, u1 = 0.6 give
    // 0.5. Otherwise u1 / alpha is a uniform cosine in [0, 1) and phi a uniform azimuth.
    if (u1 >= alpha) {
        const float u = alpha < 1.0f ? (u1 - alpha) / (1.0f - alpha) : 0.0f;
        sampleGtrReflection(out, u, u2, alpha, gamma, d, M, pdf, weight, ggxOnly);
        // Here f is value over GTR density and g the GTR density; in the other branch f is the
        // value and g = 1, so both end as value over the mixed density.
        f = weight;
        g = pdf;
    } else {
        const float cosT = u1 / alpha;
        const float sinT = std::sqrt(std::max(1.0f - cosT * cosT, 0.0f));
        const float phi = kTwoPi * u2;
        const Vector X = normalizeVector(M.a), Y = normalizeVector(M.b);
        const Vector& Z = M.c;
        out = X * (std::cos(phi) * sinT) + Y * (std::sin(phi) * sinT) + Z * cosT;
        f = evalGtr(d, out, alpha, gamma, Z, M, toLocal, pdf, ggxOnly);
        g = 1.0f;
    }
    pdf = (1.0f - alpha) * pdf + alpha;
    weight = pdf > 1e-6f ? (g / pdf) * f : 0.0f;
    return out;
}

// --- Cook-Torrance -------------------------------------------------------------------------------

float cookTorranceBeckmann(const Vector& L, float m2, const Vector& N, const Vector& d, const Matrix& toLocal,
                           const Matrix& toWorld) {
    // m^2 = 0 is a perfect mirror: no finite value off the mirror direction.
    if (!(m2 > 0.0f)) return 0.0f;
    // hl is the normalised half vector in the local frame, c its cosine to the local normal, and
    // hw the same direction in the world.
    const Vector hl = normalizeVector(toLocal * (L - d));
    const float c = hl.z;
    const Vector hw = toWorld * hl;
    const float vh = -dot(d, hw), nv = -dot(d, N), nl = dot(N, L);
    float S = 0.0f;
    if (vh >= 1e-6f) {
        // S is capped at 0.5; a vh below 1e-6 leaves S at 0 and the result at 0.
        S = std::min(std::min(c * nv / vh, c * nl / vh), 0.5f);
        if (S < 0.0f) return 0.0f;
    }
    float D = 0.0f;
    if (c >= 1e-6f) {
        const float c2 = c * c;
        // Beckmann form exp(-tan^2 / m^2) / (m^2 cos^4), with 1 / c2 - 1 standing for tan^2.
        D = std::exp(-(1.0f / c2 - 1.0f) / m2) / (c2 * c2 * m2);
    }
    if (!(nv >= 1e-6f)) return 0.0f;
    const float m = std::sqrt(m2);
    return (1.0f - m + m / 3.0f) * D * S / nv;
}

// --- exponential lobe ---------------------------------------------------------------------------

Vector& sampleExpLobe(Vector& out, float u1, float u2, float k, const Vector& d, const Matrix& M, float& value) {
    // u1 is wrapped into [0, 1) so that u = 1 - u1 lies in (0, 1]; t = -ln u is exponential with
    // mean 1.
    if (u1 >= 1.0f) u1 -= 1.0f;
    const float u = 1.0f - u1;
    float t = -std::log(u);
    if (!(t > 0.0f)) t = 0.0f;
    float cosT;
    if (k == 0.0f || t == 0.0f) cosT = 1.0f;
    else if (std::isinf(t)) cosT = 0.0f;
    else cosT = std::sqrt(1.0f / (t * k + 1.0f));
    if (!(cosT == cosT)) cosT = 1.0f;
    const float sinT = std::sqrt(std::max(1.0f - cosT * cosT, 0.0f));
    const float phi = kTwoPi * u2;
    const Vector h = normalizeVector(M * Vector(std::cos(phi) * sinT, std::sin(phi) * sinT, cosT));
    out = mirror(d, h);
    const Vector& N = M.c;
    const float den = 2.0f * k * std::max(-dot(N, d), dot(N, out));
    // value is u / (2 k c), the quantity expLobeValue gives for the returned direction, since u =
    // exp(-t) = exp(-tan^2 / k).
    value = den >= 1e-6f ? u / den : 1e18f;
    return out;
}

float expLobeValue(const Vector& L, float k, const Vector& N, const Vector& d, const Matrix& toLocal) {
    // k near zero is a mirror and answers the very large value.
    if (std::fabs(k) < 1e-6f) return 1e18f;
    const float c = std::max(dot(N, L), -dot(N, d));
    if (c < 1e-6f) return 0.0f;
    const Vector h = toLocal * (L - d);
    const float z = h.z * h.z, t = dot(h, h);
    if (!(z >= t * 1e-6f) || !(z > 0.0f)) return 0.0f;
    return std::exp((z - t) / (z * k)) / (2.0f * c * k);
}

// --- glossy reflection -------------------------------------------------------------------------------

namespace {

// The glossy sampler's map from (u1, u2) to L, carried with its derivatives.
// The pulled half vector's transverse part is written as
// sqrt(g'(1 + c)/(1 + w.z)) * (w.x, w.y), which equals the azimuth-keeping
// form sqrt(1 - c^2)/rho * (w.x, w.y) for a unit w but has no 0/0 at rho = 0.
DualVector glossyMap(float u1, float u2, float gp, const Vector& d, const Matrix& toWorld, const Matrix& toLocal) {
    // p is a cosine-distributed direction with z = sqrt(u1), carried with its derivatives in u1
    // and u2; ds is d in the lobe frame.
    const Vector ds = toLocal * d;
    const float phi = kTwoPi * u2;
    const float cp = std::cos(phi), sp = std::sin(phi);
    const float s = std::sqrt(std::max(1.0f - u1, 0.0f));
    const float z = std::sqrt(std::max(u1, 0.0f));
    // Derivatives of sqrt at 0 are unbounded; a tiny floor keeps them finite
    // (such samples lie on the boundary and carry no probability).
    const float ds1 = -0.5f / std::max(s, 1e-12f);
    const float dz1 = 0.5f / std::max(z, 1e-12f);
    const DualVector p({cp * s, sp * s, z}, {cp * ds1, sp * ds1, dz1}, {-sp * s * kTwoPi, cp * s * kTwoPi, 0.0f});
    // w is the half vector that reflects ds into p; c = gp wz + 1 - gp pulls its cosine toward 1.
    // Glossiness 0 (gp = 1) keeps h = w; glossiness 1 (gp = 0) puts h on the normal, a mirror.
    const DualVector w = normalize(p - DualVector(ds));
    const DualFloat wz(w.v.z, w.d1.z, w.d2.z);
    const DualFloat c = wz * gp + DualFloat(1.0f - gp);
    DualVector h;
    const float onePlusWz = 1.0f + w.v.z;
    if (onePlusWz > 1e-12f) {
        const DualFloat f = sqrt((c + DualFloat(1.0f)) * gp / (wz + DualFloat(1.0f)));
        const DualFloat wx(w.v.x, w.d1.x, w.d2.x), wy(w.v.y, w.d1.y, w.d2.y);
        const DualFloat hx = f * wx, hy = f * wy;
        h = DualVector({hx.v, hy.v, c.v}, {hx.d1, hy.d1, c.d1}, {hx.d2, hy.d2, c.d2});
    } else {
        // w points straight down: no azimuth to keep.
        const float st = std::sqrt(std::max(1.0f - c.v * c.v, 0.0f));
        h = DualVector(Vector(st, 0.0f, c.v));
    }
    // L is d reflected about the world half vector; its d1 and d2 parts are dL/du1 and dL/du2.
    const DualVector hw = toWorld * h;
    const DualVector dd(d);
    const DualFloat dh = dot(dd, hw);
    return dd - hw * (dh * 2.0f);
}

// 2pi over the area the map stretches a unit square of (u1, u2) to; a map
// that collapses the square (a mirror-like lobe) gives 1e18, one whose
// derivatives are unbounded (a sample on the boundary) gives 0.
float glossyJacobianPdf(const DualVector& L) {
    // The cross product of the two derivatives is the area element; an area of 2 pi gives density
    // 1.
    const float j = length(cross(L.d1, L.d2));
    if (j == 0.0f) return 1e18f;
    if (!(j > 0.0f) || !std::isfinite(j)) return 0.0f;
    const float pdf = kTwoPi / j;
    return std::isfinite(pdf) ? pdf : 1e18f;
}

} // namespace

Vector& sampleGlossyReflection(Vector& out, float u1, float u2, float glossiness, const Vector& d,
                               const Matrix& toWorld, float& pdf, const Matrix& toLocal) {
    // gp = 1 - glossiness sets how far each half vector is pulled toward the normal; gp <= 0 is a
    // mirror and gets the very large density.
    const float gp = 1.0f - glossiness;
    const DualVector L = glossyMap(u1, u2, gp, d, toWorld, toLocal);
    out = L.v;
    pdf = gp > 0.0f ? glossyJacobianPdf(L) : 1e18f;
    return out;
}

float glossyReflectionPdf(const Vector& L, float glossiness, const Vector& d, const Matrix& toLocal) {
    const float gp = 1.0f - glossiness;
    if (!(gp > 0.0f)) return 0.0f; // a mirror: no density off the mirror direction
    const Vector h = normalizeVector(toLocal * (L - d));
    // Inverts c = gp wz + 1 - gp to recover the cosine of the unpulled half vector; a value
    // outside [0, 1] cannot come from the sampler.
    const float t = (gp + h.z - 1.0f) / gp;
    if (!(t >= 0.0f && t <= 1.0f)) return 0.0f;
    const float rho = std::sqrt(h.x * h.x + h.y * h.y);
    const float st = std::sqrt(std::max(1.0f - t * t, 0.0f));
    // h0 rebuilds that half vector with the azimuth of h; p is the cosine-distributed point it
    // reflects ds into, and gives u1 = p.z^2 and u2 = azimuth / 2 pi.
    const Vector h0 = rho > 0.0f ? Vector(st * h.x / rho, st * h.y / rho, t) : Vector(st, 0.0f, t);
    const Vector p = mirror(toLocal * d, h0);
    // A p below the horizon has no (u1, u2) and gets no density.
    if (!(p.z >= 0.0f)) return 0.0f;
    const float u1 = std::min(p.z * p.z, 1.0f);
    float u2 = std::atan2(p.y, p.x) / kTwoPi;
    if (u2 < 0.0f) u2 += 1.0f;
    // The inverse map uses toLocal; the forward map's world frame is its
    // inverse.
    Matrix toWorld = toLocal;
    toWorld.makeInverse();
    // The forward map is rerun at the recovered (u1, u2), so the density comes from the same
    // Jacobian as sampling.
    return glossyJacobianPdf(glossyMap(u1, u2, gp, d, toWorld, toLocal));
}

// --- refraction ----------------------------------------------------------------------------------------

Vector& refractWithDifferentials(Vector& out, const Vector& d, const Vector& N, float eta, bool& totalReflection,
                                 const Vector& dd1, const Vector& dd2, Vector& dT1, Vector& dT2) {
    // n is turned to face against d, and eta is inverted when d already faces against N; the value
    // used below multiplies d in Snell's law.
    Vector n = N;
    if (dot(d, n) >= 0.0f) n = -n;
    else eta = 1.0f / eta;
    const float c = -dot(d, n);
    const float u = 1.0f - c * c;
    const float k = 1.0f - u * eta * eta;
    // k = 1 - eta^2 sin^2 of the incident angle; at or below 1e-6 no transmitted direction exists
    // and the ray is reflected.
    if (k > 1e-6f) {
        totalReflection = false;
        const float sk = std::sqrt(k);
        out = d * eta + n * (c * eta - sk);
        const Vector* dd[2] = {&dd1, &dd2};
        Vector* dT[2] = {&dT1, &dT2};
        // Each differential changes the cosine by a = -dd.n; differentiating eta c - sqrt(k) gives
        // eta a - eta^2 c a / sqrt(k), with the normal held fixed.
        for (int i = 0; i < 2; ++i) {
            const float a = -dot(*dd[i], n);
            const float ap = a * eta - eta * eta * c * a / sk;
            *dT[i] = *dd[i] * eta + n * ap;
        }
        return out;
    }
    totalReflection = true;
    out = d - n * (2.0f * dot(d, n));
    reflectDifferentials(d, out, dd1, dd2, dT1, dT2);
    return out;
}

void reflectDifferentials(const Vector& d, const Vector& R, const Vector& dd1, const Vector& dd2, Vector& out1,
                          Vector& out2) {
    // b = normalised R - d is the reflection normal up to sign, so the differentials are mirrored
    // in the same plane as the ray.
    const Vector b = normalizeVector(R - d);
    out1 = dd1 - b * (2.0f * dot(dd1, b));
    out2 = dd2 - b * (2.0f * dot(dd2, b));
}

// --- frames ----------------------------------------------------------------------------------------------

void frameFromVectors(const Vector& a, const Vector& b, Matrix& out) {
    // c = a x b divided by the root-mean-square length of a and b, so c has the scale of the pair:
    // a = (2,0,0), b = (0,2,0) give c = (0,0,4) / 2 = (0,0,2). Two zero vectors give a zero c.
    const float mean = (dot(a, a) + dot(b, b)) * 0.5f;
    out.a = a;
    out.b = b;
    out.c = mean > 0.0f ? cross(a, b) * (1.0f / std::sqrt(mean)) : Vector(0, 0, 0);
}

namespace {

// Degenerate when the frame's third column is nearly zero and a and b are nearly parallel, meeting
// the Cauchy-Schwarz bound ab^2 <= aa bb; both tolerances scale with aa bb.
bool degeneratePair(const Vector& a, const Vector& b, const Matrix& frame) {
    const double aa = dot(a, a), bb = dot(b, b);
    const double ab = double(a.x) * b.x + double(a.y) * b.y + double(a.z) * b.z;
    const double tol = 1e-6 * aa * bb;
    const double third = double(frame.c.x) * frame.c.x + double(frame.c.y) * frame.c.y + double(frame.c.z) * frame.c.z;
    return third <= tol && std::fabs(ab * ab - aa * bb) <= tol;
}

} // namespace

// out maps A's columns onto B's, so out a1 = b1 and out a2 = b2, and the scaled cross products
// match too; when either pair is degenerate, 0 is returned and out is left untouched.
int frameToFrameMatrix(const Vector& a1, const Vector& a2, const Vector& b1, const Vector& b2, Matrix& out) {
    Matrix A, B;
    frameFromVectors(a1, a2, A);
    frameFromVectors(b1, b2, B);
    if (degeneratePair(a1, a2, A) || degeneratePair(b1, b2, B)) return 0;
    A.makeInverse();
    out = B * A;
    return 1;
}

// Matches the two edges from p0 to the two edges from q0; the translation between the triangles is
// not part of out.
int edgeFrameMatrix(const Vector& p0, const Vector& p1, const Vector& p2, const Vector& q0, const Vector& q1,
                    const Vector& q2, Matrix& out) {
    return frameToFrameMatrix(p1 - p0, p2 - p0, q1 - q0, q2 - q0, out);
}

namespace {

// Moves P by a along A, in the minus or plus direction. Mode 0 keeps the axes. Other modes treat Q
// = P - c C as a centre and turn C to point from Q to the moved point, reversed for negative c.
void shiftFrame(const FrameRecord& in, float a, int mode, float c, float sign, FrameRecord& out) {
    const Vector P2 = in.P + in.A * (sign * a);
    if (mode == 0) {
        out.A = in.A;
        out.B = in.B;
        out.C = in.C;
        out.P = P2;
        return;
    }
    const Vector Q = in.P - in.C * c;
    Vector C2;
    if (c >= 0.0f) {
        C2 = normalizeVector(P2 - Q);
    } else {
        C2 = normalizeVector(Q - P2);
        c = -c;
    }
    const float r2 = a * a + c * c;
    // k = c / sqrt(a^2 + c^2) is the cosine of the turn: a = 3, c = 4 give 0.8. B, and A outside
    // mode 1, are scaled by it; mode 1 rebuilds A as B2 x C2. a = c = 0 gives k = 1.
    const float k = r2 > 0.0f ? c / std::sqrt(r2) : 1.0f;
    const Vector B2 = in.B * k;
    out.A = mode == 1 ? cross(B2, C2) : in.A * k;
    out.B = B2;
    out.C = C2;
    out.P = P2;
}

// A unit vector perpendicular to u (u unit or zero).
Vector anyPerpendicular(const Vector& u) {
    // The trial axis avoids x when u is close to it, so the projection that removes u's component
    // stays away from zero.
    const Vector trial = std::fabs(u.x) < 0.9f ? Vector(1, 0, 0) : Vector(0, 1, 0);
    Vector p = trial - u * dot(trial, u);
    return normalizeVector(p);
}

} // namespace

void shiftFrameMinus(const FrameRecord& in, float a, int mode, float c, FrameRecord& out) {
    shiftFrame(in, a, mode, c, -1.0f, out);
}

void shiftFramePlus(const FrameRecord& in, float a, int mode, float c, FrameRecord& out) {
    shiftFrame(in, a, mode, c, 1.0f, out);
}

// Gram-Schmidt on the columns: sx, sy, sz are the lengths left after removing earlier directions,
// and the removed amounts divided by the later scale are the shears, in the layout
// eulerRotationMatrix uses. Values below 1e-6 snap to 0, and scales within 1e-6 of plus or minus 1
// snap to exactly that.
void decomposeMatrix(const Matrix& m, Vector& angles, Vector& scales, Vector& shears) {
    auto small = [](float v) { return std::fabs(v) < 1e-6f ? 0.0f : v; };
    float sx = length(m.a);
    Vector x = sx > 0.0f ? m.a / sx : Vector(1, 0, 0);
    const float sxyRaw = small(dot(x, m.b));
    const Vector c1 = m.b - x * sxyRaw;
    float sy = length(c1);
    Vector y = sy > 0.0f ? c1 / sy : anyPerpendicular(x);
    const float sxzRaw = small(dot(x, m.c));
    const float syzRaw = small(dot(y, m.c - x * sxzRaw));
    const Vector c2 = m.c - x * sxzRaw - y * syzRaw;
    float sz = length(c2);
    Vector z = sz > 0.0f ? c2 / sz : cross(x, y);
    shears = Vector(sy > 0.0f ? sxyRaw / sy : 0.0f, sz > 0.0f ? sxzRaw / sz : 0.0f, sz > 0.0f ? syzRaw / sz : 0.0f);
    const double det = double(x.x) * (double(y.y) * z.z - double(y.z) * z.y) -
                       double(x.y) * (double(y.x) * z.z - double(y.z) * z.x) +
                       double(x.z) * (double(y.x) * z.y - double(y.y) * z.x);
    // A reflected frame becomes a rotation by negating all three axes and scales, so each column x
    // * sx stays the same.
    if (det < 0.0) {
        sx = -sx; sy = -sy; sz = -sz;
        x = -x; y = -y; z = -z;
    }
    // Angles for R = Rz Ry Rx: its first column is (cz cy, sz cy, -sy), so ry comes from -x.z and
    // rz from x.y and x.x.
    const float ry = std::asin(std::clamp(-x.z, -1.0f, 1.0f));
    float rx, rz;
    if (std::fabs(std::cos(ry)) > 1e-6f) {
        rx = std::atan2(y.z, z.z);
        rz = std::atan2(x.y, x.x);
    } else {
        // With cos ry near 0, rx and rz cannot be told apart; rz is set to 0 and rx is read from
        // the second column.
        rx = std::atan2(y.x, y.y);
        rz = 0.0f;
    }
    angles = Vector(small(rx), small(ry), small(rz));
    auto unit = [](float s) {
        if (std::fabs(s - 1.0f) < 1e-6f) return 1.0f;
        if (std::fabs(s + 1.0f) < 1e-6f) return -1.0f;
        return s;
    };
    scales = Vector(unit(sx), unit(sy), unit(sz));
}

// Builds Rz Ry Rx times a scale-and-shear matrix whose second column is (shears.x sy, sy, 0) and
// whose third is (shears.y sz, shears.z sz, sz), the layout decomposeMatrix returns.
Matrix& eulerRotationMatrix(Matrix& out, const Vector& angles, const Vector& scales, const Vector& shears) {
    const float cx = std::cos(angles.x), sx = std::sin(angles.x);
    const float cy = std::cos(angles.y), sy = std::sin(angles.y);
    const float cz = std::cos(angles.z), sz = std::sin(angles.z);
    // Columns of each matrix (images of the axes).
    const Matrix Rx({1, 0, 0}, {0, cx, sx}, {0, -sx, cx});
    const Matrix Ry({cy, 0, -sy}, {0, 1, 0}, {sy, 0, cy});
    const Matrix Rz({cz, sz, 0}, {-sz, cz, 0}, {0, 0, 1});
    const Matrix ShS({scales.x, 0, 0}, {shears.x * scales.y, scales.y, 0},
                     {shears.y * scales.z, shears.z * scales.z, scales.z});
    out = Rz * (Ry * (Rx * ShS));
    return out;
}

} // namespace ZkUtils
