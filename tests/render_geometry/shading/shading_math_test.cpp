/*
 * Tests the shading math. Microfacet distributions are checked for normalisation and their limits,
 * and samplers against their densities by chi-square and by comparing reported and evaluated
 * densities. Further tests cover reciprocity of the lobes, the exponential and glossy lobes, Smith
 * masking forms and a natural cubic spline. The rest cover frame-mapping matrices, Euler
 * decomposition, shifted frames, refraction with differentials, dual-number derivatives and the
 * normalizeVector rule. Helpers integrate over the sphere on a midpoint grid and bin sampled
 * directions for a Pearson test.
 */
#include "render_geometry/shading/dual.h"
#include "render_geometry/core/normalize.h"
#include "render_geometry/shading/shading_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace ZkUtils;

constexpr double kPi = 3.14159265358979323846;

bool finite(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

void expectNear(const Vector& want, const Vector& got, float tol) {
    EXPECT_NEAR(want.x, got.x, tol);
    EXPECT_NEAR(want.y, got.y, tol);
    EXPECT_NEAR(want.z, got.z, tol);
}

// Unit direction from cos(theta) and phi; the max guards against 1 - c^2 going slightly negative
// from rounding.
Vector sphereDir(double cosT, double phi) {
    const double s = std::sqrt(std::max(0.0, 1 - cosT * cosT));
    return Vector(float(s * std::cos(phi)), float(s * std::sin(phi)), float(cosT));
}

// Midpoint integral of f over the unit sphere on an n x 2n grid in (cos, phi).
double integrateSphere(const std::function<double(const Vector&)>& f, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double c = -1 + (i + 0.5) * 2.0 / n;
        for (int j = 0; j < 2 * n; ++j) sum += f(sphereDir(c, (j + 0.5) * kPi / n));
    }
    // The grid is uniform in cos(theta), so each cell has area (2 / n) * (2pi / 2n), the factor
    // applied here.
    return sum * (2.0 / n) * (kPi / n);
}

// Pearson chi-square of sampled directions against a density (scaled by 2pi)
// over bins of (cos theta, phi) on the upper hemisphere; everything below the
// horizon is one bin holding the rest of the samples (the reflection densities
// have an integrable pole at L = d there, which binning cannot resolve), and
// bins with small expectation are pooled.
double chiSquare(const std::function<Vector(std::mt19937&)>& sample, const std::function<double(const Vector&)>& pdf,
                 int samples, int& dof) {
    // 16 bands in cos(theta) by 16 in phi, each bin integrated on a 16 x 16 midpoint subgrid.
    const int nc = 16, np = 16, sub = 16;
    // The extra last entry is the below-horizon bin.
    std::vector<double> expected(nc * np + 1, 0.0), observed(nc * np + 1, 0.0);
    double upper = 0;
    for (int i = 0; i < nc; ++i)
        for (int j = 0; j < np; ++j) {
            double e = 0;
            for (int a = 0; a < sub; ++a)
                for (int b = 0; b < sub; ++b) {
                    // c runs over [0, 1], the upper hemisphere only.
                    const double c = (i + (a + 0.5) / sub) / nc;
                    const double phi = (j + (b + 0.5) / sub) * 2 * kPi / np;
                    // The densities are scaled by 2pi, so dividing restores a true density over
                    // solid angle.
                    e += pdf(sphereDir(c, phi)) / (2 * kPi);
                }
            // Expected count = mean density in the bin × bin area (1/nc) (2pi/np) × samples.
            expected[i * np + j] = e * (1.0 / nc) * (2 * kPi / np) / (sub * sub) * samples;
            upper += expected[i * np + j];
        }
    // The below-horizon bin expects whatever the upper bins leave of the total.
    expected[nc * np] = samples - upper;
    std::mt19937 rng(12345);
    for (int s = 0; s < samples; ++s) {
        const Vector L = normalizeVector(sample(rng));
        // The negated test also sends NaN directions to the below-horizon bin.
        if (!(L.z > 0)) {
            observed[nc * np] += 1;
            continue;
        }
        // The clamp keeps L.z = 1 in the top band.
        const int i = std::min(int(L.z * nc), nc - 1);
        // atan2 lies in (-pi, pi]; adding 2pi and taking % np maps it to a phi bin index.
        const int j = int((std::atan2(L.y, L.x) + 2 * kPi) / (2 * kPi) * np) % np;
        observed[i * np + j] += 1;
    }
    double chi = 0, poolE = 0, poolO = 0;
    // Starts at -1 because the counts are constrained to sum to samples.
    dof = -1;
    for (size_t k = 0; k < expected.size(); ++k) {
        if (expected[k] < 5) {
            poolE += expected[k];
            poolO += observed[k];
            continue;
        }
        chi += (observed[k] - expected[k]) * (observed[k] - expected[k]) / expected[k];
        ++dof;
    }
    // The pooled bin counts as one bin only if its expectation reaches 5.
    if (poolE > 5) {
        chi += (poolO - poolE) * (poolO - poolE) / poolE;
        ++dof;
    }
    return chi;
}

