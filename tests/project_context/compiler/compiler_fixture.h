// Small builders of claims and candidates for the compiler's tests.
#pragma once

#include <string>
#include <vector>

#include "project_context/compiler/candidate.h"
#include "project_context/model.h"

namespace ravel::project_context::compiler::test {

// The claim comes with one evidence reference, so a test can change evidence_refs.front() directly
// and override just the fields it is about.
inline Claim claim(std::string id, ClaimType type, std::string text, std::vector<std::string> paths = {}) {
    Claim c;
    c.id = std::move(id);
    c.claim_type = type;
    c.claim_text = std::move(text);
    c.scope.project_key = "p";
    c.scope.workspace_key = "w";
    c.scope.paths = std::move(paths);
    c.authority = Authority::StaticTool;
    c.confidence = 0.8F;
    c.status = ClaimStatus::Verified;
    // Reads c.id because the parameter has been moved from. Id c1 gives fp-c1 here and ev-c1
    // below.
    c.source_fingerprint = "fp-" + c.id;
    c.created_at = "2026-01-01T00:00:00.000Z";
    c.updated_at = c.created_at;
    EvidenceRef ref;
    ref.id = "ev-" + c.id;
    ref.source_type = "static_tool";
    // Without paths the URI is file:x and ref.path stays unset; with several paths the first one
    // is the evidence.
    ref.source_uri = "file:" + (c.scope.paths.empty() ? std::string("x") : c.scope.paths.front());
    if (!c.scope.paths.empty()) ref.path = c.scope.paths.front();
    ref.captured_at = c.created_at;
    c.evidence_refs.push_back(ref);
    return c;
}

inline Candidate candidate(Claim c, float fts = 0.0F) {
    Candidate out;
    out.claim = std::move(c);
    out.fts_score = fts;
    return out;
}

}  // namespace ravel::project_context::compiler::test
