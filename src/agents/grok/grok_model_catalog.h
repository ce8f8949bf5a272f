// The model picker's list for a Grok Build session, read from the models the
// Grok CLI announces under `_meta.modelState` of its "initialize" answer.
#pragma once

#include "json/json_fwd.h"

namespace ravel::agents::acp {

/// The announced models as `CliModelInfo` objects ("value", "displayName",
/// "description", "isDefault", and for models with effort levels
/// "supportsEffort", "supportedEffortLevels", "defaultEffort"), in announced
/// order. Never fails: an answer without the expected members gives [].
Json grok_catalog_as_cli_model_infos(Json const& initialize_result);

}  // namespace ravel::agents::acp
