/*
 * Folds a session's new changelog entries into its stored digest. Entries whose turn index lies
 * above the last turn of the stored digest are put oldest first, cut into batches and sent one
 * prompt at a time to the changelog provider. Each reply is unwrapped to Markdown, saved with the
 * highest turn it covers, and handed to the next prompt as the previous summary, so batches must
 * run in order. The saved turn is the cursor that keeps a later run from folding the same steps in
 * twice.
 */
#include "changelog/digest.h"

#include <algorithm>

#include <fmt/format.h>

#include "changelog/digest_envelope.h"
#include "changelog/grounding.h"
#include "changelog/limits.h"
#include "core/text.h"
#include "core/time_format.h"
#include "settings/app_settings.h"
#include "storage/changelog_entries.h"

namespace ravel::changelog {

namespace {

// Together these limits let one call fold in at most 480 entries; whatever is left stays above the
// saved turn and is picked up by a later call.
constexpr std::size_t kBatchSize = 60;
constexpr std::size_t kMaxBatches = 8;
constexpr std::size_t kBulletsShown = 6;
constexpr std::size_t kFilesShown = 8;

// The four section headings must stay the same as those known_section yields in
// digest_envelope.cpp, so that a reply in JSON sections ends up under the same titles as one in
// Markdown.
constexpr std::string_view kDigestSystemText =
    "You maintain the running summary of ONE coding session. You receive the previous summary (may be empty), the "
    "session's goal, and the steps completed since \u2014 each with verified file changes and line counts. Produce "
    "the UPDATED summary as markdown, replacing the previous one entirely.\n"
    "\n"
    "Structure \u2014 exactly these sections, omitting any that would be empty:\n"
    "## Objective\n"
    "1-2 sentences: what this session is working toward.\n"
    "## Accomplished\n"
    "Bullets grouped by theme (not chronology). Each bullet: what was achieved and where (name real "
    "files/components), in outcome language (\"Workflow definitions now support X\"), not activity language "
    "(\"edited file Y\").\n"
    "## In progress / open\n"
    "What was started but not finished, requests that were redirected, and known failures (failing tests, "
    "unresolved errors).\n"
    "## Current state\n"
    "One compact line: totals (files touched, +/\u2212 lines, tests added), last build/test outcome if evidenced, "
    "current branch.\n"
    "\n"
    "Rules:\n"
    "- Only claim changes supported by the verified step evidence. User prompts and assistant text are "
    "intent/context, never proof.\n"
    "- Merge, don't append: fold new steps into existing themes; drop superseded statements (a bug introduced then "
    "fixed later is ONE line, not two).\n"
    "- Repeated or retried prompts are ONE item.\n"
    "- Plain professional tone. No filler, no praise, no speculation. At most 250 words. Return ONLY the markdown "
    "summary \u2014 no preamble, no code fences.";

// Prefers file_stats, which carries status and line counts, and falls back to the bare paths of
// files_changed. With 11 files, 8 are listed and a closing line says 3 more (11 total), so the
// provider can tell that the list is cut.
std::string digest_step_files(ChangelogEntry const& entry) {
    std::vector<std::string> lines;
    std::size_t total = 0;
    if (!entry.file_stats.empty()) {
        total = entry.file_stats.size();
        for (std::size_t i = 0; i < total && i < kFilesShown; ++i) {
            auto const& f = entry.file_stats[i];
            lines.push_back(fmt::format("    {} {} (+{} \u2212{})", f.status, f.path, f.added, f.removed));
        }
    } else if (!entry.files_changed.empty()) {
        total = entry.files_changed.size();
        for (std::size_t i = 0; i < total && i < kFilesShown; ++i)
            lines.push_back(fmt::format("    {}", entry.files_changed[i]));
    } else {
        return "  files: none\n";
    }
    std::string out = "  files:\n" + join(lines, "\n") + "\n";
    if (total > kFilesShown)
        out += fmt::format("    \u2026 and {} more files ({} total)\n", total - kFilesShown, total);
    return out;
}

}  // namespace

std::string_view digest_system_text() { return kDigestSystemText; }

// Unwrapping on read as well as on write means that a row still holding a fenced reply opens to
// its Markdown. The values are positional and must follow the field order of SessionDigest.
SessionDigest normalize_stored_digest(SessionDigestRow const& row) {
    return {row.session_id, summarizer::unwrap_digest_envelope(row.digest), row.updated_at, row.last_turn_index};
}

std::string build_session_digest_input(std::optional<std::string> const& goal,
                                       std::optional<std::string> const& previous,
                                       std::span<ChangelogEntry const> batch, std::size_t remaining) {
    std::string out;
    if (goal && !trim(*goal).empty()) out += fmt::format("Session goal: {}\n", trim(*goal));
    // A blank previous summary counts as none, so the provider is told that this is the first
    // update instead of getting an empty section.
    if (previous && !trim(*previous).empty())
        out += fmt::format("\nPrevious summary:\n{}\n", trim(*previous));
    else
        out += "\nPrevious summary: (none \u2014 this is the first update)\n";
    out += "\nNew steps since the previous summary (oldest first):\n";
    // Descriptions share a budget of 60000 with a floor of 600 each: 10 entries get 6000 apiece, a
    // full batch of 60 gets 1000, and the floor takes over above 100 entries. The check for an
    // empty batch prevents a division by zero.
    std::size_t const budget = batch.empty() ? 600 : std::max<std::size_t>(600, 60000 / batch.size());
    for (auto const& e : batch) {
        // Turn index 0 is shown as Step 1. Widening to 64 bits first keeps the addition from
        // overflowing at the largest 32-bit index.
        out += fmt::format("Step {} [{}] {}\n  {}\n", static_cast<std::int64_t>(e.turn_index) + 1, e.category,
                           e.headline, limits::bounded_text(e.description, budget));
        auto bullets = split_technical_bullets(e.technical_details);
        // Nine bullets give six lines followed by "(+3 more bullets)".
        for (std::size_t i = 0; i < bullets.size() && i < kBulletsShown; ++i)
            out += fmt::format("    \u2022 {}\n", bullets[i]);
        if (bullets.size() > kBulletsShown) out += fmt::format("    (+{} more bullets)\n", bullets.size() - kBulletsShown);
        if (!trim(e.tools_summary).empty()) out += fmt::format("  tools: {}\n", trim(e.tools_summary));
        out += digest_step_files(e);
        // Tests and branch are added only when there is something to show, as in "+12 −3, tests
        // added: 2, branch: main".
        out += fmt::format("  +{} \u2212{}{}{}\n", e.lines_added, e.lines_removed,
                           e.tests_added >= 1 ? fmt::format(", tests added: {}", e.tests_added) : std::string(),
                           e.branch.empty() ? std::string() : fmt::format(", branch: {}", e.branch));
    }
    if (remaining != 0)
        out += fmt::format(
            "\n({} further steps have not been folded in yet and will follow in the next update.)\n", remaining);
    return out;
}

std::expected<std::optional<SessionDigest>, std::string> read_session_digest(Database& db,
                                                                            std::string_view session_id) {
    auto row = ravel::get_session_digest(db, session_id);
    if (!row) return std::unexpected(row.error().message());
    // A session without a digest is a normal result, kept apart from a database failure, which
    // travels in the outer expected.
    if (!*row) return std::optional<SessionDigest>();
    return std::optional<SessionDigest>(normalize_stored_digest(**row));
}

std::expected<SessionDigest, std::string> generate_session_digest(Database& db, std::string_view session_id,
                                                                  SettingsReader const& read_settings,
                                                                  std::chrono::milliseconds provider_time_limit) {
    // Settings are read once, so credentials, endpoints and logging stay the same for all batches
    // of this call.
    auto const settings = read_settings();
    if (!settings) return std::unexpected(settings.error());
    if (!settings->changelog_enabled) return std::unexpected(std::string("Changelog is disabled"));
    auto credentials = changelog_provider_credentials(*settings);
    if (!credentials) return std::unexpected(std::string("NO_API_KEY"));

    auto stored_row = ravel::get_session_digest(db, session_id);
    if (!stored_row) return std::unexpected(stored_row.error().message());
    std::optional<SessionDigest> stored;
    if (*stored_row) stored = normalize_stored_digest(**stored_row);
    // With no stored digest the cursor is -1, which lets turn 0 pass the strictly greater test
    // below.
    std::int32_t const last = stored ? stored->last_turn_index : -1;

    auto rows = list_changelog_entries(db, session_id);
    if (!rows) return std::unexpected(rows.error().message());
    std::vector<ChangelogEntry> kept;
    for (auto const& row : *rows) {
        auto entry = changelog_entry_from_row(row);
        if (entry.turn_index > last) kept.push_back(std::move(entry));
    }
    // The prompt promises the oldest step first, so the listing order is turned round before
    // batches are cut from it.
    std::reverse(kept.begin(), kept.end());
    // Nothing new means no provider call: the stored digest is returned unchanged, and only a
    // session that has neither digest nor entries gets the error.
    if (kept.empty()) {
        if (stored) return *stored;
        return std::unexpected(std::string("NO_ENTRIES"));
    }
    auto goal = get_session_goal(db, session_id);
    // The goal is optional context, so a failure to read it is treated like a missing goal and
    // does not stop the digest.
    std::optional<std::string> const goal_text = goal ? *goal : std::nullopt;

    std::optional<std::string> summary = stored ? std::optional<std::string>(stored->digest) : std::nullopt;
    std::string updated_at = stored ? stored->updated_at : std::string();
    std::int32_t last_turn = last;
    bool succeeded = false;
    std::string error;
    providers::ProviderClient const client{providers::ServiceEndpoints::from_settings(*settings),
                                            provider_time_limit};
    // For 130 kept entries the batches are 0-59, 60-119 and 120-129, with 70, 10 and 0 passed as
    // remaining. The bounds check also keeps entries.front() from meeting an empty span.
    for (std::size_t batch = 0; batch < kMaxBatches && batch * kBatchSize < kept.size(); ++batch) {
        std::size_t const begin = batch * kBatchSize;
        std::size_t const end = std::min(kept.size(), begin + kBatchSize);
        std::span<ChangelogEntry const> entries(kept.data() + begin, end - begin);
        std::int32_t batch_max = entries.front().turn_index;
        // Takes the highest turn of the batch instead of trusting the position of the last entry,
        // since this value becomes the cursor.
        for (auto const& e : entries) batch_max = std::max(batch_max, e.turn_index);
        std::string const prompt = build_session_digest_input(goal_text, summary, entries, kept.size() - end);
        auto reply = providers::call_provider_text(client, credentials->provider, credentials->api_key,
                                                    credentials->model, kDigestSystemText, prompt, "off");
        // Logged before the reply is checked, so failed calls are recorded too, with zero tokens
        // and their error.
        log_changelog_api_call(db, *settings, session_id, credentials->provider, credentials->model,
                               reply ? ProviderCallOutcome{reply->input_tokens, reply->output_tokens, std::nullopt}
                                     : ProviderCallOutcome{0, 0, reply.error()},
                               "Failed to insert API log entry for session digest");
        if (!reply) {
            error = reply.error();
            break;
        }
        std::string text = summarizer::unwrap_digest_envelope(reply->text);
        // An empty text must not replace the previous summary or move the cursor past steps that
        // were never summarised.
        if (text.empty()) {
            error = "Digest provider returned an empty summary";
            break;
        }
        summary = std::move(text);
        last_turn = batch_max;
        updated_at = rfc3339_utc();
        succeeded = true;
        // Saving after each batch keeps finished work when a later one fails: if batch 3 breaks
        // off, the cursor stands at the end of batch 2. A failed write ends the call at once,
        // though earlier batches remain stored.
        if (auto written = upsert_session_digest(db, session_id, *summary, updated_at, last_turn); !written)
            return std::unexpected(written.error().message());
    }
    // The error is reported only if no batch got through; after at least one success the caller
    // gets that digest, and the remaining entries wait for the next call.
    if (!succeeded) return std::unexpected(error);
    return SessionDigest{std::string(session_id), *summary, updated_at, last_turn};
}

}  // namespace ravel::changelog
