#pragma once
#include <string>

namespace velmora::retrieval::internal {

// The shortest decimal that reads back as `v`, written without an exponent
// ("0.5", "1", "10000000000000000", "0.0000001"); "NaN", "inf", "-inf".
[[nodiscard]] std::string display_f32(float v);

}  // namespace velmora::retrieval::internal
