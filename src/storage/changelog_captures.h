// Changelog captures: an entry stored together with its private capture
// record, and the one-time claim and completion through which a summarizer
// replaces the entry's texts exactly once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/changelog_entries.h"
#include "storage/database.h"

namespace ravel {

/// Where the next captured turn of a session stands.
struct ChangelogCapturePosition {
    /// The snapshot of the session's latest entry that has one.
    struct PreviousBase {
        std::string snapshot_tree;
        std::optional<std::string> branch;
        bool operator==(PreviousBase const&) const = default;
    };
    std::int32_t next_turn_index = 0;
    std::optional<PreviousBase> previous_base;

    bool operator==(ChangelogCapturePosition const&) const = default;
};

/// What the latest capture of a session recorded.
struct LatestChangelogCaptureContext {
    std::string entry_id;
    std::string user_prompt;
    bool has_verified_changes = false;
    std::string created_at;

    bool operator==(LatestChangelogCaptureContext const&) const = default;
};

/// Everything one captured turn stores: the entry's columns and the capture's.
struct SecureChangelogCapture {
    std::string capture_id;
    std::string nonce;
    std::string entry_id;
    std::string session_id;
    std::string timestamp;
    std::string headline;
    std::string description;
    std::string category;
    std::string files_changed;
    std::int32_t turn_index = 0;
    std::string technical_details;
    std::string tools_summary;
    std::int32_t lines_added = 0;
    std::int32_t lines_removed = 0;
    std::int32_t tests_added = 0;
    std::string commit_hash;
    std::string branch;
    std::string snapshot_tree;
    std::string file_stats;
    std::string base_tree;
    std::string implementation_evidence;
    std::string user_prompt;
    std::string assistant_summary;
    std::string tools_used;
    std::string session_mode;
    bool has_verified_changes = false;
    std::optional<std::string> attributable_commit_subject;
};

/// A capture taken for summarizing, with its entry.
struct ClaimedChangelogCapture {
    std::string capture_id;
    std::string entry_id;
    std::string session_id;
    std::string implementation_evidence;
    std::string user_prompt;
    std::string assistant_summary;
    std::string tools_used;
    std::string session_mode;
    bool has_verified_changes = false;
    std::optional<std::string> attributable_commit_subject;
    std::int64_t version = 0;
    ChangelogEntryRow entry;

    bool operator==(ClaimedChangelogCapture const&) const = default;
};

/// The summary texts a completion writes into the entry.
struct ChangelogSummaryTexts {
    std::string headline;
    std::string description;
    std::string category;
    std::string technical_details;
    std::string tools_summary;
};

Result<ChangelogCapturePosition> changelog_capture_position(Database& db, std::string_view session_id);
/// The capture whose entry has the highest turn index; absent when none.
Result<std::optional<LatestChangelogCaptureContext>> latest_changelog_capture_context(Database& db,
                                                                                       std::string_view session_id);
/// Stores the entry and its "pending" capture together; returns the entry as stored.
Result<ChangelogEntryRow> insert_secure_changelog_capture(Database& db, SecureChangelogCapture const& capture);
/// "pending" → "summarizing" when id, nonce and session match; exactly once.
Result<ClaimedChangelogCapture> claim_changelog_capture(Database& db, std::string_view capture_id,
                                                        std::string_view nonce, std::string_view session_id);
/// "summarizing" → "complete" with the claimed version, replacing the entry's
/// five summary texts in the same transaction; exactly once.
Result<void> complete_changelog_capture(Database& db, std::string_view capture_id, std::string_view session_id,
                                        std::int64_t version, std::string_view entry_id,
                                        ChangelogSummaryTexts const& summary);

}  // namespace ravel
