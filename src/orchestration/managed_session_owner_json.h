// The one JSON reader of a managed session's owner: an object with "runId",
// "stepId" and "attempt" (other keys ignored) or an array of the three in
// that order. Session creation and every managed-session command read it.
#pragma once

#include "json/read.h"
#include "orchestration/managed_session_spawn.h"

RAVEL_JSON_DECLARE(ravel::OrchestrationAgentSessionOwner)
