// Forward declaration of the JSON value type, for headers that only name it.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tarvel {
using Json = nlohmann::json;
}  // namespace tarvel
