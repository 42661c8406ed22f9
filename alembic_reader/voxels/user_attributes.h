// The one-value channels of a voxel taken from arbitrary geometry
// parameters: the user-attribute text and the object id.
//
// userAttributeText walks the parameters in stored order and writes, for
// each one named "zelkUser<Kind>_<attribute>", "<attribute>=<value>;":
//   Kind beginning with "Scalar": a number (readNumberValue), printed as %g;
//   Kind beginning with "Color":  three numbers joined by ",";
//   Kind beginning with "String": the text as stored.
// A parameter without "_", with another prefix or kind, of another type or
// without samples adds nothing; one whose sample cannot be read throws. Whatever their scope,
// attributes give their first value: they describe the whole object.
//
// readObjectIdParam reads "zelkObjectID", an int32 array without
// interpretation, at the floor sample of t: its first element. A parameter
// of another kind or type, without samples or with an empty sample gives
// false (out unchanged); a sample that cannot be read throws.
#pragma once

#include <string>

#include "alembic_reader/archive/archive.h"

namespace ZkUtils {

std::string userAttributeText(const PropertyCompound& params, double t, bool blend);

bool readObjectIdParam(int& out, double t, const PropertyCompound& params);

} // namespace ZkUtils
