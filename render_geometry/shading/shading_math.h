// Reflection-model and frame arithmetic for render hosts: the generalized
// Trowbridge-Reitz (GTR) microfacet model (distribution, half-vector sampling
// and Smith shadowing for any exponent gamma), its evaluation and sampling in
// an anisotropic frame, a mixture with the uniform hemisphere, a Cook-Torrance
// lobe with a Beckmann distribution, an exponential lobe, a glossy reflection
// sampler with an exact density, refraction with ray differentials, and frame
// construction, composition and decomposition.
//
// Conventions:
// - d is the incident direction (towards the surface), L the outgoing one, N
//   the surface normal; the half vector of d and L is L - d before
//   normalisation.
// - Every density and lobe value carries a factor 2*pi: the uniform hemisphere
//   has density 1, and a mixture with it adds its probability as is.
// - A frame is a Matrix of three columns, applied to a local vector x as
//   x.x*a + x.y*b + x.z*c; frames need not be orthonormal (anisotropic
//   roughness scales the columns).
// - Vectors are normalised by normalizeVector (the zero vector stays zero).
//
// Degenerate inputs give finite answers: roughness 1 takes the limit of the
// GTR forms (1/pi at the normal), roughness 0 the limit of a mirror, a
// Beckmann m^2 of 0 and a mirror-like glossiness are treated as delta lobes
// (value 0, sampled density 1e18), and frames with a zero column fall back to
// a unit axis. Nothing here keeps state; every function is thread-safe.
#pragma once

#include "foundation/core/vecmath.h"

