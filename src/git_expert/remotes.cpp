#include "git_expert/remotes.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "core/regex.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/output_text.h"
#include "git/users_hand.h"
#include "git_changes/digest.h"
#include "git_changes/git_answers.h"
#include "git_expert/mutation_lock.h"
#include "json/members.h"

namespace ravel::git_expert {

namespace {

constexpr std::size_t kRemoteLimit = 100;
constexpr std::size_t kUrlLimit = 4096;
constexpr std::size_t kRemoteNameLimit = 255;

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, 0xC2 0x80-0x9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

std::string remote_key(std::string const& name, std::string_view leaf) { return fmt::format("remote.{}.{}", name, leaf); }

GitOpError push_url_error(std::string raw) {
    return error(GitErrorKind::Unknown, "Couldn't update the remote push URL.", std::move(raw));
}

// A read of the configuration the panel's answers show: git's text where it
// exited 0 (or one of absent), the error naming the run (redacted) otherwise.
Outcome<git::GitReply> read_config(Path const& project, std::vector<std::string> const& args,
                                   std::vector<git::GitExitAnswer> absent, std::string_view message) {
    git::GitReadOptions options;
    options.answers = std::move(absent);
    auto run = git::read_git(project, args, options);
    if (!run) {
        auto e = git_changes::unanswered(run.error(), message);
        e.message = redact_text(e.message);
        e.raw = redact_text(e.raw);
        return std::unexpected(std::move(e));
    }
    return std::move(*run);
}

// Sets remote.<name>.pushurl to url, or clears it without one. Setting it is
// one write that replaces every value, so the key is never left empty on the
// way from the old value to the new.
Outcome<void> configure_push_url(Path const& project, std::string const& name, std::optional<std::string> const& url) {
    if (!url) {
        // A key that is not set: status 5, no words. Only a run that
        // answered is taken for a key unset.
        std::vector<std::string> const args = {"config", "--local", "--unset-all", remote_key(name, "pushurl")};
        auto unset = git::git_reply(git::run_git_output(project, args), args, {{5, {}}});
        if (!unset) return std::unexpected(push_url_error(redact_text(unset.error().message())));
        return {};
    }
    auto set = git::run_git_full(project, {"config", "--local", "--replace-all", remote_key(name, "pushurl"), *url});
    if (!set.success)
        return std::unexpected(push_url_error(set.stderr_text.empty() ? "git config rejected the reviewed push URL"
                                                                      : redact_text(set.stderr_text)));
    return {};
}

constexpr std::string_view kAddRemoteIntent = "addRemote";

struct RemoteUrlBackup {
    std::vector<std::string> urls;
    std::vector<std::string> push_urls;
};

// Puts both URL keys back from backup: none where they are back, else why
// not, in words for the error's cause.
std::optional<std::string> restore_remote_urls(Path const& project, std::string const& name,
                                               RemoteUrlBackup const& backup) {
    if (auto failed = restore_config_values(project, remote_key(name, "url"), backup.urls)) return failed;
    return restore_config_values(project, remote_key(name, "pushurl"), backup.push_urls);
}

// The error of a failed step whose rollback failed too: the step's error,
// its cause saying what the rollback left.
GitOpError with_rollback_failure(GitOpError failed, std::string_view left) {
    failed.raw = failed.raw.empty() ? std::string(left) : fmt::format("{}; {}", failed.raw, left);
    return failed;
}

// What stands of a remote in the local configuration, and what the user
// did with it since it was added: a fetch (refs under refs/remotes/<name>/),
// a branch whose upstream or push remote it is, a setting of its section
// that `git remote add` does not write, each in words for the log.
struct RemoteUse {
    std::vector<std::string> urls;
    std::vector<std::string> push_urls;
    std::vector<std::string> acts;
};

// The remote's use, from one reading of the configuration that agrees with
// itself around the reading of its refs.
std::expected<RemoteUse, std::string> remote_use(Path const& project, std::string const& name) {
    std::vector<std::string> const list = {"config", "--local", "--null", "--list"};
    std::string const section = fmt::format("remote.{}.", name);
    std::string const tracking = fmt::format("refs/remotes/{}/", name);
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto const config = git::read_git_output(project, list);
        if (!config) return std::unexpected(redact_text(config.error().message()));
        auto const refs = git::read_git_text(project, {"for-each-ref", "--format=%(refname)", tracking});
        if (!refs) return std::unexpected(refs.error().message());
        auto const again = git::read_git_output(project, list);
        if (!again) return std::unexpected(redact_text(again.error().message()));
        if (*again != *config) continue;

        RemoteUse use;
        std::vector<std::string> fetch, settings, upstreams;
        std::map<std::string, std::string> merges;
        // Each entry is "key\nvalue" (or a key alone), ended by a NUL; git
        // prints section and variable names in lower case.
        std::vector<std::pair<std::string, std::string>> entries;
        for (auto item : git::split_fields(*config, '\0')) {
            if (item.empty()) continue;
            auto const cut = item.find('\n');
            entries.emplace_back(std::string(item.substr(0, cut)),
                                 cut == std::string_view::npos ? std::string() : std::string(item.substr(cut + 1)));
        }
        for (auto const& [key, value] : entries)
            if (key.starts_with("branch.") && key.ends_with(".merge"))
                merges[key.substr(7, key.size() - 13)] = value;
        for (auto const& [key, value] : entries) {
            if (key.starts_with(section) && key.find('.', section.size()) == std::string::npos) {
                auto const leaf = key.substr(section.size());
                if (leaf == "url") use.urls.push_back(value);
                else if (leaf == "pushurl") use.push_urls.push_back(value);
                else if (leaf == "fetch") fetch.push_back(value);
                else settings.push_back(key);
                continue;
            }
            if (value != name) continue;
            if (key.starts_with("branch.") && key.ends_with(".remote")) {
                auto const branch = key.substr(7, key.size() - 14);
                auto const merge = merges.find(branch);
                std::string const onto = merge != merges.end() && merge->second.starts_with("refs/heads/")
                                             ? fmt::format("{}/{}", name, merge->second.substr(11))
                                             : name;
                upstreams.push_back(fmt::format("{}'s upstream set to {}", branch, onto));
            } else if (key == "remote.pushdefault" || (key.starts_with("branch.") && key.ends_with(".pushremote"))) {
                settings.push_back(key);
            }
        }
        // `git remote add` writes the one refspec that maps every branch.
        if (fetch != std::vector<std::string>{fmt::format("+refs/heads/*:{}*", tracking)} && !fetch.empty())
            settings.insert(settings.begin(), section + "fetch");
        auto const fetched = git::split_lines(*refs);
        if (!fetched.empty())
            use.acts.push_back(fetched.size() == 1
                                   ? fmt::format("a fetch of {} ({})", name, fetched.front())
                                   : fmt::format("a fetch of {} ({} and {} more)", name, fetched.front(),
                                                 fetched.size() - 1));
        use.acts.insert(use.acts.end(), upstreams.begin(), upstreams.end());
        if (!settings.empty())
            use.acts.push_back(fmt::format("{} of the user's ({})", settings.size() == 1 ? "a setting" : "settings",
                                           fmt::join(settings, ", ")));
        return use;
    }
    return std::unexpected(std::string("the repository's configuration changed at every reading"));
}

}  // namespace