void expectChiSquareFits(double chi, int dof) {
    // Far in the tail for a fixed seed: a wrong density misses by orders.
    EXPECT_LT(chi, dof + 6 * std::sqrt(2.0 * dof)) << "dof " << dof;
}

float unif(std::mt19937& rng) { return std::uniform_real_distribution<float>(0.0f, 1.0f)(rng); }

const Matrix kIdentity = Matrix::identity();

// Every distribution integrates D(h) cos(theta_h) to 1 over the hemisphere,
// alpha = 1 included (the 0/0 of the closed forms is answered by its limit).
TEST(ShadingGtr, DistributionsAreNormalised) {
    const float alphas[] = {0.1f, 0.3f, 0.7f, 0.9999f, 1.0f};
    const float gammas[] = {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 4.0f};
    for (float alpha : alphas)
        for (float gamma : gammas) {
            // Integrate over t = cos(theta) in the variable x = ln(1 - t).
            const int n = 40000;
            // x0 puts t within 1e-10 of 1 and x1 puts t at 0.001, so the grid crowds towards the
            // normal, where D peaks for small alpha.
            const double x0 = std::log(1e-10), x1 = std::log(1 - 0.001);
            double sum = 0;
            for (int i = 0; i < n; ++i) {
                const double x = x0 + (i + 0.5) * (x1 - x0) / n;
                const double t = 1 - std::exp(x);
                // D(t) * t is the projected density; (1 - t) is the Jacobian of t = 1 - e^x.
                sum += gtrDByGamma(float(t), alpha, gamma) * t * (1 - t);
            }
            // Times 2pi for the integral over phi.
            EXPECT_NEAR(1.0, sum * (x1 - x0) / n * 2 * kPi, 2e-3) << "alpha " << alpha << " gamma " << gamma;
        }
}

TEST(ShadingGtr, DistributionEdgeCases) {
    const float invPi = float(1 / kPi);
    // At alpha = 1 every form is the uniform 1/pi for any cosine.
    for (float c : {0.01f, 0.5f, 1.0f}) {
        EXPECT_NEAR(invPi, gtr1D(c, 1.0f), 1e-6f) << c;
        EXPECT_NEAR(invPi, ggxD(c, 1.0f), 1e-6f) << c;
        EXPECT_NEAR(invPi, gtrD(c, 1.0f, 1.5f), 1e-6f) << c;
        EXPECT_NEAR(invPi, gtrD(c, 1.0f, 3.0f), 1e-6f) << c;
    }
    for (float gamma : {1.0f, 2.0f, 1.5f}) EXPECT_EQ(0.0f, gtrDByGamma(0.001f, 0.5f, gamma));
    // gtrDByGamma matches each special form exactly: gamma near 1 (1.0005 here) gives gtr1D, 1.5
    // gives gtrD and 2 gives ggxD.
    EXPECT_EQ(gtr1D(0.7f, 0.4f), gtrDByGamma(0.7f, 0.4f, 1.0005f));
    EXPECT_EQ(gtrD(0.7f, 0.4f, 1.5f), gtrDByGamma(0.7f, 0.4f, 1.5f));
    EXPECT_EQ(ggxD(0.7f, 0.4f), gtrDByGamma(0.7f, 0.4f, 2.0f));
    // alpha = 0 is a delta; it must still answer a finite number.
    for (float gamma : {1.0f, 2.0f, 3.0f})
        for (float c : {0.2f, 1.0f}) EXPECT_TRUE(std::isfinite(gtrDByGamma(c, 0.0f, gamma)));
}

