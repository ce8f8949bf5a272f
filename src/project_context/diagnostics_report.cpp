/*
 * Turns a diagnostics record, and optionally telemetry, into one plain-text report by appending
 * section after section to a string. Free-form values pass through sanitize, which redacts the
 * whole text first and then splits it into lines, whose words scrub_paths_in_line hands one by one
 * to scrub_path. The telemetry variant settles the home directory once, calls copy_payload with it
 * and appends its own sections, so both halves shorten paths alike. No state is kept between
 * calls.
 */
#include "project_context/diagnostics_report.h"

#include <limits>

#include <fmt/format.h>

#include "core/app_paths.h"
#include "process/redaction.h"
#include "project_context/capability_redaction.h"

namespace ravel::project_context {

namespace {

// substr stops at the end of the string, so a key shorter than 12 characters comes back whole.
std::string key_prefix(std::string const& key) { return key.empty() ? "(base)" : key.substr(0, 12); }

std::string replace_backslashes(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c == '\\') c = '/';
    return out;
}

// A fixed ASCII set, independent of locale; bytes of multi-byte UTF-8 characters never match, so
// words are not split inside one.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Clamping to the signed maximum lets two capped values be subtracted without overflow, as the net
// token total does.
std::int64_t capped(std::uint64_t value) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// The test subtracts b from the maximum instead of adding, so it cannot wrap: with a at max - 1
// and b at 5, a exceeds max - 5 and the result stays at max.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// With home "/home/u/", "/home/u/a/b" becomes "~/a/b", while "/home/u2/a/b" falls through to the
// piece rule and becomes "…/a/b".
std::string scrub_path(std::string_view raw, std::optional<std::string> const& home) {
    std::string const word = replace_backslashes(raw);
    if (home) {
        std::string base = replace_backslashes(*home);
        while (base.ends_with('/')) base.pop_back();
        // A home of "/" is empty once its slashes are stripped; without this test, absolute paths
        // would count as lying below home.
        if (!base.empty()) {
            if (word == base) return "~";
            // The slash after base keeps a sibling directory that merely starts with the same
            // letters from matching.
            if (word.starts_with(base + "/")) return "~/" + word.substr(base.size() + 1);
        }
    }
    std::vector<std::string_view> pieces;
    std::string_view rest = word;
    while (!rest.empty()) {
        auto const slash = rest.find('/');
        auto const piece = rest.substr(0, slash);
        // Empty pieces from leading or doubled slashes are not counted, so "/etc/hosts" has two
        // pieces and is returned unshortened.
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (pieces.size() <= 2) return word;
    return fmt::format("\u2026/{}/{}", pieces[pieces.size() - 2], pieces.back());
}

std::string scrub_paths_in_line(std::string_view line, std::optional<std::string> const& home) {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t const start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // Trailing whitespace ends here with nothing read; going on would append a stray space and
        // an empty word.
        if (i == start) break;
        if (!out.empty()) out += ' ';
        out += scrub_path(line.substr(start, i - start), home);
    }
    return out;
}

std::string sanitize(std::string_view text, std::optional<std::string> const& home) {
    // Redaction has to see the text before lines and paths are cut up, or a secret holding slashes
    // or line breaks would no longer be in one piece.
    std::string const redacted = redact_capability(redact_secrets(text));
    std::string out;
    std::string_view rest = redacted;
    bool first = true;
    // Inner blank lines survive but a final line feed does not: "a\n\nb\n" gives "a\n\nb". The
    // report's formats add their own line ends.
    while (!rest.empty()) {
        auto const feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        if (line.ends_with('\r') && feed != std::string_view::npos) line.remove_suffix(1);
        if (!first) out += '\n';
        out += scrub_paths_in_line(line, home);
        first = false;
        if (feed == std::string_view::npos) break;
        rest.remove_prefix(feed + 1);
    }
    return out;
}

std::string copy_payload(ProjectContextDiagnostics const& d, std::optional<std::string> const& home) {
    auto clean = [&](std::string_view text) { return sanitize(text, home); };
    std::string out = "Ravelthorn Project Context diagnostics\n";
    out += std::string(37, '=') + "\n";
    out += fmt::format("project key:     {}\n", key_prefix(d.project_key));
    out += fmt::format("workspace key:   {}\n", key_prefix(d.workspace_key));
    out += fmt::format("schema version:  {}\n", d.schema_version);
    // Calling scrub_path without the word splitter treats the path as one word, so spaces inside
    // it are kept.
    out += fmt::format("database:        {}\n", scrub_path(d.database_path, home));
    out += fmt::format("disk bytes:      {}\n", d.disk_bytes);
    out += fmt::format("capability mode: {}\n", capability_level_text(d.capability_mode));
    out += fmt::format("last compile:    {} ms\n", d.last_compile_latency_ms);
    out += fmt::format("last abstention: {}\n", d.last_abstention.value_or("none"));
    out += "\nsources\n";
    for (auto const& source : d.sources) {
        // The widths are minimums: a longer id pushes the columns right and is not cut.
        out += fmt::format("  {:<14} healthy={} capability={} completion={} last_run={}\n", clean(source.id),
                           source.healthy ? "true" : "false", capability_level_text(source.capability),
                           completion_state_text(source.completion), source.last_run_at.value_or("never"));
        if (source.message) out += fmt::format("                 note: {}\n", clean(*source.message));
    }
    if (d.sources.empty()) out += "  (none)\n";
    out += "\nexcluded files\n";
    for (auto const& [name, count] : d.excluded_counts) out += fmt::format("  {:<18} {}\n", clean(name), count);
    if (d.excluded_counts.empty()) out += "  (none)\n";
    out += "\nrecent jobs\n";
    for (auto const& job : d.jobs) {
        // The two leading spaces belong to this optional part, so a job without a cancel reason
        // ends its line right after the start time.
        std::string const cancelled = job.cancel_reason ? fmt::format("  cancelled={}", clean(*job.cancel_reason)) : "";
        out += fmt::format("  {:<12} {:<10} {} ms  started={}{}\n", clean(job.kind), clean(job.outcome),
                           job.duration_ms, job.started_at, cancelled);
    }
    if (d.jobs.empty()) out += "  (none)\n";
    out += "\ncorruption history\n";
    for (auto const& entry : d.corruption_history) out += fmt::format("  {}\n", clean(entry));
    if (d.corruption_history.empty()) out += "  (none)\n";
    return out;
}

std::string copy_payload_with_telemetry(ProjectContextDiagnostics const& diagnostics, Telemetry const& telemetry,
                                        std::optional<std::string> home) {
    // If home_dir finds nothing either, home stays unset and paths are shortened by the piece rule
    // alone.
    if (!home)
        if (auto dir = home_dir()) home = dir->string();
    std::string out = copy_payload(diagnostics, home);
    out += "\ncounters\n";
    auto const counters = telemetry.snapshot();
    for (auto const& [name, value] : counters) out += fmt::format("  {:<24} {}\n", sanitize(name, home), value);
    if (counters.empty()) out += "  (none)\n";
    auto const ledger = telemetry.token_ledger();
    // Saturating addition keeps a huge ledger from wrapping round to a small sum that would look
    // like a gain.
    std::uint64_t const spent =
        sat_add(sat_add(sat_add(ledger.foreground_added, ledger.phase_tool), ledger.background_deterministic),
                ledger.llm_maintenance);
    out += "\ntokens (estimates)\n";
    out += fmt::format("  foreground saved         {}\n", ledger.foreground_saved);
    out += fmt::format("  foreground added         {}\n", ledger.foreground_added);
    out += fmt::format("  phase tool               {}\n", ledger.phase_tool);
    out += fmt::format("  background deterministic {}\n", ledger.background_deterministic);
    out += fmt::format("  llm maintenance          {}\n", ledger.llm_maintenance);
    // Goes negative when more was spent than saved: 100 saved against 250 spent prints -150.
    out += fmt::format("  net total                {}\n", capped(ledger.foreground_saved) - capped(spent));
    auto const usage = telemetry.citation_usage();
    out += "\ncitation usage\n";
    out += fmt::format("  issued     {}\n  observed   {}\n  inferred   {}\n  unobserved {}\n", usage.issued,
                       usage.observed, usage.inferred, usage.unobserved);
    out += "\nphase usage\n";
    out += fmt::format("  queries      {}\n  missed phase {}\n", telemetry.counter("phase_queries"),
                       telemetry.counter("missed_phase_calls"));
    out += "\nagent reports\n";
    out += fmt::format("  accepted   {}\n  discarded  {}\n", telemetry.counter("reports_accepted"),
                       telemetry.counter("reports_discarded"));
    out += "\nruntime proofs\n";
    out += fmt::format("  verified    {}\n  provisional {}\n", telemetry.counter("runtime_proofs_verified"),
                       telemetry.counter("runtime_proofs_provisional"));
    // Unlike the lists above, this section is left out altogether when no ceiling event is on
    // record.
    if (auto disk = telemetry.last_disk_ceiling()) {
        std::string const reason = disk->reason ? " reason=" + sanitize(*disk->reason, home) : "";
        out += "\ndisk ceiling\n";
        out += fmt::format("  ceiling={} threshold={} before={} after={} pruned={} degraded={}{}\n", disk->ceiling,
                           disk->threshold, disk->before, disk->after, disk->pruned, disk->degraded, reason);
    }
    return out;
}

}  // namespace ravel::project_context
