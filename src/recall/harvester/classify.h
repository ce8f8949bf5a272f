// Commit classification: skip a commit with a reason, or name the type of
// the note its harvest will produce. Pure; only paths and subject are read.
#pragma once

#include <string_view>
#include <variant>

#include "recall/vault/note.h"

namespace ravel::recall {
struct CommitInfo;
}

namespace ravel::recall::harvester {

/// Why a commit is not harvested.
enum class SkipReason { NoRecallMarker, I18nOnly, GeneratedOnly, EmptyDiff, DocsOnly };

/// "no-recall-marker", "i18n-only", "generated-only", "empty-diff", "docs-only".
std::string_view skip_reason_text(SkipReason reason);

/// Skip with a reason, or harvest into a note of the type ("landmine",
/// "pattern" or "decision").
using CommitClassification = std::variant<SkipReason, NoteType>;

CommitClassification classify(CommitInfo const& commit);

}  // namespace ravel::recall::harvester