// Half vectors from every sampler are unit and finite at the limits of alpha
// and u, where the closed forms divide 0 by 0.
TEST(ShadingGtr, SamplersFiniteAtLimits) {
    for (float alpha : {0.0f, 1e-4f, 0.5f, 0.9999f, 1.0f})
        for (float gamma : {1.0f, 1.5f, 2.0f, 3.0f})
            for (float u1 : {0.0f, 0.5f, 0.9999999f, 1.0f}) {
                Vector h;
                // Arguments are (h, u1, u2, alpha, gamma); u2 only sets the azimuth.
                sampleGtrByGamma(h, u1, 0.3f, alpha, gamma);
                ASSERT_TRUE(finite(h)) << alpha << " " << gamma << " " << u1;
                EXPECT_NEAR(1.0f, length(h), 1e-5f);
                EXPECT_GE(h.z, 0.0f);
            }
    Vector h;
    sampleGtr1(h, 0.25f, 0.0f, 1.0f);
    EXPECT_NEAR(0.75f, h.z * h.z, 1e-6f); // cos^2 = 1 - u1 at alpha = 1
    sampleGtr(h, 0.25f, 0.0f, 1.0f, 3.0f);
    EXPECT_NEAR(0.75f, h.z * h.z, 1e-6f);
}

// Reflected directions follow gtrPdf: a chi-square test over the sphere, and
// the density the sampler reports equals the density function at its sample.
TEST(ShadingGtr, ReflectionSamplingMatchesDensity) {
    // The view direction points down into the surface, so reflections go up.
    const Vector d = normalizeVector(Vector(0.5f, 0.2f, -1.0f));
    const Vector N(0, 0, 1);
    struct Case { float alpha, gamma; };
    for (Case k : {Case{0.3f, 1.0f}, Case{0.5f, 2.0f}, Case{0.4f, 1.5f}, Case{0.8f, 3.0f}}) {
        int dof = 0;
        const double chi = chiSquare(
            [&](std::mt19937& rng) {
                Vector L;
                float pdf, weight;
                sampleGtrReflection(L, unif(rng), unif(rng), k.alpha, k.gamma, d, kIdentity, pdf, weight, false);
                return L;
            },
            [&](const Vector& L) { return gtrPdf(L, k.alpha, k.gamma, N, d); }, 200000, dof);
        expectChiSquareFits(chi, dof);
        // At normal incidence every microfacet faces the viewer, so the whole
        // density lands on the sphere.
        const Vector down(0, 0, -1);
        // The density is scaled by 2pi, so the full sphere integrates to 2pi; a 400 x 800 grid
        // with 2% tolerance.
        EXPECT_NEAR(2 * kPi,
                    integrateSphere([&](const Vector& L) { return gtrPdf(L, k.alpha, k.gamma, N, down); }, 400),
                    0.02 * 2 * kPi);

        std::mt19937 rng(7);
        for (int s = 0; s < 50; ++s) {
            Vector L;
            float pdf, weight;
            sampleGtrReflection(L, unif(rng), unif(rng), k.alpha, k.gamma, d, kIdentity, pdf, weight, false);
            // Skips zero densities and the 1e18 point-mass marker.
            if (pdf == 0.0f || pdf >= 1e18f) continue;
            EXPECT_NEAR(gtrPdf(L, k.alpha, k.gamma, N, d), pdf, 1e-3f * pdf + 1e-5f);
            float evalPdf;
            // evalGtr returns the value and writes its density; value / density must equal the
            // sampler's weight.
            const float value = evalGtr(d, L, k.alpha, k.gamma, N, kIdentity, kIdentity, evalPdf, false);
            EXPECT_NEAR(pdf, evalPdf, 1e-3f * pdf + 1e-5f);
            if (evalPdf > 1e-3f) {
                EXPECT_NEAR(value / evalPdf, weight, 1e-3f * weight + 1e-6f);
            }
        }
    }
}

TEST(ShadingGtr, MixedSamplingMatchesDensity) {
    const Vector d = normalizeVector(Vector(-0.3f, 0.1f, -1.0f));
    const Vector N(0, 0, 1);
    const float alpha = 0.4f, gamma = 2.0f;
    int dof = 0;
    const double chi = chiSquare(
        [&](std::mt19937& rng) {
            Vector L;
            float pdf, weight;
            sampleGtrMixed(L, unif(rng), unif(rng), alpha, gamma, d, kIdentity, pdf, weight, false, kIdentity);
            return L;
        },
        [&](const Vector& L) {
            // The uniform lobe covers the upper hemisphere only.
            return (1 - alpha) * gtrPdf(L, alpha, gamma, N, d) + (L.z > 0 ? alpha : 0.0f);
        },
        200000, dof);
    expectChiSquareFits(chi, dof);

    // alpha = 0: always the GTR lobe, and its density is not diluted.
    Vector L;
    float pdf, weight;
    sampleGtrMixed(L, 0.0f, 0.3f, 0.0f, gamma, d, kIdentity, pdf, weight, false, kIdentity);
    EXPECT_TRUE(finite(L));
    // A frame with a zero column still gives finite answers.
    const Matrix degenerate({0, 0, 0}, {0, 1, 0}, {0, 0, 1});
    sampleGtrMixed(L, 0.1f, 0.3f, 0.5f, gamma, d, degenerate, pdf, weight, false, kIdentity);
    EXPECT_TRUE(finite(L) && std::isfinite(pdf) && std::isfinite(weight));
}

