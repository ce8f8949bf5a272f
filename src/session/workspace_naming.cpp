/*
 * Works out the branch name, base commit, reuse rule and isolation of a session start, and fills
 * the scratch folder of a response-only one. The functions share no state: each takes its inputs
 * as arguments and answers with a value or a refusal text. Exact reuse is settled in two steps,
 * with the requirement tested on the request alone and the match tested on the checkout that was
 * re-attached.
 */
#include "session/workspace_naming.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/fs.h"
#include "core/own_files.h"
#include "core/text.h"
#include "worktree/checkout_reads.h"
#include "json/json.h"

namespace ravel::session {

namespace {

constexpr std::size_t kSlugLimit = 32;

// The first n characters of UTF-8 text.
std::string_view leading_characters(std::string_view text, std::size_t n) {
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) after it, so valid
    // UTF-8 is not cut inside a character. With "é12" and n = 2, the first round takes two bytes
    // and the second takes one, giving "é1". Text shorter than n comes back whole.
    std::size_t i = 0;
    for (std::size_t count = 0; i < text.size() && count < n; ++count) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return text.substr(0, i);
}

// The name lower-cased with every character that is not an ASCII letter or
// digit afterwards replaced by '-'. Full lower-casing only yields ASCII from
// the Kelvin sign (k) and the dotted capital I (i + combining dot).
std::string slug_characters(std::string_view name) {
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        auto lead = static_cast<unsigned char>(name[i]);
        // The length is read from the lead byte alone. The clamp on the next line keeps a
        // character truncated at the end of the name from reaching past it.
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        len = std::min(len, name.size() - i);
        std::string_view ch = name.substr(i, len);
        i += len;
        if (len == 1 && std::isalnum(lead)) {
            out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead - 'A' + 'a' : lead));
        } else if (ch == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
            out.push_back('k');
        } else if (ch == "\xC4\xB0") {  // U+0130, lower-cased to "i" and U+0307
            out += "i-";
        } else {
            // A multi-byte character gives one dash, not one for each byte. Runs of dashes are
            // left for name_slug to collapse.
            out.push_back('-');
        }
    }
    return out;
}

std::string name_slug(std::string_view name) {
    std::string joined;
    std::string const characters = slug_characters(name);
    for (std::string_view rest = characters, piece; !rest.empty();) {
        auto dash = rest.find('-');
        piece = rest.substr(0, dash);
        // Without a further dash, substr above has taken the whole remainder, and the empty view
        // set here ends the loop.
        rest = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1);
        if (piece.empty()) continue;
        if (!joined.empty()) joined.push_back('-');
        joined += piece;
    }
    // Trimming has to follow the cut, because the cut can make a dash the last character: 31
    // letters, a dash and more text would otherwise end in "-".
    if (joined.size() > kSlugLimit) joined.resize(kSlugLimit);
    while (!joined.empty() && joined.back() == '-') joined.pop_back();
    while (!joined.empty() && joined.front() == '-') joined.erase(joined.begin());
    return joined;
}

bool present_not_blank(std::optional<std::string> const& value) { return value && !trim(*value).empty(); }

// Empty text passes, so the caller has to check the length as well.
bool is_hex_text(std::string_view text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// canonical() follows symbolic links and needs the path to exist, so a folder that has vanished is
// reported here, with the label telling which side it was.
std::expected<std::filesystem::path, std::string> canonical_reuse_path(std::filesystem::path const& path,
                                                                       std::string_view label) {
    std::error_code ec;
    auto canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("The {} handover worktree cannot be resolved: {}", label,
                                               os_error_text(ec)));
    return canonical;
}

}  // namespace

// Id "1234abcd-99" with the name "Fix bug" gives "zq/1234abcd-fix-bug".
std::string worktree_branch_name(std::string_view session_id, std::string_view name) {
    std::string_view short_id = leading_characters(session_id, 8);
    std::string slug = name_slug(name);
    if (slug.empty()) return fmt::format("zq/{}-session", short_id);
    return fmt::format("zq/{}-{}", short_id, slug);
}

std::expected<std::optional<std::string>, std::string> exact_worktree_base_sha(
    std::filesystem::path const& project, std::string_view isolation, ExactBaseInputs const& in) {
    if (!in.worktree_base_sha) return std::optional<std::string>();
    if (isolation != "worktree")
        return std::unexpected(std::string("An exact worktree base requires worktree isolation."));
    // Any of these marks a start that continues earlier work, which already has a base of its own.
    // Blank texts count as absent, so a field of spaces does not block the request.
    if (present_not_blank(in.resume_cli_session_id) || present_not_blank(in.resume_worktree_path) ||
        present_not_blank(in.resume_branch) || present_not_blank(in.recovery_source_id) ||
        in.must_reuse_exact_worktree)
        return std::unexpected(std::string("An exact worktree base is available only for a fresh isolated session."));
    std::string requested(trim(*in.worktree_base_sha));
    // A full id of either object format; a shorter one git might find
    // ambiguous is no full SHA whatever git says of it.
    if ((requested.size() != 40 && requested.size() != 64) || !is_hex_text(requested))
        return std::unexpected(std::string("worktreeBaseSha must be a full commit SHA."));
    // Git is asked only once the text has the form of a full id, so a branch name or a short id
    // never gets this far.
    auto commit = worktree::read_peeled_id(project, requested, "commit");
    if (!commit) return std::unexpected(commit.error().message());
    if (!*commit) return std::unexpected(std::string("worktreeBaseSha is not a commit in this repository."));
    std::string const& resolved = **commit;
    // Peeling can lead to another object: the full id of an annotated tag resolves to the commit
    // it points at, and is refused here because the two ids differ. Case is ignored, as hex digits
    // may be typed in either.
    if (to_lower_ascii(resolved) != to_lower_ascii(requested))
        return std::unexpected(std::string("worktreeBaseSha must be a full commit SHA."));
    return std::optional<std::string>(to_lower_ascii(resolved));
}

