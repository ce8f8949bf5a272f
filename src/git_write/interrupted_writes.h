// What the writes of this module that take several git steps share for their
// records in the journal of git writes (git/write_intent.h): reading a
// record's details and judging, after a crash, where the checkout stands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "json/json.h"

namespace ravel::git_write {

/// The text under key in a record's details; none when absent or not a text.
std::optional<std::string> detail_text(Json const& details, char const* key);
/// The text of an optional value for a record: the text, or null.
Json detail_value(std::optional<std::string> const& value);

/// Whether the checkout is where a write found it: on prev_branch, or (with
/// none) detached at prev_head.
bool checkout_is_at(std::filesystem::path const& checkout, std::optional<std::string> const& prev_branch,
                    std::string const& prev_head);

/// Removes a branch a write created and could not finish with: only while it
/// still points at sha and no checkout holds it. Nothing when it is gone
/// already; else why it was kept.
std::optional<std::string> remove_branch_left_behind(std::filesystem::path const& checkout, std::string const& branch,
                                                     std::string const& sha);

}  // namespace ravel::git_write
