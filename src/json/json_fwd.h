// Json named without the whole JSON library: for headers that only pass
// values by reference or pointer. A file that builds, reads or copies values
// includes json/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace ravel {

/// A JSON value whose objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

}  // namespace ravel