TEST(ShadingGtr, BelowHorizonAnswersNormal) {
    // A frame whose normal column points away from every sampled half vector.
    const Matrix flipped({1, 0, 0}, {0, 1, 0}, {0, 0, -1});
    Vector L;
    // Set to 5 so the checks below see values that were written, not leftovers.
    float pdf = 5, weight = 5;
    sampleGtr1(L, 0.0f, 0.0f, 0.0f); // the mirror half vector (0, 0, 1)
    sampleGtrReflection(L, 1.0f, 0.0f, 0.0f, 1.0f, Vector(0, 0, -1), flipped, pdf, weight, false);
    EXPECT_TRUE(finite(L));
    // With u1 = 1 and alpha = 0 the sample lies on the horizon.
    Vector h;
    sampleGtr1(h, 1.0f, 0.0f, 0.5f);
    EXPECT_NEAR(0.0f, h.z, 1e-6f);
    // When the sample lies on the horizon the answer is a zero density and the normal as
    // direction.
    sampleGtrReflection(L, 1.0f, 0.0f, 0.5f, 1.0f, Vector(0, 0, -1), kIdentity, pdf, weight, false);
    EXPECT_EQ(0.0f, pdf);
    EXPECT_EQ(Vector(0, 0, 1), L);
}

// Value / cos(L) is symmetric under exchanging the directions.
TEST(ShadingLobes, Reciprocity) {
    std::mt19937 rng(3);
    const Vector N(0, 0, 1);
    for (int s = 0; s < 200; ++s) {
        // cos(theta) is kept in [0.05, 0.95], away from grazing and normal directions.
        const Vector in = sphereDir(0.05 + 0.9 * unif(rng), 2 * kPi * unif(rng));
        const Vector out = sphereDir(0.05 + 0.9 * unif(rng), 2 * kPi * unif(rng));
        // d is the direction towards the surface, so the light direction of the swapped pair is -d
        // = in.
        const Vector d = -in, L = out;
        float pdf;
        const float a = evalGtr(d, L, 0.4f, 2.5f, N, kIdentity, kIdentity, pdf, false) / L.z;
        // Swapped roles: viewing along -L with light towards in; each side is divided by its own
        // light cosine.
        const float b = evalGtr(-L, -d, 0.4f, 2.5f, N, kIdentity, kIdentity, pdf, false) / in.z;
        EXPECT_NEAR(a, b, 1e-4f * std::max(1.0f, std::fabs(a)));
        const float c = cookTorranceBeckmann(L, 0.2f, N, d, kIdentity, kIdentity) / L.z;
        const float e = cookTorranceBeckmann(-d, 0.2f, N, -L, kIdentity, kIdentity) / in.z;
        EXPECT_NEAR(c, e, 1e-4f * std::max(1.0f, std::fabs(c)));
    }
}

TEST(ShadingLobes, ExponentialLobe) {
    std::mt19937 rng(5);
    const Vector d = normalizeVector(Vector(0.2f, 0.0f, -1.0f));
    const Vector N(0, 0, 1);
    for (int s = 0; s < 200; ++s) {
        Vector L;
        float value;
        sampleExpLobe(L, unif(rng), unif(rng), 0.3f, d, kIdentity, value);
        ASSERT_TRUE(finite(L));
        const float want = expLobeValue(L, 0.3f, N, d, kIdentity);
        // Skips point-mass values and directions where the lobe is zero.
        if (value < 1e17f && want > 0) {
            EXPECT_NEAR(want, value, 2e-3f * want);
        }
    }
    // With k = 0 the lobe is a point mass, answered by the 1e18 marker.
    EXPECT_EQ(1e18f, expLobeValue(Vector(0, 0, 1), 0.0f, N, d, kIdentity));
    Vector L;
    float value;
    sampleExpLobe(L, 0.0f, 0.0f, 0.0f, d, kIdentity, value); // k = 0, u' = 1
    EXPECT_TRUE(finite(L));
    EXPECT_EQ(1e18f, value);
    sampleExpLobe(L, 1.0f, 0.5f, 0.3f, d, kIdentity, value); // u1 = 1 wraps to 0
    EXPECT_TRUE(finite(L) && std::isfinite(value));
}