std::string redact_text(std::string_view text) {
    // Bytes, not UTF-8: a user part of any bytes is masked.
    static Regex const credentials = [] {
        RegexOptions options;
        options.utf = false;
        options.jit = false;
        return Regex::fixed("(?i)([a-z][a-z0-9+.-]*://)([^/@\\s]+)@", options, "remote credentials");
    }();
    return credentials.replace_all(text, "$1***@").value_or(std::string(text));
}

Outcome<std::string> validate_remote_url(std::string_view url, std::string_view label) {
    auto trimmed = trim(url);
    if (trimmed.empty() || trimmed.size() > kUrlLimit || trimmed.starts_with('-') || has_control_character(trimmed))
        return std::unexpected(error(GitErrorKind::InvalidName, fmt::format("The {} is invalid.", label),
                                     "remote URL is empty, too long, option-like, or contains control characters"));
    return std::string(trimmed);
}

Outcome<void> validate_remote_name(Path const& project, std::string const& name) {
    if (name.empty() || name.size() > kRemoteNameLimit || name.starts_with('-') || trim(name) != name ||
        has_control_character(name))
        return std::unexpected(error(GitErrorKind::InvalidName, "The remote name is invalid.", name));
    return validate_ref_name(project, fmt::format("refs/remotes/{}/probe", name), "remote");
}

