// Reply forms of shell commands that the front end depends on: the studio
// restore's outcome and structured error, the stored implementation guide,
// and the Codex status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace ravel {

/// A successful studio restore: the restore commit and the checkpoint.
struct StudioRestoreOutcome {
    std::string new_sha;
    std::string restored_from;
};

/// Why a studio restore was refused or failed; answered as the object
/// {code, message, detail}.
class StudioRestoreError {
public:
    enum class Code {
        NotARepo,
        NotAnIsolatedWorkspace,
        NoTargetSelected,
        UnknownTarget,
        UnreachableTarget,
        OperationInProgress,
        NothingToRestore,
        GitFailed,
    };

    static StudioRestoreError not_a_repo() { return StudioRestoreError(Code::NotARepo); }
    static StudioRestoreError not_an_isolated_workspace() { return StudioRestoreError(Code::NotAnIsolatedWorkspace); }
    static StudioRestoreError no_target_selected() { return StudioRestoreError(Code::NoTargetSelected); }
    static StudioRestoreError unknown_target(std::string detail) {
        return StudioRestoreError(Code::UnknownTarget, {}, std::move(detail));
    }
    static StudioRestoreError unreachable_target(std::string detail) {
        return StudioRestoreError(Code::UnreachableTarget, {}, std::move(detail));
    }
    static StudioRestoreError operation_in_progress(std::string detail) {
        return StudioRestoreError(Code::OperationInProgress, {}, std::move(detail));
    }
    static StudioRestoreError nothing_to_restore() { return StudioRestoreError(Code::NothingToRestore); }
    /// action completes "Git couldn't {action}."; detail explains the failure.
    static StudioRestoreError git_failed(std::string action, std::string detail) {
        return StudioRestoreError(Code::GitFailed, std::move(action), std::move(detail));
    }
    /// A repository git refuses (another user's, not in safe.directory): a
    /// gitFailed whose display text is git's own words and remedy followed
    /// by "\nNothing was changed.", as every write answers it; detail the words.
    static StudioRestoreError repository_refused(std::string reason) {
        StudioRestoreError e(Code::GitFailed, {}, reason);
        e.shown_ = std::move(reason) + "\nNothing was changed.";
        return e;
    }

    Code code() const { return code_; }
    /// "notARepo", "gitFailed", ...
    std::string_view code_name() const;
    /// The display text; details never appear in it, except in the refusal
    /// of a repository git refuses, whose words are the point.
    std::string message() const;
    /// The variant's detail, empty for variants without one.
    std::string const& detail() const { return detail_; }

private:
    explicit StudioRestoreError(Code code, std::string action = {}, std::string detail = {})
        : code_(code), action_(std::move(action)), detail_(std::move(detail)) {}
    Code code_;
    std::string action_;
    std::string detail_;
    std::optional<std::string> shown_;  ///< a display text of its own, else the variant's
};

/// The project's stored implementation guide (load_guide).
struct GuidePayload {
    std::string id;
    std::string data_json;
};

/// The Codex command-line tool's installation and login state; its keys are
/// snake_case.
struct CodexStatusFull {
    bool installed = false;
    std::optional<std::string> version;
    std::optional<std::string> parsed_version;
    std::optional<std::string> binary_path;
    bool authenticated = false;
};

namespace json {
template <>
struct RecordSpec<StudioRestoreOutcome> {
    static constexpr std::string_view name = "StudioRestoreOutcome";
    static constexpr FieldSpec fields[] = {
        required<&StudioRestoreOutcome::new_sha>("newSha"),
        required<&StudioRestoreOutcome::restored_from>("restoredFrom"),
    };
};
template <>
struct Writer<StudioRestoreError> {
    static Json write(StudioRestoreError const& error);
};
template <>
struct RecordSpec<GuidePayload> {
    static constexpr std::string_view name = "GuidePayload";
    static constexpr FieldSpec fields[] = {
        required<&GuidePayload::id>("id"),
        required<&GuidePayload::data_json>("dataJson"),
    };
};
template <>
struct RecordSpec<CodexStatusFull> {
    static constexpr std::string_view name = "CodexStatusFull";
    static constexpr FieldSpec fields[] = {
        required<&CodexStatusFull::installed>("installed"),
        optional<&CodexStatusFull::version>("version"),
        optional<&CodexStatusFull::parsed_version>("parsed_version"),
        optional<&CodexStatusFull::binary_path>("binary_path"),
        required<&CodexStatusFull::authenticated>("authenticated"),
    };
};
}  // namespace json

}  // namespace ravel
