// The Codex policy of a session, as pinned per project in the settings.
#pragma once

#include "json/read.h"

namespace ravel {

/// The Codex sandbox level.
enum class CodexSandbox { ReadOnly, WorkspaceWrite, DangerFullAccess };

/// The Codex approval policy.
enum class CodexApproval { Never, OnRequest, Untrusted };

/// Sandbox, approval and network access of one Codex session.
struct CodexSessionPolicy {
    CodexSandbox sandbox = CodexSandbox::ReadOnly;
    CodexApproval approval = CodexApproval::Never;
    bool network_access = false;
    bool operator==(CodexSessionPolicy const&) const = default;
};

}  // namespace ravel

RAVEL_JSON_DECLARE(ravel::CodexSandbox)
RAVEL_JSON_DECLARE(ravel::CodexApproval)
RAVEL_JSON_DECLARE(ravel::CodexSessionPolicy)
