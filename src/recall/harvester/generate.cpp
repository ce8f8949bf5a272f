/*
 * Covers both ends of the exchange with the model: the text it is sent and the note made from its
 * answer. render_user_payload lays out the commit under a byte budget, parse_response turns the
 * answer into an LlmNoteOutput, and build_note combines that with the commit's own hash and paths.
 * Unusable answers come back as config errors from the last two, so no note exists unless both
 * succeed.
 */
#include "recall/harvester/generate.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/unicode.h"
#include "json/record.h"
#include "recall/git/commit_reader.h"
#include "recall/vault/calendar.h"
#include "recall/vault/recall_text.h"
#include "recall/vault/slug.h"

RAVEL_JSON_DECLARE(ravel::recall::harvester::LlmNoteOutput)

namespace ravel::json {

template <>
struct RecordSpec<recall::harvester::LlmNoteOutput> {
    using T = recall::harvester::LlmNoteOutput;
    static constexpr std::string_view name = "LlmNoteOutput";
    static constexpr bool allow_array = false;
    // These keys must agree with the JSON shape described in kHarvesterSystemPrompt. An answer
    // without "tags" is still accepted, while the other three are required.
    static constexpr FieldSpec fields[] = {required<&T::title>("title"), required<&T::id_slug>("id_slug"),
                                           required<&T::body>("body"), optional<&T::tags>("tags")};
};

}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::recall::harvester::LlmNoteOutput)

namespace ravel::recall::harvester {

// Rule 1 matches what the fidelity check later measures: tokens of the body are looked up in
// changed paths and changed lines. Loosening it here would lead to more flagged notes.
std::string_view const kHarvesterSystemPrompt =
    "You are the Recall Harvester for a coding assistant. Given a git commit's diff and message, you produce ONE "
    "structured memory note that captures the durable lesson.\n"
    "\n"
    "NON-NEGOTIABLE RULES:\n"
    "1. EVERY factual claim in the body must be verifiable in the diff (look at the +/- lines and file paths). If you "
    "cannot trace a claim to a specific +/- line, DO NOT include it.\n"
    "2. The commit message tells you the WHY. Quote relevant phrases in a \"## Why (from commit message)\" section. "
    "Never blend message-sourced claims with diff-sourced claims.\n"
    "3. If the message claims something the diff doesn't support, record this under a \"## Discrepancies\" section. "
    "Never silently swallow the contradiction.\n"
    "4. Be specific. Reference real file paths and real symbol names from the diff. Avoid generic platitudes "
    "(\"improves maintainability\", \"follows best practices\").\n"
    "5. The note must teach a future reader something they couldn't get from the diff alone. If the diff is purely "
    "mechanical (rename, formatting) and you have nothing to add, return an empty body and let the orchestrator "
    "skip.\n"
    "\n"
    "OUTPUT \u2014 strict JSON, no markdown, no commentary:\n"
    "{\n"
    "  \"title\": \"<short, factual; 80 chars max>\",\n"
    "  \"id_slug\": \"<kebab-case, immutable; derived from title>\",\n"
    "  \"body\": \"<markdown with ## sections>\",\n"
    "  \"tags\": [\"lowercase\", \"kebab-case\"]\n"
    "}\n"
    "\n"
    "Body structure (omit sections that don't apply, in this order):\n"
    "## What changed\n"
    "<one paragraph summarizing the diff>\n"
    "\n"
    "## Why (from commit message)\n"
    "<quoted phrases or paraphrase explicitly labelled as message-sourced>\n"
    "\n"
    "## Future trigger\n"
    "<when this note should bite a future change>\n"
    "\n"
    "## Discrepancies\n"
    "<only if message and diff disagree>";

namespace {

// Added on top of the budget, so a truncated payload carries slightly more than kDiffBudget after
// its header.
constexpr std::string_view kTruncationMarker = "\n\u2026[diff truncated to fit context budget]\n";

}  // namespace

// Header and commit message are written in full and do not count against the budget.
std::string render_user_payload(CommitInfo const& commit) {
    std::string out = fmt::format("COMMIT: {}\nAUTHOR: {} <{}>\nDATE: {}\n\n", commit.hash, commit.author_name,
                                  commit.author_email, utc_display(commit.authored_at));
    out += fmt::format("COMMIT MESSAGE:\n{}\n\nDIFF:\n", commit.message);
    // Shared by the files in commit order. With diffs of 30,000 and 15,000 bytes the first goes in
    // whole, the second is cut to at most the 10,000 left, and later files are dropped.
    std::size_t budget = kDiffBudget;
    for (auto const& file : commit.files) {
        std::string_view const diff = file.diff;
        out += utf8_prefix(diff, std::min(budget, diff.size()));
        out += '\n';
        if (diff.size() >= budget) {
            out += kTruncationMarker;
            break;
        }
        // The diff is smaller than the budget here, so the unsigned subtraction cannot wrap and at
        // least one byte remains for the next file.
        budget -= diff.size();
    }
    return out;
}

RecallResult<LlmNoteOutput> parse_response(std::string_view text) {
    auto const cleaned = strip_json_fence(text);
    // Both failures below quote an excerpt of the answer, so the error shows what the model sent.
    auto const failed = [&](std::string const& why) {
        return std::unexpected(RecallError::config(
            fmt::format("harvester LLM returned malformed JSON: {} (got: {})", why, excerpt(cleaned, 200))));
    };
    auto parsed = parse_json(cleaned, DuplicateKeys::KeepAll);
    if (!parsed) return failed(parsed.error().message);
    // Text that is valid JSON but does not fit the record fails here, apart from the syntax errors
    // above.
    auto output = json::read<LlmNoteOutput>(*parsed);
    if (!output) return failed(output.error());
    return std::move(*output);
}

RecallResult<Note> build_note(CommitInfo const& commit, NoteType note_type, LlmNoteOutput output) {
    auto const title = trim(output.title);
    if (title.empty()) return std::unexpected(RecallError::config("LLM returned empty title"));
    // The title stands in only for a blank id_slug. An id_slug with text that slugify reduces to
    // nothing is an error, not a reason to fall back.
    auto const slug = slugify(trim(output.id_slug).empty() ? output.title : output.id_slug);
    if (slug.empty()) return std::unexpected(RecallError::config("LLM returned an unusable id_slug"));
    Note note;
    // Provisional: harvest_commit may add a suffix when the vault already has this id.
    note.id = slug;
    note.note_type = note_type;
    note.title = std::string(title);
    note.body = std::string(trim(output.body));
    note.status = Status::Active;
    // A starting value, which harvest_commit lowers to Medium when the fidelity check flags the
    // body.
    note.trust = Trust::High;
    note.discovered = note.last_verified = today_utc();
    note.source_commits = {commit.hash};
    note.source_paths = commit.touched_paths();
    // The prompt asks for lower-case tags, but the answer may not comply.
    for (auto const& tag : output.tags) note.tags.push_back(unicode_full_lower(tag));
    return note;
}

}  // namespace ravel::recall::harvester