Outcome<std::vector<std::string>> config_values(Path const& project, std::string const& key) {
    // A key that is not set: status 1, no words.
    auto run = TRY(read_config(project, {"config", "--local", "--get-all", key}, {git::kQuietAbsence},
                               "Couldn't read the repository's Git configuration."));
    std::string const text = run.text();
    std::vector<std::string> out;
    for (auto line : git::split_lines(text))
        if (!trim(line).empty()) out.emplace_back(line);
    return out;
}

Outcome<std::vector<GitRemoteEntry>> list_remotes_impl(Path const& project) {
    constexpr std::string_view kListFailed = "Couldn't list configured Git remotes.";
    auto run = TRY(read_config(project, {"remote"}, {}, kListFailed));
    std::string const listed = run.text();
    std::vector<std::string> names;
    for (auto line : git::split_lines(listed)) {
        if (trim(line).empty()) continue;
        if (names.size() == kRemoteLimit) break;
        names.emplace_back(line);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());

    std::vector<GitRemoteEntry> out;
    for (auto const& name : names) {
        TRY_VOID(validate_remote_name(project, name));
        GitRemoteEntry e;
        e.name = name;
        // A remote that is gone meanwhile: status 2, git's "No such remote".
        std::vector<git::GitExitAnswer> const gone = {{2, "No such remote"}};
        auto fetch = TRY(read_config(project, {"remote", "get-url", name}, gone, kListFailed));
        e.fetch_url = fetch.code == 0 ? redact_text(fetch.text()) : std::string();
        auto push = TRY(read_config(project, {"remote", "get-url", "--push", name}, gone, kListFailed));
        e.push_url = push.code == 0 ? redact_text(push.text()) : e.fetch_url;
        e.fetch_refspecs = TRY(config_values(project, remote_key(name, "fetch")));
        e.push_refspecs = TRY(config_values(project, remote_key(name, "push")));
        out.push_back(std::move(e));
    }
    return out;
}

Outcome<std::string> local_config_sha(Path const& project) {
    auto run = TRY(read_config(project, {"config", "--local", "--null", "--list"}, {},
                               "Couldn't fingerprint repository Git configuration."));
    return git_changes::sha256_hex(run.out);
}

Outcome<GitRemoteList> remote_list_consistent(Path const& project) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto first = TRY(snapshot(project));
        auto const config_before = TRY(local_config_sha(project));
        auto remotes = TRY(list_remotes_impl(project));
        auto branch = TRY(current_branch(project));
        // No upstream (the text git prints then is no name), or a tracking
        // branch that is not there: git's words for it.
        auto upstream = TRY(git_changes::answered(
            git_changes::read_lookup(project, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{upstream}"},
                                     git_changes::no_upstream_answers()),
            "Couldn't read the branch's upstream."));
        auto const config_after = TRY(local_config_sha(project));
        auto second = TRY(snapshot(project));
        if (second.proof == first.proof && second.branch == first.branch && config_after == config_before &&
            branch == second.branch)
            return GitRemoteList{std::move(remotes), {second.proof, config_after, branch, upstream}};
    }
    return std::unexpected(stale_error("repository configuration"));
}

Outcome<GitRemoteList> verify_remote_proof(Path const& project, RemoteConfigProof const& expected) {
    auto fresh = TRY(remote_list_consistent(project));
    if (!(fresh.proof == expected)) return std::unexpected(stale_error("remote configuration"));
    return fresh;
}

Outcome<GitRemoteEntry> require_existing_remote(Path const& project, std::string const& name) {
    TRY_VOID(validate_remote_name(project, name));
    auto remotes = TRY(list_remotes_impl(project));
    for (auto& r : remotes)
        if (r.name == name) return std::move(r);
    return std::unexpected(error(GitErrorKind::NoRemote, fmt::format("Remote '{}' is no longer configured.", name)));
}

std::optional<std::string> restore_config_values(Path const& project, std::string const& key,
                                                  std::vector<std::string> const& values) {
    // A key that is not set: status 5, nothing to unset.
    auto const unset = git::run_git_full(project, {"config", "--local", "--unset-all", key});
    if (!unset.success && unset.exit_code != 5)
        return fmt::format("{} could not be put back ({})", key, redact_text(unset.failure()));
    for (auto const& value : values) {
        auto const added = git::run_git_full(project, {"config", "--local", "--add", key, value});
        if (!added.success) return fmt::format("{} could not be put back ({})", key, redact_text(added.failure()));
    }
    return std::nullopt;
}

