/*
 * Decides whether one tool call of a private review may run, answering with nothing to allow it or
 * with a refusal text. A Read call has each path found in its input checked against the canonical
 * snapshot root. A Bash call has its paths checked first, then its working directories, then the
 * words of its command. The first check that fails ends the work and supplies the answer. No
 * result is kept between checks: the root and the paths are resolved on the file system anew, so a
 * verdict describes the disk at the time of the call.
 */
#include "approval/private_review.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "approval/absolute_url.h"
#include "core/text.h"
#include "core/unicode.h"
#include "json/json.h"

namespace ravel::approval {

namespace fs = std::filesystem;

namespace {

// Keys are matched exactly and with case, which is why both "filePath" and "file_path" are listed.
// A string under a key that is not listed is passed over.
constexpr std::array<std::string_view, 14> kReviewPathKeys = {
    "dir",  "cwd",   "uri",   "path",     "file",      "root",      "paths",
    "files", "filePath", "location", "file_path", "directory", "locations", "directories"};
// These four also stand in kReviewPathKeys, so for a Bash call a "cwd" value is gathered twice and
// must pass both the confinement check and the stricter working-directory check.
constexpr std::array<std::string_view, 4> kReviewWorkdirKeys = {"directory", "root", "cwd", "dir"};

template <std::size_t N>
bool review_key_in(std::array<std::string_view, N> const& keys, std::string_view key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

std::string review_read_refusal(std::string_view path) {
    return fmt::format("Private review can read only a regular file inside its frozen snapshot: {}", path);
}

// fs::canonical follows links and needs the directory to exist, so a snapshot that has been
// removed becomes an error text here. Paths compared with the result must be canonical too, since
// the comparison is by component text.
std::expected<fs::path, std::string> canonical_review_root(std::string const& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(fs::path(root), ec);
    if (ec) return std::unexpected(fmt::format("Private review snapshot is unavailable: {}", os_error_text(ec)));
    return canonical;
}

// Whether path lies at or below root, comparing whole components.
bool review_path_is_under(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    // With root /snap/a, the path /snap/ab fails at "ab" against "a", where a plain text prefix
    // would have matched. A path that ends before the root fails as well; one equal to the root
    // passes.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Refuses ".." as a whole component instead of resolving it, so "a/../b" is found but "a..b" is
// not. private_review_pattern_is_confined is stricter and rejects two dots anywhere.
bool review_has_parent_component(fs::path const& path) {
    for (auto const& part : path)
        if (part == "..") return true;
    return false;
}

// A "file:" text as a local path. Outcome: the path; no value and no error
// for another scheme; an error for a bad or non-local file URL.
struct ReviewUrlPath {
    std::optional<fs::path> path;
    std::optional<std::string> error;
};

// The text must parse as an absolute URL before its scheme is looked at, so unparsable text is an
// error whatever it begins with. Callers must test error before path: both are empty for another
// scheme. The what argument only names the field in the error text.
ReviewUrlPath review_file_url_path(std::string const& text, std::string_view what) {
    auto url = parse_absolute_url(text);
    if (!url) return {std::nullopt, fmt::format("Private review {} is not a valid file URL: {}", what, text)};
    if (url->scheme != "file") return {};
    auto local = file_url_to_path(*url);
    if (!local) return {std::nullopt, fmt::format("Private review {} is not a local file: {}", what, text)};
    return {std::move(local), std::nullopt};
}

// Text with another scheme is not taken for a URL: the callers treat it as an ordinary path,
// relative to the snapshot root.
bool review_is_file_url_text(std::string const& text) { return text.size() > 4 && text.starts_with("file:"); }

// Declared ahead because the two collectors call each other: an object found under a path key goes
// back to the search by key.
std::expected<void, std::string> collect_review_values(Json const& value, bool workdirs_only,
                                                       std::vector<std::string>& out);

// Takes the value of a path key apart by shape. Null and blank strings add nothing, and array
// elements are judged as if each stood under the same key. For {"locations": [{"path": "a.txt"},
// "b.txt"]} the first element is searched by key and gives a.txt, the second is taken directly and
// gives b.txt.
std::expected<void, std::string> collect_review_path_value(std::string_view key, Json const& value,
                                                           bool workdirs_only, std::vector<std::string>& out) {
    if (value.is_null()) return {};
    if (value.is_string()) {
        auto const& s = value.get_ref<std::string const&>();
        // Trimming serves the blank test alone; the string is stored as given, so later checks and
        // refusal texts see its exact characters.
        if (!trim(s).empty()) out.push_back(s);
        return {};
    }
    if (value.is_array()) {
        for (Json const& element : value) {
            auto r = collect_review_path_value(key, element, workdirs_only, out);
            if (!r) return r;
        }
        return {};
    }
    // Inside the object the keys decide again, so {"file": {"name": "x"}} adds nothing.
    if (value.is_object()) return collect_review_values(value, workdirs_only, out);
    return std::unexpected(fmt::format("Private review path field `{}` has an invalid shape", key));
}

// Walks the whole input depth first. A scalar that is not under a path key ends its branch without
// a result or an error; the first error stops the walk.
std::expected<void, std::string> collect_review_values(Json const& value, bool workdirs_only,
                                                       std::vector<std::string>& out) {
    if (value.is_array()) {
        for (Json const& element : value) {
            auto r = collect_review_values(element, workdirs_only, out);
            if (!r) return r;
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            // With workdirs_only set, "path" or "locations" is no longer a path key but is still
            // descended into, so a "cwd" nested below it is found.
            bool path_key = workdirs_only ? review_key_in(kReviewWorkdirKeys, it.key())
                                          : review_key_in(kReviewPathKeys, it.key());
            auto r = path_key ? collect_review_path_value(it.key(), it.value(), workdirs_only, out)
                              : collect_review_values(it.value(), workdirs_only, out);
            if (!r) return r;
        }
    }
    return {};
}

// One path of a Read call: nothing when it passes, else the refusal.
PrivateReviewVerdict review_read_path_refusal(std::string const& given, std::string const& root) {
    // The text test comes first and needs no disk access. The steps after it turn the text into an
    // absolute path, with relative paths read against the canonical root.
    if (private_review_path_mentions_git(given)) return review_read_refusal(given);
    auto canonical_root = canonical_review_root(root);
    if (!canonical_root) return canonical_root.error();
    fs::path path(given);
    if (review_is_file_url_text(given)) {
        auto converted = review_file_url_path(given, "location");
        if (converted.error) return *converted.error;
        if (!converted.path) return review_read_refusal(given);
        path = *converted.path;
    }
    if (review_has_parent_component(path)) return review_read_refusal(given);
    if (path.is_relative()) path = *canonical_root / path;
    std::error_code ec;
    // symlink_status does not follow a link in the last component, so such a link is refused even
    // when it points to a regular file in the snapshot. Directories and missing files are refused
    // here too.
    auto status = fs::symlink_status(path, ec);
    if (ec || status.type() != fs::file_type::regular) return review_read_refusal(given);
    // Links in the parent directories are still possible at this point. Resolving them shows where
    // the file really lies, and that place must be under the root.
    fs::path canonical = fs::canonical(path, ec);
    if (ec || !review_path_is_under(canonical, *canonical_root)) return review_read_refusal(given);
    return std::nullopt;
}

// One working directory of a shell call: it must be the snapshot root itself.
PrivateReviewVerdict review_workdir_refusal(std::string const& given, std::string const& root) {
    std::string const refusal = fmt::format("Private review Git cwd must equal its frozen snapshot root: {}", given);
    // Confinement is tested first, then equality with the root: a subdirectory passes the first
    // test and is refused by the last. An empty text passes both, as it stands for the root
    // itself.
    auto confined = private_review_path_is_confined(root, given);
    if (!confined) return confined.error();
    if (!*confined) return refusal;
    auto canonical_root = canonical_review_root(root);
    if (!canonical_root) return canonical_root.error();
    fs::path path(given);
    if (review_is_file_url_text(given)) {
        auto converted = review_file_url_path(given, "cwd");
        if (converted.error) return *converted.error;
        if (!converted.path) return refusal;
        path = *converted.path;
    }
    if (path.is_relative()) path = *canonical_root / path;
    std::error_code ec;
    // Both sides are canonical, so a link that leads to the root, or the root written with a
    // trailing slash, counts as equal.
    fs::path canonical = fs::canonical(path, ec);
    if (ec || canonical != *canonical_root) return refusal;
    return std::nullopt;
}

// Guards command arrays, whose elements private_review_command joins with spaces and
// review_split_words later splits again. An element passes only if it comes back as the same
// single word: "a b" would turn into two words and an empty one would vanish, so both are refused.
bool review_command_element_is_plain(std::string_view element) {
    if (element.empty()) return false;
    for (std::size_t pos = 0; pos < element.size();) {
        CodePoint cp = code_point_at(element, pos);
        pos += cp.length;
        char32_t c = cp.value;
        // Beyond ASCII, letters and symbols pass; Unicode white space and control characters do
        // not.
        if (c >= 0x80) {
            if (is_unicode_white_space(c) || is_control_code_point(c)) return false;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        for (char allowed : std::string_view("#+,-./:=_@"))
            if (c == static_cast<char32_t>(allowed)) ok = true;
        if (!ok) return false;
    }
    return true;
}

// The splitter asks this only outside quotes and for characters not escaped by a backslash. Inside
// quotes it has a shorter list of its own.
bool review_is_shell_operator(char32_t c) {
    for (char op : std::string_view("!$%&()*;<>?[]^`{|}~"))
        if (c == static_cast<char32_t>(op)) return true;
    return false;
}

// Splits a command into words under the review's quoting rules.
std::expected<std::vector<std::string>, std::string> review_split_words(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char32_t quote = 0;
    bool escape = false;
    // Runs at each blank and once after the loop, so several blanks in a row add no words and the
    // last word is not lost.
    auto finish_word = [&] {
        if (in_word && !word.empty()) words.push_back(word);
        word.clear();
        in_word = false;
    };
    for (std::size_t pos = 0; pos < command.size();) {
        CodePoint cp = code_point_at(command, pos);
        std::string_view bytes = command.substr(pos, cp.length);
        pos += cp.length;
        char32_t c = cp.value;
        // Tested before quotes and operators because the code point after a backslash loses its
        // special meaning: `a\;b` becomes the word `a;b` and is not refused as an operator.
        if (escape) {
            word.append(bytes);
            in_word = true;
            escape = false;
            continue;
        }
        // Inside quotes, blanks and operators such as `;` are ordinary text, but `$`, backticks
        // and control characters end the split with an error, in single quotes too. A backslash
        // escapes only within double quotes; within single quotes it is kept as a character.
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
            } else if (c == '$' || c == '`' || is_control_code_point(c)) {
                return std::unexpected(std::string("Private review Git commands cannot use shell expansion"));
            } else if (c == '\\' && quote == '"') {
                escape = true;
            } else {
                word.append(bytes);
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            finish_word();
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == '\\') {
            escape = true;
            in_word = true;
        } else if (review_is_shell_operator(c)) {
            return std::unexpected(std::string("Private review Git commands cannot use shell expansion or operators"));
        } else if (is_control_code_point(c)) {
            return std::unexpected(std::string("Private review Git commands cannot contain control characters"));
        } else {
            word.append(bytes);
            in_word = true;
        }
    }
    // A command that ends inside a quote or right after a backslash has no complete last word, so
    // it is refused whole.
    if (quote != 0 || escape) return std::unexpected(std::string("Private review Git command has incomplete quoting"));
    finish_word();
    return words;
}

// The lengths are those of full SHA-1 and SHA-256 object names in Git. Abbreviated ids, branch
// names and forms such as "HEAD~1" fail.
bool review_is_full_hex_id(std::string_view word) {
    if (word.size() != 40 && word.size() != 64) return false;
    for (char c : word) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Checks the words from index from to the end. With none left there is nothing to refuse, so a
// bare "--" at the end of a command passes.
PrivateReviewVerdict review_git_paths_refusal(std::vector<std::string> const& words, std::size_t from) {
    for (std::size_t i = from; i < words.size(); ++i)
        if (!private_review_pattern_is_confined(words[i]))
            return fmt::format("Git path `{}` escapes the frozen snapshot", words[i]);
    return std::nullopt;
}

// The words after a subcommand's fixed part: nothing, or "--" then paths.
PrivateReviewVerdict review_path_filter_refusal(std::vector<std::string> const& words, std::size_t next,
                                                std::string_view subcommand) {
    // next is the index after the subcommand's own arguments and may equal the word count. Any
    // word there other than "--" is refused, so further options cannot follow the revisions.
    if (next >= words.size()) return std::nullopt;
    if (words[next] != "--") return fmt::format("Private review git {} path filters require `--`", subcommand);
    return review_git_paths_refusal(words, next + 1);
}

PrivateReviewVerdict review_object_selector_refusal(PrivateReviewGitScope const& scope, std::string_view selector) {
    // Splits at the first colon: "HEAD:src/a.cpp" names the revision "HEAD" and the path
    // "src/a.cpp". Without a colon, substr up to npos takes the whole word as the revision.
    // "HEAD:" is refused for its empty path.
    auto colon = selector.find(':');
    auto revision = private_review_scoped_revision(scope, selector.substr(0, colon));
    if (!revision) return revision.error();
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view object_path = selector.substr(colon + 1);
    if (object_path.empty() || !private_review_pattern_is_confined(object_path))
        return fmt::format("Git object path `{}` escapes the frozen snapshot", object_path);
    return std::nullopt;
}

}  // namespace

// Starts the search with the full key set. On an error the values gathered so far are dropped, so
// a caller never works with part of a list.
std::expected<std::vector<std::string>, std::string> collect_private_review_paths(Json const& value) {
    std::vector<std::string> out;
    auto r = collect_review_values(value, false, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<std::vector<std::string>, std::string> collect_private_review_workdirs(Json const& value) {
    std::vector<std::string> out;
    auto r = collect_review_values(value, true, out);
    if (!r) return std::unexpected(r.error());
    return out;
}

// Backslashes count as separators, so "src\.GIT\config" is split into "src", ".GIT" and "config"
// and matches. ".gitignore" does not, since a segment must be equal to ".git" as a whole.
bool private_review_path_mentions_git(std::string_view text) {
    std::string normalized(text);
    for (char& c : normalized)
        if (c == '\\') c = '/';
    std::size_t start = 0;
    // The bound includes size() so that an empty last segment is also read; once the end is
    // reached, start becomes size() + 1 and the loop stops.
    while (start <= normalized.size()) {
        std::size_t end = normalized.find('/', start);
        if (end == std::string::npos) end = normalized.size();
        if (to_lower_ascii(std::string_view(normalized).substr(start, end - start)) == ".git") return true;
        start = end + 1;
    }
    return false;
}

// Errors are kept for a root that cannot be resolved and for a bad file URL; other failures are a
// plain no. Unlike the check for Read, this accepts directories and links, judged by where they
// lead.
std::expected<bool, std::string> private_review_path_is_confined(std::string const& root, std::string const& given) {
    if (private_review_path_mentions_git(given)) return false;
    auto canonical_root = canonical_review_root(root);
    if (!canonical_root) return std::unexpected(canonical_root.error());
    fs::path path(given);
    if (review_is_file_url_text(given)) {
        auto converted = review_file_url_path(given, "location");
        if (converted.error) return std::unexpected(*converted.error);
        if (!converted.path) return false;
        path = *converted.path;
    }
    if (review_has_parent_component(path)) return false;
    // An empty path stands for the snapshot root.
    if (path.empty())
        path = *canonical_root;
    else if (path.is_relative())
        path = *canonical_root / path;
    std::error_code ec;
    // canonical fails for a path that does not exist, so a missing file counts as not confined.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return false;
    return review_path_is_under(canonical, *canonical_root);
}

// Works on the text alone, without the disk, so a file that exists in just one of the compared
// commits can still be named.
bool private_review_pattern_is_confined(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        CodePoint cp = code_point_at(text, pos);
        if (is_control_code_point(cp.value)) return false;
        pos += cp.length;
    }
    std::string normalized(text);
    for (char& c : normalized)
        if (c == '\\') c = '/';
    if (normalized.starts_with('/') || normalized.starts_with('~')) return false;
    // A letter and a colon at the start are taken for a drive, so "C:x" is refused, and so is a
    // relative name such as "a:b".
    if (normalized.size() >= 2 && normalized[1] == ':' &&
        ((normalized[0] >= 'a' && normalized[0] <= 'z') || (normalized[0] >= 'A' && normalized[0] <= 'Z')))
        return false;
    if (private_review_path_mentions_git(normalized)) return false;
    // Looks for the two dots anywhere, not just as a component, so "v1..v2" is refused along with
    // "../x".
    return normalized.find("..") == std::string::npos;
}

// Returns nothing for an input with no usable command, which the caller turns into a refusal.
std::optional<std::string> private_review_command(Json const* tool_input) {
    if (!tool_input || !tool_input->is_object()) return std::nullopt;
    Json const* command = nullptr;
    // A top-level "command" wins even when its value turns out to be unusable; "rawInput" is
    // looked at only when that key is absent.
    if (auto it = tool_input->find("command"); it != tool_input->end()) {
        command = &*it;
    } else if (auto raw = tool_input->find("rawInput"); raw != tool_input->end() && raw->is_object()) {
        if (auto c = raw->find("command"); c != raw->end()) command = &*c;
    }
    if (!command) return std::nullopt;
    if (command->is_string()) return command->get<std::string>();
    if (!command->is_array() || command->empty()) return std::nullopt;
    std::string joined;
    for (Json const& element : *command) {
        // One element that is not a plain string voids the whole command, as leaving it out would
        // judge a different command from the one given.
        if (!element.is_string() || !review_command_element_is_plain(element.get_ref<std::string const&>()))
            return std::nullopt;
        if (!joined.empty()) joined.push_back(' ');
        joined += element.get_ref<std::string const&>();
    }
    return joined;
}

// The comparison is exact, so an id in upper case matches only if the scope holds it in upper
// case. The shape test comes first, so a scope id that is empty or shortened cannot be matched by
// repeating it.
std::expected<std::string, std::string> private_review_scoped_revision(PrivateReviewGitScope const& scope,
                                                                       std::string_view word) {
    if (word == "HEAD") return scope.source_commit;
    if (review_is_full_hex_id(word)) {
        for (std::string const* id : {&scope.source_commit, &scope.target_commit, &scope.merge_base_commit})
            if (*id == word) return *id;
    }
    return std::unexpected(fmt::format("Git revision `{}` is outside the review scope", word));
}

// Checks words by fixed position: 0 is "git", 1 to 3 are the global options in this exact order, 4
// is the subcommand. What follows is judged for each subcommand, and an unlisted subcommand is
// refused.
PrivateReviewVerdict private_review_git_is_read_only(std::string_view command, PrivateReviewGitScope const& scope) {
    auto split = review_split_words(command);
    if (!split) return split.error();
    std::vector<std::string> const& w = *split;
    if (w.empty() || w[0] != "git") return std::string("Private review shell access is limited to Git inspection");
    // These options keep Git from starting a pager, from substituting replacement objects for the
    // named commits, and from giving wildcards or pathspec magic a meaning in the path filters.
    if (w.size() < 4 || w[1] != "--no-pager" || w[2] != "--no-replace-objects" || w[3] != "--literal-pathspecs")
        return std::string(
            "Private review Git commands require --no-pager --no-replace-objects --literal-pathspecs");
    if (w.size() < 5) return std::string("Private review Git command is missing a subcommand");
    std::string const& sub = w[4];
    if (sub == "ls-tree") {
        std::size_t next = 5;
        // "-r" is the only option accepted here. It shifts the revision from word 5 to word 6.
        if (next < w.size() && w[next] == "-r") ++next;
        if (next >= w.size()) return std::string("Private review git ls-tree requires one revision");
        auto revision = private_review_scoped_revision(scope, w[next]);
        if (!revision) return revision.error();
        return review_path_filter_refusal(w, next + 1, "ls-tree");
    }
    if (sub == "diff") {
        // Both options are required because Git could otherwise run diff or text conversion
        // programs set up in its configuration.
        if (w.size() < 7 || w[5] != "--no-ext-diff" || w[6] != "--no-textconv")
            return std::string("Private review git diff requires --no-ext-diff --no-textconv");
        if (w.size() < 9) return std::string("Private review git diff requires two revisions");
        auto from = private_review_scoped_revision(scope, w[7]);
        if (!from) return from.error();
        auto to = private_review_scoped_revision(scope, w[8]);
        if (!to) return to.error();
        // Compares the resolved ids, so "HEAD" may stand for the source commit. In `diff
        // --no-ext-diff --no-textconv <target> HEAD -- src`, word 7 is the target, word 8 the
        // source, word 9 the "--" and word 10 the path. The reverse direction is refused.
        bool from_ok = *from == scope.target_commit || *from == scope.merge_base_commit;
        if (!from_ok || *to != scope.source_commit)
            return std::string("Private review git diff is limited to target-to-source or merge-base-to-source");
        return review_path_filter_refusal(w, 9, "diff");
    }
    if (sub == "show") {
        if (w.size() < 7 || w[5] != "--no-ext-diff" || w[6] != "--no-textconv")
            return std::string("Private review git show requires --no-ext-diff --no-textconv");
        if (w.size() < 8) return std::string("Private review git show requires one object selector");
        if (auto refusal = review_object_selector_refusal(scope, w[7])) return refusal;
        return review_path_filter_refusal(w, 8, "show");
    }
    return fmt::format("Git subcommand `{}` is not available to private review", sub);
}

PrivateReviewVerdict evaluate_private_review_tool_with_cwd(std::string_view tool_name, Json const* tool_input,
                                                           std::string const& snapshot_root,
                                                           PrivateReviewGitScope const& scope,
                                                           std::optional<std::string> const& cwd) {
    if (tool_input && tool_input->is_object()) {
        // An ACP tool call may state its own kind, which must then agree with the tool name:
        // "read" with Read, "execute" with Bash. Without a "kind" string this check is skipped.
        if (auto kind = tool_input->find("kind"); kind != tool_input->end() && kind->is_string()) {
            auto const& k = kind->get_ref<std::string const&>();
            bool matches = (tool_name == "Read" && k == "read") || (tool_name == "Bash" && k == "execute");
            if (!matches) return std::string("ACP tool kind does not match a private review capability");
        }
    }
    if (tool_name == "Read") {
        // Resolved up front so that an unavailable snapshot is reported as such, before any
        // complaint about the input.
        auto root = canonical_review_root(snapshot_root);
        if (!root) return root.error();
        // A null input gives an empty list, which is refused below: a Read must name at least one
        // path.
        auto paths = tool_input ? collect_private_review_paths(*tool_input) : std::vector<std::string>{};
        if (!paths) return paths.error();
        if (paths->empty()) return std::string("Private review Read requires an explicit confined path");
        for (auto const& path : *paths)
            if (auto refusal = review_read_path_refusal(path, snapshot_root)) return refusal;
        return std::nullopt;
    }
    if (tool_name == "Bash") {
        auto root = canonical_review_root(snapshot_root);
        if (!root) return root.error();
        std::vector<std::string> workdirs;
        if (tool_input) {
            auto paths = collect_private_review_paths(*tool_input);
            if (!paths) return paths.error();
            auto dirs = collect_private_review_workdirs(*tool_input);
            if (!dirs) return dirs.error();
            for (auto const& path : *paths) {
                auto confined = private_review_path_is_confined(snapshot_root, path);
                if (!confined) return confined.error();
                if (!*confined) return fmt::format("Private review Git metadata escapes its frozen snapshot: {}", path);
            }
            workdirs = std::move(*dirs);
        }
        // The hook's own working directory is held to the same rule as those named in the input.
        if (cwd) workdirs.push_back(*cwd);
        for (auto const& dir : workdirs)
            if (auto refusal = review_workdir_refusal(dir, snapshot_root)) return refusal;
        auto command = private_review_command(tool_input);
        if (!command) return std::string("Private review Git command is missing");
        // Reached only after the paths and working directories have passed, so the command's words
        // are judged last.
        return private_review_git_is_read_only(*command, scope);
    }
    return fmt::format("Tool `{}` is outside the private review read-only capability", tool_name);
}

}  // namespace ravel::approval