TEST(ShadingLobes, BeckmannMirrorLimitIsFinite) {
    const Vector N(0, 0, 1), d = normalizeVector(Vector(0.3f, 0, -1));
    for (const Vector& L : {Vector(-d.x, -d.y, -d.z), Vector(-0.3f, 0, 0.95f), Vector(0.5f, 0.5f, 0.7f)}) {
        // alpha = 0 answers exactly 0 for every direction, the mirror one included; a tiny alpha
        // must stay finite.
        EXPECT_EQ(0.0f, cookTorranceBeckmann(normalizeVector(L), 0.0f, N, d, kIdentity, kIdentity));
        EXPECT_TRUE(std::isfinite(cookTorranceBeckmann(normalizeVector(L), 1e-8f, N, d, kIdentity, kIdentity)));
    }
}

TEST(ShadingGlossy, SamplingMatchesDensity) {
    const Vector d = normalizeVector(Vector(0.4f, -0.2f, -1.0f));
    for (float g : {0.2f, 0.6f, 0.9f}) {
        int dof = 0;
        const double chi = chiSquare(
            [&](std::mt19937& rng) {
                Vector L;
                float pdf;
                sampleGlossyReflection(L, unif(rng), unif(rng), g, d, kIdentity, pdf, kIdentity);
                return L;
            },
            [&](const Vector& L) { return glossyReflectionPdf(L, g, d, kIdentity); }, 200000, dof);
        expectChiSquareFits(chi, dof);
        std::mt19937 rng(9);
        for (int s = 0; s < 50; ++s) {
            Vector L;
            float pdf;
            // u1 is kept in [0.02, 0.98]; the ends are tested for finiteness separately.
            sampleGlossyReflection(L, 0.02f + 0.96f * unif(rng), unif(rng), g, d, kIdentity, pdf, kIdentity);
            EXPECT_NEAR(glossyReflectionPdf(L, g, d, kIdentity), pdf, 5e-3f * pdf) << g;
        }
    }
}

TEST(ShadingGlossy, LimitsAreFinite) {
    const Vector down(0, 0, -1);
    Vector L;
    float pdf;
    // rho = 0: the half vector of the sample and the viewer is the normal.
    sampleGlossyReflection(L, 1.0f, 0.0f, 0.5f, down, kIdentity, pdf, kIdentity);
    EXPECT_TRUE(finite(L) && std::isfinite(pdf));
    expectNear(Vector(0, 0, 1), L, 1e-6f);
    // g = 1: a mirror, a point mass.
    sampleGlossyReflection(L, 0.3f, 0.7f, 1.0f, normalizeVector(Vector(1, 0, -1)), kIdentity, pdf, kIdentity);
    expectNear(normalizeVector(Vector(1, 0, 1)), L, 1e-6f);
    EXPECT_EQ(1e18f, pdf);
    // A point mass has no density, so the density function answers 0 even at the mirror direction.
    EXPECT_EQ(0.0f, glossyReflectionPdf(L, 1.0f, normalizeVector(Vector(1, 0, -1)), kIdentity));
    for (float u1 : {0.0f, 1.0f}) {
        sampleGlossyReflection(L, u1, 0.25f, 0.4f, normalizeVector(Vector(1, 0, -1)), kIdentity, pdf, kIdentity);
        EXPECT_TRUE(finite(L) && std::isfinite(pdf)) << u1;
    }
}