Outcome<GitRemoteMutationResult> mutation_remote_result(Path const& project, std::string message,
                                                        std::optional<std::string> const& name) {
    auto fresh = TRY(remote_list_consistent(project));
    std::optional<GitRemoteEntry> remote;
    if (name)
        for (auto const& r : fresh.remotes)
            if (r.name == *name) remote = r;
    return GitRemoteMutationResult{std::move(message), std::move(remote), std::move(fresh.proof)};
}

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_remote_addition(git::PendingIntent const& intent) {
    Path const& project = intent.repository;
    auto const name = json::text_member(intent.details, "name");
    auto const digest = json::text_member(intent.details, "fetchUrlSha256");
    if (!name || !digest) return std::unexpected(std::string("the record names no remote"));
    bool const wants_push = git::intent_flag(intent.details, "pushUrl");
    std::error_code ec;
    // A repository moved or deleted may hold the remote wherever it is now.
    if (!std::filesystem::is_directory(project, ec)) return git::RecoveryOutcome::Unfound;
    // Nothing is judged, nor removed, on a configuration git gave no answer
    // for: the record stays for a later pass.
    auto const use = remote_use(project, *name);
    if (!use) return std::unexpected(use.error());
    git::WriteMade const made{fmt::format("the addition of remote {} in {}", *name, path_text(project)), {}, {},
                              {fmt::format("remote {}", *name)}};
    auto const told = [&](std::string cut, std::string ended, git::UsersHand const& hand = {}) {
        git::log_recovery("[git_expert]", {made.write, std::move(cut), {}, std::move(ended),
                                           git::kept_as_the_user_has_them(hand)},
                          !hand.empty());
        return git::RecoveryOutcome::Settled;
    };
    std::string const no_push_url = "was cut short before its push URL was set";
    if (use->urls.empty())
        return told("was cut short", fmt::format("no remote {} stands (it was cut short before the remote was added, "
                                                 "or the remote was removed since), so nothing of it is left",
                                                 *name));
    git::UsersHand hand;
    if (use->urls.size() != 1 || git_changes::sha256_hex(use->urls.front()) != *digest)
        hand.acts.push_back(fmt::format("a URL of the user's for {}", *name));
    if (!wants_push) {
        if (hand.empty()) return told("was cut short once the remote was added", "it is whole: no push URL was asked for");
        return told("was cut short", fmt::format("it is left as the user has it: remote {} stays", *name), hand);
    }
    // The push URL this addition set, told by its digest (a record without
    // one names none), is its finished end.
    auto const push_digest = json::text_member(intent.details, "pushUrlSha256");
    bool const own_push = push_digest && use->push_urls.size() == 1 &&
                          git_changes::sha256_hex(use->push_urls.front()) == *push_digest;
    if (!use->push_urls.empty() && !own_push)
        hand.acts.push_back(fmt::format("a push URL of the user's for {}", *name));
    if (own_push && hand.empty())
        return told("was cut short once its push URL was set", "it is whole: the remote and its push URL stand");
    // A remote the user has used since (fetched, made an upstream, given a
    // setting of their own) is theirs: it stays, without the push URL the
    // addition asked for.
    hand.acts.insert(hand.acts.end(), use->acts.begin(), use->acts.end());
    switch (git::verdict_of(hand, git::Verdict::Undo)) {
        case git::Verdict::Undo: break;
        case git::Verdict::Finish:
        case git::Verdict::Leave:
            return told(no_push_url,
                        fmt::format("it is left as the user has it: remote {} stays{}", *name,
                                    use->push_urls.empty() ? ", without the push URL asked for, so it pushes to its "
                                                             "fetch URL"
                                                           : ""),
                        hand);
    }
    // Nothing of the user's: what the addition wrote goes (only its section:
    // no ref nor any other setting is touched), as an addition whose push
    // URL step fails removes the remote.
    auto removed = git::run_git_full(project, {"config", "--local", "--remove-section", "remote." + *name});
    if (!removed.success) return std::unexpected(redact_text(removed.stderr_text));
    return told(no_push_url, fmt::format("it is taken back: remote {} is removed, as it would push to its fetch URL, "
                                         "where no push was asked to go",
                                         *name));
}

