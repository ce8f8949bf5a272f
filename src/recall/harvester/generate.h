// Harvest note generation: the fixed system prompt, the commit shown to the
// model (its diff within a 40,000-byte budget), the reading of the model's
// JSON answer and the note built from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "recall/vault/note.h"
#include "recall/vault/recall_error.h"

namespace ravel::recall {
struct CommitInfo;
}

namespace ravel::recall::harvester {

/// The model's answer.
struct LlmNoteOutput {
    std::string title;
    std::string id_slug;
    std::string body;
    std::vector<std::string> tags;
};

/// The harvester's system text (1,645 bytes).
extern std::string_view const kHarvesterSystemPrompt;
/// Bytes of diff text one payload may carry.
inline constexpr std::size_t kDiffBudget = 40'000;

/// The user text: header, message, then the diffs within the budget.
std::string render_user_payload(CommitInfo const& commit);
/// Reads the answer (a ```json fence around it is removed first).
RecallResult<LlmNoteOutput> parse_response(std::string_view text);
/// The new note: type from classification, trust "high", dated today.
RecallResult<Note> build_note(CommitInfo const& commit, NoteType note_type, LlmNoteOutput output);

}  // namespace ravel::recall::harvester