TEST(ShadingSmith, EdgeCasesAndSpline) {
    const Vector N(0, 0, 1);
    const Vector w = normalizeVector(Vector(0.6f, 0, 0.8f)), h(0, 0, 1);
    const float alpha = 0.5f;
    // k is cot(theta) of w: for w = (0.6, 0, 0.8), k = 0.8 / 0.6 ≈ 1.33.
    const float c = w.z, k = c / std::sqrt(1 - c * c);
    const float g2 = smithG1Gtr(w, h, N, alpha, 2.0f, false);
    const float g3 = smithG1Gtr(w, h, N, alpha, 3.0f, false);
    const float g25 = smithG1Gtr(w, h, N, alpha, 2.5f, false);
    // gamma 2.5 falls between the gamma 2 and gamma 3 answers.
    EXPECT_GT(g25, std::min(g2, g3) - 1e-4f);
    EXPECT_LT(g25, std::max(g2, g3) + 1e-4f);
    EXPECT_NEAR(smithG1Gtr3(alpha, k), g3, 1e-6f);
    EXPECT_NEAR(smithG1Gtr4(alpha, k), smithG1Gtr(w, h, N, alpha, 5.0f, false), 1e-6f);
    // The closed GGX form: alpha / k = 0.375 gives 2 / (sqrt(1.1406) + 1) ≈ 0.967.
    EXPECT_NEAR(2 / (std::sqrt((alpha / k) * (alpha / k) + 1) + 1), g2, 1e-6f);
    // A direction this close to the normal answers exactly 1.
    EXPECT_EQ(1.0f, smithG1Gtr(normalizeVector(Vector(0.001f, 0, 0.9999995f)), h, N, alpha, 2.0f, false));
    EXPECT_EQ(0.0f, smithG1Gtr(w, Vector(-1, 0, -0.1f), N, alpha, 2.0f, false)); // w on the other side of h
    // With the last flag set, gamma 3.5 answers exactly as gamma 2 does.
    EXPECT_EQ(g2, smithG1Gtr(w, h, N, alpha, 3.5f, true));
    // All closed forms tend to 1 for a direction near the normal.
    for (float a : {0.2f, 0.7f}) {
        EXPECT_NEAR(1.0f, smithG1Gtr1(a, 1e3f), 1e-3f);
        EXPECT_NEAR(1.0f, smithG1Gtr3(a, 1e3f), 1e-3f);
        EXPECT_NEAR(1.0f, smithG1Gtr4(a, 1e3f), 1e-3f);
    }

    // The natural spline passes through its knots with zero end curvature.
    const SplineKnot knots[5] = {{0, 1}, {1, 3}, {2.5f, -1}, {3, 0}, {5, 2}};
    // Knot spacings: the differences of the knots' x values.
    const float hs[4] = {1, 1.5f, 0.5f, 2};
    // M holds the second derivatives at the knots; coef holds 4 cubic coefficients per interval,
    // highest power first.
    float M[5], coef[16];
    splineSecondDerivatives(knots, M, hs, 5);
    splineCoefficients(knots, coef, M, hs, 5);
    EXPECT_EQ(0.0f, M[0]);
    EXPECT_EQ(0.0f, M[4]);
    for (int i = 0; i < 4; ++i) {
        const float* q = coef + 4 * i;
        const float t = hs[i];
        EXPECT_NEAR(knots[i].y, q[3], 1e-6f);
        // Evaluates the interval's cubic at its far end by Horner's rule.
        EXPECT_NEAR(knots[i + 1].y, ((q[0] * t + q[1]) * t + q[2]) * t + q[3], 1e-5f);
        if (i > 0) { // first derivatives agree at the inner knots
            const float* p = coef + 4 * (i - 1);
            const float tp = hs[i - 1];
            // The previous cubic's derivative at its end must equal this cubic's linear
            // coefficient.
            EXPECT_NEAR((3 * p[0] * tp + 2 * p[1]) * tp + p[2], q[2], 1e-4f);
        }
    }
}

TEST(ShadingFrames, FrameToFrame) {
    const Vector a1(1, 0.2f, 0), a2(0.3f, 1, 0.5f), b1(0, 2, 1), b2(-1, 0.5f, 0.25f);
    Matrix m;
    // Returns 1 and a matrix mapping a1 to b1 and a2 to b2.
    ASSERT_EQ(1, frameToFrameMatrix(a1, a2, b1, b2, m));
    expectNear(b1, m * a1, 1e-5f);
    expectNear(b2, m * a2, 1e-5f);
    const Matrix untouched({9, 9, 9}, {9, 9, 9}, {9, 9, 9});
    for (auto pair : {std::make_pair(a1, a1 * 3.0f), std::make_pair(a1, Vector(0, 0, 0))}) {
        m = untouched;
        // A parallel or zero pair answers 0; after the first call the matrix must be unchanged.
        EXPECT_EQ(0, frameToFrameMatrix(pair.first, pair.second, b1, b2, m));
        EXPECT_EQ(untouched.a, m.a);
        EXPECT_EQ(0, frameToFrameMatrix(b1, b2, pair.first, pair.second, m));
    }
    // Edges are taken relative to their origins: (1, 1, 1) for the a side, the origin for the b
    // side.
    ASSERT_EQ(1, edgeFrameMatrix({1, 1, 1}, a1 + Vector(1, 1, 1), a2 + Vector(1, 1, 1), {0, 0, 0}, b1, b2, m));
    expectNear(b2, m * a2, 1e-5f);
    Matrix f;
    // Zero inputs give a zero third column.
    frameFromVectors(Vector(0, 0, 0), Vector(0, 0, 0), f);
    EXPECT_EQ(Vector(0, 0, 0), f.c);
}

