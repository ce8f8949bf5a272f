// Live-fire capability checks: a claimed database or provider key of a
// project exercised once against the real service, with credentials taken
// only from the project's own environment files. Results name variables,
// never their values, and are not stored here.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "project_files/capability_record.h"

namespace ravel::project_files {

/// The base addresses of the provider key checks ("/v1/messages",
/// "/v1/models" and "/v1beta/models" are appended).
struct LiveFireHosts {
    std::string anthropic = "https://api.anthropic.com";
    std::string openai = "https://api.openai.com";
    std::string gemini = "https://generativelanguage.googleapis.com";
};

/// Name → value from .env, .env.local, .env.development(.local),
/// .env.production(.local), later files winning; empty names and values
/// skipped. Never fails.
std::map<std::string, std::string> read_env_values_for_live_fire(std::string const& project_path);

/// One result per id, in order; checks run one after another.
std::vector<ProbedCapability> live_fire_capabilities(std::string const& project_path,
                                                     std::vector<std::string> const& capability_ids,
                                                     LiveFireHosts const& hosts,
                                                     std::chrono::system_clock::time_point now);

}  // namespace ravel::project_files
