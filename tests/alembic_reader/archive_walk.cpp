// Visiting every object, property and sample of an archive.
#include "tests/alembic_reader/archive_walk.h"

#include <string>
#include <vector>

using namespace ZkUtils;

namespace abctest {

namespace {

// Walks depth-first: an object counts itself, walks its property compound, then its children in
// order. Compounds recurse into nested compounds or read every sample of their scalar and array
// properties. The caller's counts are updated in place, so the totals reached before an error stay
// visible.
struct Walker {
    WalkCounts& counts;
    const WalkLimits& limits;

    // Checked only before each loop step, so a call that is already running still finishes its own
    // counting. For example, with maxSamples = 100000, no further sample, property or child is
    // visited once the 100000th sample has been counted.
    bool full() const { return counts.objects >= limits.maxObjects || counts.samples >= limits.maxSamples; }

    ErrorChain sample(const SampleView& s)
    {
        ErrorChain err;
        ++counts.samples;
        counts.sampleBytes += s.byteSize();
        // A key mismatch is only counted and never stops the walk; with checkKeys off, keys are
        // not compared at all.
        if (limits.checkKeys && !s.keyMatches()) ++counts.badKeys;
        // The decoded texts are thrown away; the read happens only so that bad string data comes
        // back as an error. Other pod types decode nothing and return the empty chain.
        if (s.pod() == PodType::String) {
            std::vector<std::string> texts;
            err = s.readStrings(texts);
        } else if (s.pod() == PodType::WString) {
            std::vector<std::u32string> texts;
            err = s.readWideStrings(texts);
        }
        return err;
    }

    template <class P>
    ErrorChain samples(const P& p)
    {
        ErrorChain err;
        for (uint64_t i = 0; i < p.numSamples() && !full(); ++i) {
            SampleView s;
            // The assignments inside the condition let whichever step fails first be returned, and
            // a sample that cannot be read is never counted.
            if ((err = p.readSample(i, s)) || (err = sample(s))) return err;
        }
        return err;
    }

    ErrorChain compound(const PropertyCompound& c)
    {
        ErrorChain err;
        for (size_t i = 0; i < c.numProperties() && !full(); ++i) {
            ++counts.properties;
            const PropertyInfo& info = c.info(i);
            if (info.kind == PropertyKind::Compound) {
                PropertyCompound sub;
                if ((err = c.compound(i, sub)) || (err = compound(sub))) return err;
            } else if (info.kind == PropertyKind::Scalar) {
                ScalarProperty p;
                if ((err = c.scalar(i, p)) || (err = samples(p))) return err;
            } else {
                ArrayProperty p;
                if ((err = c.array(i, p)) || (err = samples(p))) return err;
            }
        }
        return err;
    }

    ErrorChain object(const ArchiveObject& o)
    {
        ErrorChain err;
        ++counts.objects;
        // The object's own properties are walked before its children, so their errors come out
        // first and stop the children from being visited.
        if ((err = compound(o.properties()))) return err;
        for (size_t i = 0; i < o.numChildren() && !full(); ++i) {
            ArchiveObject child;
            if ((err = o.child(i, child)) || (err = object(child))) return err;
        }
        return err;
    }
};

} // namespace

ErrorChain walkArchive(const AlembicArchive& archive, WalkCounts& counts, const WalkLimits& limits)
{
    // Counts are not reset here, so values already in the caller's struct are added to.
    Walker w{counts, limits};
    return w.object(archive.top());
}

} // namespace abctest