Outcome<GitRemoteMutationResult> add_git_remote(Path const& project, std::string const& name,
                                                std::string const& fetch_url, std::optional<std::string> const& push_url,
                                                RemoteConfigProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    git::recover_interrupted_intents(kAddRemoteIntent, project, recover_interrupted_remote_addition);
    auto fresh = TRY(verify_remote_proof(project, expected));
    TRY_VOID(validate_remote_name(project, name));
    if (std::any_of(fresh.remotes.begin(), fresh.remotes.end(), [&](auto const& r) { return r.name == name; }))
        return std::unexpected(error(GitErrorKind::BranchExists, fmt::format("Remote '{}' already exists.", name)));
    auto const fetch = TRY(validate_remote_url(fetch_url, "fetch URL"));
    std::optional<std::string> push;
    if (push_url) push = TRY(validate_remote_url(*push_url, "push URL"));

    // The remote and its push URL are two writes: recorded first (the URLs by
    // their digests only), so a crash between them leaves no remote that
    // pushes where the user did not ask.
    auto intent = git::WriteIntent::begin(
        kAddRemoteIntent, project,
        {{"name", name},
         {"fetchUrlSha256", git_changes::sha256_hex(fetch)},
         {"pushUrl", push.has_value()},
         {"pushUrlSha256", push ? Json(git_changes::sha256_hex(*push)) : Json()}});
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto added = git::run_git_full(project, {"remote", "add", name, fetch});
    if (!added.success)
        return std::unexpected(error(GitErrorKind::Unknown, fmt::format("Couldn't add remote '{}'.", name),
                                     "git remote add rejected the reviewed configuration"));
    if (auto configured = configure_push_url(project, name, push); !configured) {
        auto const removed = git::run_git_full(project, {"remote", "remove", name});
        if (!removed.success)
            return std::unexpected(with_rollback_failure(
                configured.error(), fmt::format("the remote '{}' it added could not be removed again ({})", name,
                                                redact_text(removed.failure()))));
        return std::unexpected(configured.error());
    }
    return mutation_remote_result(project, fmt::format("Added remote '{}'.", name), name);
}

Outcome<GitRemoteMutationResult> update_git_remote(Path const& project, std::string const& name,
                                                   std::string const& fetch_url,
                                                   std::optional<std::string> const& push_url,
                                                   RemoteConfigProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_remote_proof(project, expected));
    auto const entry = TRY(require_existing_remote(project, name));
    auto urls = TRY(config_values(project, remote_key(name, "url")));
    auto push_urls = TRY(config_values(project, remote_key(name, "pushurl")));
    RemoteUrlBackup const backup{std::move(urls), std::move(push_urls)};

    // Listed URLs are redacted: a URL sent back as listed leaves the stored
    // one, credentials included, untouched.
    bool const fetch_changes = trim(fetch_url) != entry.fetch_url;
    bool const push_unchanged = push_url ? trim(*push_url) == entry.push_url
                                         : !backup.push_urls.empty() && entry.push_url == entry.fetch_url;
    std::optional<std::string> fetch;
    if (fetch_changes) fetch = TRY(validate_remote_url(fetch_url, "fetch URL"));
    std::optional<std::string> push;
    if (!push_unchanged && push_url) push = TRY(validate_remote_url(*push_url, "push URL"));

    if (fetch) {
        auto replaced = git::run_git_full(project, {"config", "--local", "--replace-all", remote_key(name, "url"), *fetch});
        if (!replaced.success)
            return std::unexpected(error(GitErrorKind::Unknown, fmt::format("Couldn't update remote '{}'.", name),
                                         "git remote set-url rejected the reviewed fetch URL"));
    }
    if (!push_unchanged) {
        if (auto configured = configure_push_url(project, name, push); !configured) {
            if (auto left = restore_remote_urls(project, name, backup))
                return std::unexpected(with_rollback_failure(configured.error(), *left));
            return std::unexpected(configured.error());
        }
    }
    return mutation_remote_result(project, fmt::format("Updated remote '{}'.", name), name);
}

Outcome<GitRemoteMutationResult> remove_git_remote(Path const& project, std::string const& name,
                                                   RemoteConfigProof const& expected, WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    TRY(verify_remote_proof(project, expected));
    TRY(require_existing_remote(project, name));
    auto removed = git::run_git_full(project, {"remote", "remove", name});
    if (!removed.success)
        return std::unexpected(error(GitErrorKind::Unknown, fmt::format("Couldn't remove remote '{}'.", name),
                                     redact_text(removed.stderr_text)));
    return mutation_remote_result(project, fmt::format("Removed remote '{}'.", name), std::nullopt);
}

}  // namespace ravel::git_expert