std::expected<bool, std::string> exact_worktree_reuse_requirement(bool must_reuse, std::string_view isolation,
                                                                  std::optional<std::string> const& resume_path,
                                                                  std::optional<std::string> const& resume_branch) {
    if (!must_reuse) return false;
    if (isolation == "worktree" && present_not_blank(resume_path) && present_not_blank(resume_branch)) return true;
    // An incomplete target is an error, not false, so a start that insists on its old checkout
    // can't go on with another one.
    return std::unexpected(
        std::string("Exact worktree recovery requires worktree isolation plus a non-empty existing path and branch."));
}

std::expected<void, std::string> validate_exact_worktree_reuse(std::string const& requested_path,
                                                               std::string const& requested_branch,
                                                               worktree::WorktreeInfo const& reattached) {
    auto requested = canonical_reuse_path(requested_path, "requested");
    if (!requested) return std::unexpected(std::move(requested.error()));
    auto actual = canonical_reuse_path(reattached.path, "reattached");
    if (!actual) return std::unexpected(std::move(actual.error()));
    // Both sides are canonical by now, so two spellings of one folder, such as a link and its
    // target, compare as equal.
    if (!worktree::same_path_components(*requested, *actual))
        return std::unexpected(fmt::format("Strict handover worktree mismatch: requested {}, reattached {}",
                                           path_text(*requested), path_text(*actual)));
    // Only the requested name is trimmed. A checkout with a detached HEAD has no branch and fails
    // whatever name was requested.
    std::string_view const branch = trim(requested_branch);
    if (!reattached.branch || *reattached.branch != branch)
        return std::unexpected(fmt::format("Strict handover branch mismatch: requested {}, reattached {}", branch,
                                           reattached.branch.value_or("detached HEAD")));
    return {};
}

std::expected<std::string, std::string> effective_initial_disk_isolation(
    std::string_view isolation, bool fallback_allowed, std::optional<worktree::WorktreeReadiness> const& readiness) {
    using Kind = worktree::WorktreeReadiness::Kind;
    if (isolation == "worktree") {
        // Without a permitted fallback the answer doesn't depend on the probe, so the caller may
        // leave readiness empty.
        if (!fallback_allowed) return std::string("worktree");
        if (!readiness)
            return std::unexpected(std::string("Worktree readiness is required for automatic shared fallback"));
        switch (readiness->kind) {
        // These three kinds settle the matter in favour of the shared folder. The next two leave
        // it open, so the start is refused instead of being admitted for an isolation it may not
        // get.
        case Kind::NotAWorkTree:
        case Kind::RevisionUnresolved:
        case Kind::ProjectPathMissing: return std::string("shared");
        case Kind::PrefixUnavailable:
        case Kind::Unanswered:
            return std::unexpected(
                fmt::format("Couldn't verify the opened project for disk admission: {}", readiness->detail));
        case Kind::Ready: return std::string("worktree");
        }
    }
    if (isolation == "shared") return std::string("shared");
    return std::unexpected(std::string("isolation must be either `shared` or `worktree`"));
}

std::expected<void, std::string> write_response_only_opencode_config(std::filesystem::path const& dir) {
    std::string config;
    // The text is encoded before the folder is opened, so an encoding failure leaves the disk
    // untouched.
    try {
        config = dump_json_pretty(Json{{"permission", "deny"}});
    } catch (std::exception const& e) {
        return std::unexpected(fmt::format("Could not encode response-only OpenCode config: {}", e.what()));
    }
    auto const failed = [](std::string const& why) {
        return std::unexpected(fmt::format("Could not write response-only OpenCode config: {}", why));
    };
    // The path is split into parent and last component, so dir must not end in a separator:
    // filename() would then be empty. The parent has to exist already.
    auto parent = DirHandle::open(dir.parent_path());
    if (!parent) return failed(parent.error().text());
    auto own = open_own_folder(*parent, dir.filename().native(), {Missing::Fail, Stranger::Leave});
    if (!own) return failed(own.error().with_path());
    if (auto written = write_new_own_file(own->dir, "opencode.json", config); !written)
        return failed(written.error().with_path());
    return {};
}

std::expected<TempDirectory, std::string> create_response_only_session_dir(agents::AgentId agent) {
    auto dir = TempDirectory::create("ravelthorn-response-only-");
    if (!dir) return std::unexpected(fmt::format("Could not create response-only workspace: {}", dir.error().text()));
    if (agent != agents::AgentId::OpenCode) return std::move(*dir);
    // An OpenCode directory is handed out only after its config has been written; otherwise the
    // caller gets the error and no directory.
    if (auto written = write_response_only_opencode_config(dir->path()); !written)
        return std::unexpected(std::move(written.error()));
    return std::move(*dir);
}

}  // namespace ravel::session