TEST(ShadingFrames, EulerDecomposeRoundTrip) {
    struct Case { Vector angles, scales, shears; };
    const Case cases[] = {
        {{0.3f, -0.4f, 1.2f}, {1, 1, 1}, {0, 0, 0}},
        {{-2.5f, 1.2f, 3.0f}, {2, 0.5f, 3}, {0.2f, -0.3f, 0.4f}},
        {{0, 0, 0}, {1.5f, 1.5f, 1.5f}, {0, 0, 0}},
        {{1.0f, 0.0f, -1.0f}, {0.1f, 4.0f, 0.7f}, {-1.0f, 0.5f, 0.0f}},
    };
    for (const Case& k : cases) {
        Matrix m;
        // Builds the matrix from angles, scales and shears; decomposeMatrix must recover all
        // three.
        eulerRotationMatrix(m, k.angles, k.scales, k.shears);
        Vector angles, scales, shears;
        decomposeMatrix(m, angles, scales, shears);
        expectNear(k.angles, angles, 2e-5f);
        expectNear(k.scales, scales, 2e-5f);
        expectNear(k.shears, shears, 2e-5f);
    }
    // A mirror keeps the rebuilt matrix equal to the original.
    const Matrix mirrorM({-1, 0, 0}, {0, 2, 0}, {0, 0, 3});
    Vector angles, scales, shears;
    decomposeMatrix(mirrorM, angles, scales, shears);
    Matrix back;
    eulerRotationMatrix(back, angles, scales, shears);
    expectNear(mirrorM.a, back.a, 1e-5f);
    expectNear(mirrorM.b, back.b, 1e-5f);
    expectNear(mirrorM.c, back.c, 1e-5f);
    // Zero columns give finite answers.
    for (const Matrix& z : {Matrix({0, 0, 0}, {0, 1, 0}, {0, 0, 1}), Matrix({1, 0, 0}, {0, 0, 0}, {0, 0, 0}),
                            Matrix({0, 0, 0}, {0, 0, 0}, {0, 0, 0})}) {
        decomposeMatrix(z, angles, scales, shears);
        EXPECT_TRUE(finite(angles) && finite(scales) && finite(shears));
    }
}

TEST(ShadingFrames, ShiftedFrame) {
    const FrameRecord in{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 2, 3}};
    FrameRecord out;
    // P moves by 2 along A: (1, 2, 3) becomes (3, 2, 3).
    shiftFramePlus(in, 2.0f, 0, 5.0f, out);
    EXPECT_EQ(Vector(3, 2, 3), out.P);
    EXPECT_EQ(in.C, out.C);
    // P moves by 3 against A: (1, 2, 3) becomes (-2, 2, 3).
    shiftFrameMinus(in, 3.0f, 1, 4.0f, out);
    EXPECT_EQ(Vector(-2, 2, 3), out.P);
    // C is re-aimed from the point 4 behind P along C towards the new position.
    expectNear(normalizeVector(Vector(-3, 0, 4)), out.C, 1e-6f);
    expectNear(Vector(0, 0.8f, 0), out.B, 1e-6f);
    // A completes the frame as B × C.
    expectNear(cross(out.B, out.C), out.A, 1e-6f);
    shiftFramePlus(in, 0.0f, 2, 0.0f, out); // no shift, no distance: finite
    EXPECT_TRUE(finite(out.A) && finite(out.B) && finite(out.C));
}

