// The triage of a scan's new findings: a language model, named by the
// user's changelog provider settings, gives each a one-sentence probable
// root cause, stored as its diagnosis with the status "triaged".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "monitoring/commands/scan_run.h"

namespace ravel::monitoring {

/// Prompt in, reply text or error text out.
using TriageFn = std::function<std::expected<std::string, std::string>(std::string const& prompt)>;

/// The triage function of the current settings, or none when they name no
/// provider with a key.
std::optional<TriageFn> build_triage_fn();

/// Sends the findings in batches of 10 and writes the diagnoses back; every
/// problem becomes a message in warnings.
void triage_findings(TriageFn const& fn, Database& db, std::vector<MonitorFinding> const& findings,
                     std::int64_t now, std::vector<std::string>& warnings);

}  // namespace ravel::monitoring
