#include "git_write/merge_message.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/write_runners.h"

namespace ravel::git_write {

namespace {

// A configuration value as the listing gives it: none for a key written
// without "=" (git's boolean true).
using ConfigValue = std::optional<std::string>;

// The last value of every key of "git config -z --list" (the one git
// uses), keys as git canonicalises them (section and name in lower case).
std::map<std::string, ConfigValue> last_values(std::string_view listing) {
    std::map<std::string, ConfigValue> values;
    while (!listing.empty()) {
        auto const end = listing.find('\0');
        std::string_view entry = listing.substr(0, end);
        listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
        auto const newline = entry.find('\n');
        if (newline == std::string_view::npos)
            values[std::string(entry)] = std::nullopt;
        else
            values[std::string(entry.substr(0, newline))] = std::string(entry.substr(newline + 1));
    }
    return values;
}

// A boolean as git reads one; none where git would refuse the value.
std::optional<bool> git_bool(ConfigValue const& value) {
    if (!value) return true;
    for (char const* yes : {"true", "yes", "on"})
        if (::strcasecmp(value->c_str(), yes) == 0) return true;
    for (char const* no : {"false", "no", "off", ""})
        if (::strcasecmp(value->c_str(), no) == 0) return false;
    // A number, with git's unit suffixes.
    errno = 0;
    char* end = nullptr;
    long long const n = std::strtoll(value->c_str(), &end, 0);
    if (errno != 0 || end == value->c_str()) return std::nullopt;
    std::string_view const unit = end;
    if (!unit.empty() && !(unit.size() == 1 && std::string_view("kKmMgG").find(unit[0]) != std::string_view::npos))
        return std::nullopt;
    return n != 0;
}

// git's white space (its own table: not \v or \f).
bool git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Removes the lines right after the first blank line that git's
// fmt-merge-msg writes to credit the merged commits' authors and committers
// ("<comment char> By …", "<comment char> Via …"), which git merge writes
// only for an editor; false where the text past the head line is not the
// blank line and log git writes.
bool drop_credit_lines(std::string& body, char comment_char) {
    // body: what follows the head line's line feed.
    if (body.empty()) return true;
    if (!body.starts_with('\n')) return false;
    std::size_t at = 1;
    auto const credit = [&](std::string_view word) {
        return at < body.size() && body[at] == comment_char && body.compare(at + 1, word.size(), word) == 0;
    };
    while (credit(" By ") || credit(" Via ")) {
        auto const end = body.find('\n', at);
        if (end == std::string::npos) return false;
        body.erase(at, end + 1 - at);
    }
    return body.compare(at, 2, "* ") == 0;
}

}  // namespace

std::expected<MergeSettings, std::string> read_merge_settings(std::filesystem::path const& checkout,
                                                              std::string const& branch) {
    auto listed = git::read_git_output(checkout, {"config", "-z", "--list"});
    if (!listed) return std::unexpected(fmt::format("git could not list the configuration: {}", listed.error().message()));
    auto const values = last_values(*listed);
    auto const value = [&](std::string const& key) -> std::optional<ConfigValue> {
        auto const it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    auto const flag = [&](std::string const& key) -> std::expected<bool, std::string> {
        auto const v = value(key);
        if (!v) return false;
        auto const b = git_bool(*v);
        if (!b) return std::unexpected(fmt::format("{} is not a boolean git reads", key));
        return *b;
    };

    // What git merge checks or is told only when it merges itself.
    auto const verify = flag("merge.verifysignatures");
    if (!verify) return std::unexpected(verify.error());
    if (*verify) return std::unexpected(std::string("merge.verifySignatures has git check the merged commit"));
    if (value("branch." + branch + ".mergeoptions"))
        return std::unexpected(fmt::format("branch.{}.mergeOptions gives git merge options", branch));
    if (auto const strategy = value("pull.twohead"); strategy && *strategy != "ort")
        return std::unexpected(std::string("pull.twohead names another merge strategy"));

    // The log merge.log adds is written in git merge's output encoding, which
    // the application's own reads fix to UTF-8.
    auto encoding = value("i18n.logoutputencoding");
    if (!encoding) encoding = value("i18n.commitencoding");
    if (encoding && (!*encoding || (::strcasecmp((*encoding)->c_str(), "utf-8") != 0 &&
                                    ::strcasecmp((*encoding)->c_str(), "utf8") != 0)))
        return std::unexpected(std::string("git merge writes its log in another encoding than UTF-8"));

    MergeSettings settings;
    auto const sign = flag("commit.gpgsign");
    if (!sign) return std::unexpected(sign.error());
    settings.sign = *sign;
    auto const maintenance = value("maintenance.auto") ? flag("maintenance.auto") : std::expected<bool, std::string>(true);
    if (!maintenance) return std::unexpected(maintenance.error());
    settings.auto_maintenance = *maintenance;
    if (auto const cleanup = value("commit.cleanup")) {
        // git compares the mode exactly; an unknown one stops git merge.
        if (!*cleanup) return std::unexpected(std::string("commit.cleanup has no value"));
        std::string const& mode = **cleanup;
        if (mode == "verbatim")
            settings.cleanup = MessageCleanup::None;
        else if (mode == "strip")
            settings.cleanup = MessageCleanup::All;
        else if (mode != "default" && mode != "whitespace" && mode != "scissors")
            return std::unexpected(fmt::format("commit.cleanup {} is not a mode git knows", mode));
    }
    if (auto const comment = value("core.commentchar")) {
        if (!*comment || (::strcasecmp((*comment)->c_str(), "auto") != 0 && (*comment)->size() != 1))
            return std::unexpected(std::string("core.commentChar is not one character"));
        if ((*comment)->size() == 1) settings.comment_char = (**comment)[0];
    }
    return settings;
}

std::optional<std::string> git_merge_message(std::filesystem::path const& checkout, MergeMessageSpec const& spec,
                                             MergeSettings const& settings) {
    // git merge's own text for "refs/heads/<source>": the title (or the
    // caller's message) and the log merge.log asks for.
    std::vector<std::string> args{"fmt-merge-msg", "--into-name", spec.branch};
    if (!spec.message.empty()) args.insert(args.end(), {"-m", spec.message});
    git::PreparedCommand cmd{"git", args, checkout, {},
                             fmt::format("{}\t\tbranch 'refs/heads/{}' of .\n", spec.source_sha, spec.source)};
    auto out = git::git_reply(git::command_output_with_timeout(cmd, git::kHookDeadline, args), args);
    if (!out) return std::nullopt;
    std::string const& text = out->out;
    // The head: the caller's message as given, else the title line.
    std::size_t const head = spec.message.empty() ? text.find('\n') : spec.message.size();
    if (head == std::string::npos || head >= text.size() || text[head] != '\n' ||
        (!spec.message.empty() && text.compare(0, head, spec.message) != 0))
        return std::nullopt;
    std::string body = text.substr(head + 1);
    if (!drop_credit_lines(body, settings.comment_char)) return std::nullopt;
    // git merge keeps the text less its last line feed.
    std::string message = text.substr(0, head + 1) + body;
    message.pop_back();
    switch (settings.cleanup) {
        case MessageCleanup::None: break;
        case MessageCleanup::Space: message = stripspace(message, std::nullopt); break;
        case MessageCleanup::All: message = stripspace(message, settings.comment_char); break;
    }
    if (message.empty()) return std::nullopt;
    return message;
}

std::string stripspace(std::string_view text, std::optional<char> comments) {
    std::string out;
    out.reserve(text.size() + 1);
    std::size_t empties = 0;
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        text.remove_prefix(line.size());
        if (comments && line.starts_with(*comments)) continue;
        while (!line.empty() && git_space(line.back())) line.remove_suffix(1);
        if (line.empty()) {
            ++empties;
            continue;
        }
        if (empties > 0 && !out.empty()) out += '\n';
        empties = 0;
        out.append(line);
        out += '\n';
    }
    return out;
}

std::string merge_reflog_action(std::string const& source) {
    // git merge names the merge this way only where its environment does not.
    if (char const* action = std::getenv("GIT_REFLOG_ACTION")) return action;
    return "merge refs/heads/" + source;
}

}  // namespace ravel::git_write
