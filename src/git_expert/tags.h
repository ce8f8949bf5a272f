// Tags of the advanced Git panel: the listing with its state proof, and
// creating (always unsigned), deleting and pushing a tag, each refused unless
// the tag is exactly as reviewed and read back afterwards.
//
// A deletion is one compare-and-delete of the ref at its reviewed object; a
// pushed tag is read back from the remote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "git_expert/remotes.h"

namespace ravel::git_expert {

/// Whether a tag has a tag object of its own.
enum class GitTagKind { Lightweight, Annotated };

/// One tag.
struct GitTagEntry {
    std::string name;
    std::string full_ref;
    std::string ref_oid;     ///< the tag object, or the tagged object of a lightweight tag
    std::string target_oid;  ///< the object the tag finally designates
    GitTagKind kind = GitTagKind::Lightweight;
    std::optional<std::string> message;
    std::optional<std::string> tagger;
    std::optional<std::string> timestamp;

    bool operator==(GitTagEntry const&) const = default;
};

/// The reply of list_git_tags.
struct GitTagList {
    std::vector<GitTagEntry> tags;
    GitStateProof proof;
};

/// The reply of every tag mutation.
struct GitTagMutationResult {
    std::string message;
    std::optional<GitTagEntry> tag;
    GitStateProof proof;
};

/// The first 500 tags by reference name.
Outcome<std::vector<GitTagEntry>> list_tags_impl(Path const& project);
/// The tag of this (valid) name, or none.
Outcome<std::optional<GitTagEntry>> find_tag(Path const& project, std::string const& name);

Outcome<GitTagList> list_git_tags(Path const& project);
Outcome<GitTagMutationResult> create_git_tag(Path const& project, std::string const& name,
                                             ExpertRefTarget const& target, GitTagKind kind,
                                             std::optional<std::string> const& annotation,
                                             GitStateProof const& expected, WriteAdmission const& admission);
Outcome<GitTagMutationResult> delete_git_tag(Path const& project, GitTagEntry const& expected_tag,
                                             GitStateProof const& expected, WriteAdmission const& admission);
Outcome<GitTagMutationResult> push_git_tag(Path const& project, std::string const& remote_name,
                                           GitTagEntry const& expected_tag, RemoteConfigProof const& expected,
                                           WriteAdmission const& admission);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct EnumSpec<git_expert::GitTagKind> {
    static constexpr std::string_view name = "GitTagKind";
    static constexpr std::string_view names[] = {"lightweight", "annotated"};
};

template <>
struct RecordSpec<git_expert::GitTagEntry> {
    static constexpr std::string_view name = "GitTagEntry";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitTagEntry::name>("name"),
        required<&git_expert::GitTagEntry::full_ref>("fullRef"),
        required<&git_expert::GitTagEntry::ref_oid>("refOid"),
        required<&git_expert::GitTagEntry::target_oid>("targetOid"),
        required<&git_expert::GitTagEntry::kind>("kind"),
        optional<&git_expert::GitTagEntry::message>("message"),
        optional<&git_expert::GitTagEntry::tagger>("tagger"),
        optional<&git_expert::GitTagEntry::timestamp>("timestamp"),
    };
};

template <>
struct RecordSpec<git_expert::GitTagList> {
    static constexpr std::string_view name = "GitTagList";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitTagList::tags>("tags"),
        required<&git_expert::GitTagList::proof>("proof"),
    };
};

template <>
struct RecordSpec<git_expert::GitTagMutationResult> {
    static constexpr std::string_view name = "GitTagMutationResult";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitTagMutationResult::message>("message"),
        optional<&git_expert::GitTagMutationResult::tag>("tag"),
        required<&git_expert::GitTagMutationResult::proof>("proof"),
    };
};

}  // namespace ravel::json
