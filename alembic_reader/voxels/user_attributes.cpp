// User-attribute text and the object id from arbitrary geometry parameters.
#include "alembic_reader/voxels/user_attributes.h"

#include <cstdio>

#include "alembic_reader/sampling/sample_interval.h"
#include "alembic_reader/sampling/single_value.h"
#include "alembic_reader/voxels/alembic_voxel.h"

namespace ZkUtils {
namespace {

constexpr const char kUserPrefix[] = "zelkUser";
// The length leaves out the terminating null, so it is the 8 characters of "zelkUser", the offset
// where the kind word begins.
constexpr size_t kUserPrefixLength = sizeof kUserPrefix - 1;

void appendNumber(std::string& text, float value)
{
    char buf[32];
    // %g keeps at most six significant digits, so 0.1f is written as "0.1" and 1234567.0f as
    // "1.23457e+06".
    std::snprintf(buf, sizeof buf, "%g", double(value));
    text += buf;
}

bool startsWith(const std::string& s, size_t at, const char* word)
{
    return s.compare(at, std::char_traits<char>::length(word), word) == 0;
}

} // namespace

std::string userAttributeText(const PropertyCompound& params, double t, bool blend)
{
    std::string text;
    if (!params.valid()) return text;
    // The text follows the parameters' stored order, and two parameters naming the same attribute
    // both append their pair.
    for (size_t i = 0; i < params.numProperties(); ++i) {
        const PropertyInfo& header = params.info(i);
        const std::string& name = header.name;
        // The first '_' splits the name: for "zelkUserScalar_gain" bar is 14, the kind is "Scalar"
        // and the attribute is "gain".
        const size_t bar = name.find('_');
        // Requiring bar to be at least the prefix length keeps the underscore after the prefix, so
        // the substr below never starts inside it.
        if (bar == std::string::npos || bar < kUserPrefixLength || name.compare(0, kUserPrefixLength, kUserPrefix) != 0)
            continue;
        const std::string attribute = name.substr(bar + 1);
        // A value of another type adds nothing; one that cannot be read
        // fails the build.
        ErrorChain unreadable;
        // Only the start of the kind is compared, so "zelkUserScalarX_a" is read as a scalar too.
        if (startsWith(name, kUserPrefixLength, "Scalar")) {
            float v = 0.0f;
            if (!readNumberValue(v, t, header, params, name, blend, &unreadable)) {
                throwIfError(unreadable);
                continue;
            }
            text += attribute + "=";
            appendNumber(text, v);
            text += ";";
        } else if (startsWith(name, kUserPrefixLength, "Color")) {
            Color c;
            if (!readColorValue(c, t, header, params, name, blend, &unreadable)) {
                throwIfError(unreadable);
                continue;
            }
            text += attribute + "=";
            appendNumber(text, c.r);
            text += ",";
            appendNumber(text, c.g);
            text += ",";
            appendNumber(text, c.b);
            text += ";";
        } else if (startsWith(name, kUserPrefixLength, "String")) {
            std::string value;
            if (!readStringValue(value, t, header, params, name, &unreadable)) {
                throwIfError(unreadable);
                continue;
            }
            text += attribute + "=" + value + ";";
        }
    }
    return text;
}

bool readObjectIdParam(int& out, double t, const PropertyCompound& params)
{
    if (!params.valid()) return false;
    const PropertyInfo* header = params.find("zelkObjectID");
    if (!header || header->kind != PropertyKind::Array || header->pod != PodType::Int32 ||
        !header->interpretation().empty())
        return false;
    ArrayProperty ids;
    if (params.array("zelkObjectID", ids) || !ids.valid() || ids.numSamples() == 0) return false;
    int64_t fl = 0, ce = 0;
    // Of the floor and ceiling sample indices around t, only the floor fl is read.
    findSampleInterval(t, ids.timing(), ids.numSamples(), fl, ce);
    SampleView sample;
    throwIfError(ids.readSample(uint64_t(fl), sample));
    if (sample.valueCount() == 0) return false;
    // Only the first element is taken; any further ids in the sample are ignored.
    out = sample.value<int32_t>(0);
    return true;
}

} // namespace ZkUtils
