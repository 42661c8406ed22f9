// Names of the plain value types.
#include "alembic_reader/archive/pod_type.h"

namespace ZkUtils {

const char* podTypeName(PodType pod)
{
    // Indexed by PodType's numeric value, so this order must match the enum; any value at or past
    // kPodTypeCount gives "unknown".
    static const char* const names[kPodTypeCount] = {
        "bool_t", "uint8_t", "int8_t", "uint16_t", "int16_t", "uint32_t", "int32_t",
        "uint64_t", "int64_t", "float16_t", "float32_t", "float64_t", "string", "wstring"};
    return unsigned(pod) < unsigned(kPodTypeCount) ? names[unsigned(pod)] : "unknown";
}

} // namespace ZkUtils