TEST(ShadingRefraction, SnellAndDifferentials) {
    const Vector N(0, 0, 1);
    const float eta = 1.5f; // entering glass from outside
    const Vector d = normalizeVector(Vector(0.5f, 0.1f, -1.0f));
    const Vector dd1(0.01f, 0, 0), dd2(0, 0.02f, 0.005f);
    Vector T, dT1, dT2;
    bool tir = true;
    refractWithDifferentials(T, d, N, eta, tir, dd1, dd2, dT1, dT2);
    ASSERT_FALSE(tir);
    EXPECT_NEAR(1.0f, length(T), 1e-5f);
    const float sinI = length(cross(d, N)), sinT = length(cross(T, N));
    // Snell's law: sin of the refracted angle = sin of the incident angle / eta.
    EXPECT_NEAR(sinI / eta, sinT, 1e-5f);
    // Differentials against finite differences of the refracted direction
    // (the differential of d is taken at fixed length, as the formula does).
    const float eps = 1e-3f;
    for (int i = 0; i < 2; ++i) {
        const Vector dd = i == 0 ? dd1 : dd2;
        Vector Tp, Tm, u1, u2;
        bool f;
        // Central differences at d ± eps * dd; the differential outputs of these calls are not
        // used.
        refractWithDifferentials(Tp, d + dd * eps, N, eta, f, dd1, dd2, u1, u2);
        refractWithDifferentials(Tm, d - dd * eps, N, eta, f, dd1, dd2, u1, u2);
        expectNear((Tp - Tm) / (2 * eps), i == 0 ? dT1 : dT2, 2e-3f);
    }
    // Leaving the dense side at a grazing angle reflects totally.
    const Vector inside = normalizeVector(Vector(1, 0, 0.3f));
    refractWithDifferentials(T, inside, N, eta, tir, dd1, dd2, dT1, dT2);
    EXPECT_TRUE(tir);
    // Reflected about the surface: the z component flips.
    expectNear(normalizeVector(Vector(1, 0, -0.3f)), T, 1e-6f);
    const Vector b = normalizeVector(T - inside);
    // The differential is reflected in the bisector b as well: dd - 2 (dd · b) b.
    expectNear(dd1 - b * (2 * dot(dd1, b)), dT1, 1e-7f);
}

TEST(ShadingDual, MatchesFiniteDifferences) {
    // f(u, v) = normalise(a x p(u, v)) * |p| / (p.q), with every operation dual.
    const Vector a(0.3f, -1, 0.5f), q(0.2f, -0.5f, 1);
    auto p = [](double u, double v) { return Vector(float(u * u + v), float(std::sin(u) * v), float(1 + u * v)); };
    auto f = [&](double u, double v) {
        // Value, then its derivatives in u and in v.
        const DualVector P(p(u, v), Vector(float(2 * u), float(std::cos(u) * v), float(v)),
                           Vector(1.0f, float(std::sin(u)), float(u)));
        const DualVector c = normalize(cross(a, P));
        const DualFloat pq = dot(P, DualVector(q));
        return (c * length(P)) / pq;
    };
    const double u = 0.7, v = -0.4, h = 1e-3;
    const DualVector r = f(u, v);
    // Relative tolerance, scaled by the larger derivative when it exceeds 1.
    const float tol = 2e-3f * std::max(1.0f, std::max(length(r.d1), length(r.d2)));
    expectNear((f(u + h, v).v - f(u - h, v).v) / float(2 * h), r.d1, tol);
    expectNear((f(u, v + h).v - f(u, v - h).v) / float(2 * h), r.d2, tol);
    // Value 4 with derivatives 1 and -2: s = x^1.5 = 8, ds = 1.5 * 2 * dx gives 3 and -6.
    const DualFloat x(4, 1, -2);
    const DualFloat s = sqrt(x) * x;
    EXPECT_FLOAT_EQ(8.0f, s.v);
    EXPECT_FLOAT_EQ(3.0f, s.d1); // d/dx x^1.5 = 1.5 * 2
    EXPECT_FLOAT_EQ(-6.0f, s.d2);
}

TEST(ShadingNormalize, Rule) {
    // Zero stays zero, and 1e-30 comes back unchanged, while 1e-18 is already scaled to unit
    // length.
    EXPECT_EQ(Vector(0, 0, 0), normalizeVector(Vector(0, 0, 0)));
    EXPECT_EQ(Vector(1e-30f, 0, 0), normalizeVector(Vector(1e-30f, 0, 0)));
    expectNear(Vector(1, 0, 0), normalizeVector(Vector(1e-18f, 0, 0)), 1e-6f);
    expectNear(Vector(0.6f, 0, 0.8f), normalizeVector(Vector(3, 0, 4)), 1e-7f);
}

} // namespace
