/*
 * Turns an optional into its JSON value, writing null when nothing is held.
 */
#include "team/team_json.h"

namespace ravel::team {

Json number_or_null(std::optional<double> value) {
    return value ? Json(*value) : Json(nullptr);
}

Json text_or_null(std::optional<std::string> const& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace ravel::team