namespace ZkUtils {

// --- GTR distribution terms ---------------------------------------------------
// D for the half vector's cosine with the normal; 0 when cosThetaH <= 0.001.
float gtr1D(float cosThetaH, float alpha);                // gamma = 1
float ggxD(float cosThetaH, float alpha);                 // gamma = 2
float gtrD(float cosThetaH, float alpha, float gamma);    // any other gamma
// The closed form for gamma within 0.001 of 1 or 2, else the general one.
float gtrDByGamma(float cosThetaH, float alpha, float gamma);

// --- GTR half-vector sampling -------------------------------------------------
// A unit half vector in the local frame (z = normal), distributed as
// D(h)*cos(theta_h); u1, u2 in [0, 1). Each returns out.
Vector& sampleGtr1(Vector& out, float u1, float u2, float alpha);
Vector& sampleGgx(Vector& out, float u1, float u2, float alpha);
Vector& sampleGtr(Vector& out, float u1, float u2, float alpha, float gamma);
Vector& sampleGtrByGamma(Vector& out, float u1, float u2, float alpha, float gamma);

// --- Smith shadowing ------------------------------------------------------------
// G1 of direction w for half vector h and normal N, in [0, 1]; closed forms at
// gamma 1..4, a natural cubic spline through them in between.
float smithG1Gtr(const Vector& w, const Vector& h, const Vector& N, float alpha, float gamma, bool ggxOnly);
float smithG1Gtr1(float alpha, float cotTheta);
float smithG1Gtr3(float alpha, float cotTheta);
float smithG1Gtr4(float alpha, float cotTheta);

// Natural cubic spline through n knots (x, y) with spacings h[i] = x[i+1] - x[i].
struct SplineKnot {
    float x, y;
};
// Second derivatives M[0..n-1] (M[0] = M[n-1] = 0).
void splineSecondDerivatives(const SplineKnot* knots, float* M, const float* h, int n);
// Per interval i the coefficients of (x - x_i)^3, ^2, ^1, ^0 at
// coefficients[4i .. 4i+3].
void splineCoefficients(const SplineKnot* knots, float* coefficients, const float* M, const float* h, int n);

// --- GTR lobe --------------------------------------------------------------------
// G/(4|N.V|) with V = -d, or 0 when |N.V| or |N.L| is at most 1e-6 (then D
// and pdfFactor are left as they are). Writes D = gtrDByGamma(hLocal.z) and,
// when hLocal.z > 0, pdfFactor = hLocal.z/(4 h.L) (0 when h.L <= 0).
float gtrBrdfTerms(const Vector& d, const Vector& L, const Vector& h, const Vector& hLocal, float alpha,
                   float gamma, const Vector& N, float& pdfFactor, float& D, bool ggxOnly);
// The lobe value (BRDF * cos * 2pi) of d -> L in frame M (toLocal = M^-1);
// pdf receives the sampling density of sampleGtrReflection for L.
float evalGtr(const Vector& d, const Vector& L, float alpha, float gamma, const Vector& N, const Matrix& M,
              const Matrix& toLocal, float& pdf, bool ggxOnly);
// As evalGtr; the density is that of sampleGtrMixed: (1 - alpha)*pdf + alpha.
float evalGtrMixed(const Vector& d, const Vector& L, float alpha, float gamma, const Vector& N, const Matrix& M,
                   const Matrix& toLocal, float& pdf, bool ggxOnly);
// Density of L for an isotropic lobe around N; 0 where L.h or N.h is not positive.
float gtrPdf(const Vector& L, float alpha, float gamma, const Vector& N, const Vector& d);
float gtrPdfMixed(const Vector& L, float alpha, float gamma, const Vector& N, const Vector& d);
// Mirror reflection of d about a sampled half vector. A half vector below the
// horizon answers the frame's normal (third column) with pdf 0.
Vector& sampleGtrReflection(Vector& out, float u1, float u2, float alpha, float gamma, const Vector& d,
                            const Matrix& M, float& pdf, float& weight, bool ggxOnly);
// The GTR lobe mixed with the uniform hemisphere, chosen with probability alpha.
Vector& sampleGtrMixed(Vector& out, float u1, float u2, float alpha, float gamma, const Vector& d, const Matrix& M,
                       float& pdf, float& weight, bool ggxOnly, const Matrix& toLocal);

// --- Cook-Torrance with a Beckmann distribution -----------------------------------
float cookTorranceBeckmann(const Vector& L, float m2, const Vector& N, const Vector& d, const Matrix& toLocal,
                           const Matrix& toWorld);

// --- Exponential lobe --------------------------------------------------------------
Vector& sampleExpLobe(Vector& out, float u1, float u2, float k, const Vector& d, const Matrix& M, float& value);
float expLobeValue(const Vector& L, float k, const Vector& N, const Vector& d, const Matrix& toLocal);

// --- Glossy reflection ------------------------------------------------------------
// glossiness in [0, 1], 1 a perfect mirror; pdf is exact (2pi over the
// Jacobian of the map from the two random numbers to L). A mirror-like
// glossiness gives pdf 1e18.
Vector& sampleGlossyReflection(Vector& out, float u1, float u2, float glossiness, const Vector& d,
                               const Matrix& toWorld, float& pdf, const Matrix& toLocal);
float glossyReflectionPdf(const Vector& L, float glossiness, const Vector& d, const Matrix& toLocal);

// --- Refraction ---------------------------------------------------------------------
// Refracts d through the surface with normal N and relative index eta (the
// normal may face either way). On total internal reflection sets the flag and
// answers the mirror direction with mirrored differentials.
Vector& refractWithDifferentials(Vector& out, const Vector& d, const Vector& N, float eta, bool& totalReflection,
                                 const Vector& dd1, const Vector& dd2, Vector& dT1, Vector& dT2);
// Mirrors the differentials of d about the bisector of d and its reflection R.
void reflectDifferentials(const Vector& d, const Vector& R, const Vector& dd1, const Vector& dd2, Vector& out1,
                          Vector& out2);

// --- Frames -------------------------------------------------------------------------------
// Columns a, b and (a x b)/sqrt((|a|^2 + |b|^2)/2) (zero when both are zero).
void frameFromVectors(const Vector& a, const Vector& b, Matrix& out);
// The linear map carrying a1 to b1 and a2 to b2; answers 0 and leaves out
// unchanged when either pair is (nearly) parallel or holds a zero vector.
int frameToFrameMatrix(const Vector& a1, const Vector& a2, const Vector& b1, const Vector& b2, Matrix& out);
// frameToFrameMatrix of the edges p1 - p0, p2 - p0 and q1 - q0, q2 - q0.
int edgeFrameMatrix(const Vector& p0, const Vector& p1, const Vector& p2, const Vector& q0, const Vector& q1,
                    const Vector& q2, Matrix& out);

// A frame with a position: axes A, B, C and the point P.
struct FrameRecord {
    Vector A, B, C, P;
};
// Moves the frame by -a (Minus) or +a (Plus) along A; modes other than 0 re-aim
// C at the point c behind P along C and scale B (and A, or rebuild A = B x C in
// mode 1).
void shiftFrameMinus(const FrameRecord& in, float a, int mode, float c, FrameRecord& out);
void shiftFramePlus(const FrameRecord& in, float a, int mode, float c, FrameRecord& out);

// Splits a matrix into Rz(rz)*Ry(ry)*Rx(rx) * shear * scale: angles (rx, ry,
// rz), scales, and shears (xy, xz, yz). A zero column is replaced by a unit
// axis perpendicular to the earlier ones (its scale stays 0).
void decomposeMatrix(const Matrix& m, Vector& angles, Vector& scales, Vector& shears);
// The inverse of decomposeMatrix.
Matrix& eulerRotationMatrix(Matrix& out, const Vector& angles, const Vector& scales, const Vector& shears);

} // namespace ZkUtils
