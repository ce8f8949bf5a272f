/*
 * Translates document addresses between the editor's own scheme and file URIs and confines the
 * paths they name to a workspace root. A request is walked recursively: an editor URI is decoded,
 * normalised, resolved against the disk and replaced by a file URI, and the first refusal ends the
 * walk. A response takes the reverse walk, where a URI that cannot be translated simply stays as
 * it was. Both directions meet in resolve_inside_workspace, which follows symbolic links before
 * comparing with root. Root is used as passed in, nothing here canonicalises it. No state is kept
 * between calls, but answers depend on what the disk holds at the time.
 */
#include "language_services/document_uris.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "approval/absolute_url.h"
#include "core/text.h"
#include "json/json.h"
#include "worktree/repository_identity.h"

namespace ravel::language_services {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEditorScheme = "ravelthorn-file";
// Ends at the colon, without the slashes, so a malformed form such as "ravelthorn-file:abc" also
// reaches the strict decoder and is refused there instead of being passed over.
constexpr std::string_view kEditorPrefix = "ravelthorn-file:";
constexpr std::string_view kEscapes = "Document path escapes the session workspace";

bool is_uri_member(std::string_view name) {
    return name == "uri" || name == "targetUri" || name == "oldUri" || name == "newUri";
}

// Characters a URL host may not hold (an opaque host escapes the others).
bool is_forbidden_in_host(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// The -1 for a non-digit lets percent_decode_strict treat a bad digit and a missing one alike.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The components of path below root ("" for root itself), lossy UTF-8.
std::string relative_text(fs::path const& path, fs::path const& root) {
    // Counts root's components without comparing them, so the caller must already know that path
    // lies below root. Root "/w/p" has the components "/", "w" and "p", so skip is 3 and
    // "/w/p/src/a.ts" gives "src/a.ts".
    std::size_t skip = 0;
    // A trailing slash yields an empty last component. Counting it would make skip one too large
    // and swallow the first name below root.
    for (auto const& c : root.lexically_normal())
        if (!c.empty() && c != ".") ++skip;
    std::string out;
    std::size_t index = 0;
    for (auto const& c : path.lexically_normal()) {
        if (c.empty() || c == ".") continue;
        if (index++ < skip) continue;
        if (!out.empty()) out.push_back('/');
        out += utf8_lossy(c.native());
    }
    return out;
}

// The local path a URI names (any scheme, no host or "localhost").
std::optional<fs::path> uri_local_path(std::string_view uri) {
    auto url = approval::parse_absolute_url(uri);
    if (!url) return std::nullopt;
    return approval::url_to_local_path(*url);
}

// lstat's verdict on a path: present, missing, or another failure (errno).
enum class Presence { Present, Missing, Failed };
// Uses lstat so that a dangling symbolic link counts as present; with stat it would look like a
// new file and miss the link checks. err is written only when lstat fails.
Presence lstat_presence(fs::path const& path, int& err) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return Presence::Present;
    err = errno;
    // ENOTDIR arises when a parent in the path is a regular file, as in "a.txt/b"; nothing exists
    // at that path either, so it counts as missing.
    return (err == ENOENT || err == ENOTDIR) ? Presence::Missing : Presence::Failed;
}

}  // namespace

std::optional<std::string> monaco_uri(std::string_view session_id, std::string_view relative_path) {
    for (char c : session_id)
        if (is_forbidden_in_host(static_cast<unsigned char>(c))) return std::nullopt;
    std::string host;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : session_id) {
        auto c = static_cast<unsigned char>(ch);
        // Control and non-ASCII bytes are escaped one at a time, so "é", the bytes C3 A9 in UTF-8,
        // becomes "%C3%A9".
        if (c < 0x20 || c >= 0x7F) {
            host.push_back('%');
            host.push_back(kHex[c >> 4]);
            host.push_back(kHex[c & 0xF]);
        } else {
            host.push_back(ch);
        }
    }
    std::string uri = std::string(kEditorScheme) + "://" + host + "/file";
    std::string path(relative_path);
    for (char& c : path)
        if (c == '\\') c = '/';
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                  : slash - start);
        // A ".." piece is dropped, not applied: "src/../a.ts" becomes "src/a.ts". An empty
        // relative path adds nothing and leaves the URI ending in "/file".
        if (!piece.empty() && piece != "." && piece != "..") {
            uri.push_back('/');
            uri += approval::encode_path_segment(piece);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return uri;
}

std::expected<std::string, std::string> path_to_file_uri(fs::path const& path) {
    auto uri = approval::path_to_file_url(path);
    if (!uri) return std::unexpected(std::string(
                  "language server protocol error: document path cannot be represented as a URI"));
    return std::move(*uri);
}

std::optional<std::string> relative_path_from_uri(std::string_view uri, fs::path const& workspace) {
    auto path = uri_local_path(uri);
    if (!path) return std::nullopt;
    std::error_code ec;
    // canonical needs the whole path to exist, so a path that does not is compared and returned as
    // the URI spells it.
    if (fs::exists(*path, ec)) {
        auto canonical = fs::canonical(*path, ec);
        if (ec) return std::nullopt;
        path = std::move(canonical);
    }
    // Must come before relative_text, which only counts components. A path outside gives no value,
    // which callers can tell from the "" of the workspace itself.
    if (!worktree::has_path_prefix(*path, workspace)) return std::nullopt;
    return relative_text(*path, workspace);
}

std::expected<void, std::string> validate_language_id(std::string_view language_id) {
    // The character ranges are spelled out, so the result does not depend on the locale. "c++"
    // passes, while "c sharp" fails on its space.
    bool ok = !language_id.empty() && language_id.size() <= 64;
    for (char c : language_id)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '+' || c == '_' || c == '#');
    if (!ok) return std::unexpected(std::string("Language id is invalid"));
    return {};
}

std::expected<std::string, std::string> validate_relative_path(std::string_view input) {
    // A NUL would end the path early once it is passed to lstat as a C string, so the path checked
    // would differ from the one asked for.
    if (input.empty() || input.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("Project-relative document path is invalid"));
    std::string path(input);
    // Backslashes are turned first so that the checks below see them as separators: "\a" is then
    // refused as absolute, and "src\..\a" is split and refused for its "..".
    for (char& c : path)
        if (c == '\\') c = '/';
    if (path.front() == '/') return std::unexpected(std::string("Document path must be project-relative"));
    // These views point into path, which must not change until the names are joined. A ".." is
    // refused wherever it stands, so "src/../a.ts" fails although it would end up inside the
    // project.
    std::vector<std::string_view> names;
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                  : slash - start);
        // A leading "." stays a component of its own (and escapes); later
        // ones disappear.
        if (piece == ".." || (piece == "." && first)) return std::unexpected(std::string(kEscapes));
        if (!piece.empty() && piece != ".") names.push_back(piece);
        first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (names.empty()) return std::unexpected(std::string("Project-relative document path is invalid"));
    std::string out;
    for (auto name : names) {
        if (!out.empty()) out.push_back('/');
        out += name;
    }
    return out;
}

std::expected<fs::path, std::string> resolve_inside_workspace(fs::path const& root, std::string_view relative_path) {
    // Joining an empty path would add a trailing slash to root, hence the separate case. An
    // absolute relative_path would replace root in the join, and only the prefix checks below
    // would then stop it.
    fs::path candidate = relative_path.empty() ? root : root / fs::path(std::string(relative_path));
    int err = 0;
    switch (lstat_presence(candidate, err)) {
    case Presence::Present: {
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        // A dangling link ends here: lstat finds the link itself, but canonical cannot reach its
        // target.
        if (ec) return std::unexpected("Cannot resolve document path: " + os_error_text(ec));
        // Checked after links are followed. If "link" in the workspace points to "/etc", then
        // "link/hosts" resolves to "/etc/hosts" and is refused, although its spelling lies below
        // root.
        if (!worktree::has_path_prefix(canonical, root)) return std::unexpected(std::string(kEscapes));
        // An empty relative path is refused here too, since root itself is a directory.
        if (fs::is_directory(canonical, ec)) return std::unexpected(std::string("Document path points to a directory"));
        return canonical;
    }
    case Presence::Failed:
        return std::unexpected("Cannot inspect document path: " + os_error_text(err));
    case Presence::Missing:
        break;
    }
    // Climbs to the nearest parent that exists. For a new "x/y/a.ts" below root "/w" with no "x"
    // yet, it tries "/w/x/y" and "/w/x", then finds "/w" and stops.
    fs::path ancestor = candidate;
    for (;;) {
        fs::path parent = ancestor.parent_path();
        // The parent of "/" is "/" again, and a single relative name has an empty parent; without
        // this test the loop would not end.
        if (parent.empty() || parent == ancestor)
            return std::unexpected(std::string("Document path has no valid workspace parent"));
        ancestor = std::move(parent);
        switch (lstat_presence(ancestor, err)) {
        // Inside the switch, continue applies to the enclosing loop and moves on to the next
        // parent.
        case Presence::Missing: continue;
        case Presence::Failed: return std::unexpected("Cannot inspect document parent: " + os_error_text(err));
        case Presence::Present: {
            std::error_code ec;
            fs::path canonical = fs::canonical(ancestor, ec);
            if (ec) return std::unexpected("Cannot resolve document parent: " + os_error_text(ec));
            // Refuses a new file below a link that leads out of the workspace, where the joined
            // path alone would look fine.
            if (!worktree::has_path_prefix(canonical, root)) return std::unexpected(std::string(kEscapes));
            // A missing file has no canonical path, so the joined path is returned, with links
            // among its existing parents left unresolved.
            return candidate;
        }
        }
    }
}

std::expected<fs::path, std::string> validate_absolute_workspace_path(fs::path const& root, fs::path const& path) {
    if (!path.is_absolute())
        return std::unexpected(std::string("Language service URI is not an absolute file URI"));
    // Applies ".." on the text alone: "/w/src/../a.ts" leaves "w" and "a.ts". With nothing left to
    // remove, as in "/../etc", the path is refused.
    std::vector<fs::path> names;
    for (auto const& c : path.relative_path()) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (names.empty())
                return std::unexpected(std::string("Language service URI escapes its filesystem root"));
            names.pop_back();
            continue;
        }
        names.push_back(c);
    }
    fs::path normalised = "/";
    for (auto const& n : names) normalised /= n;
    // Establishes what relative_text needs before it strips root's components. The resolver then
    // repeats the check with links followed.
    if (!worktree::has_path_prefix(normalised, root))
        return std::unexpected(std::string("Language service URI points outside the session workspace"));
    return resolve_inside_workspace(root, relative_text(normalised, root));
}

std::expected<std::string, std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Running off the end yields -1 as well, so a cut-off "%4" is refused like "%zz".
        int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
        int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0)
            return std::unexpected(std::string("Invalid percent escape in Ravelthorn document URI"));
        // For "%2F" this is 2 * 16 + 15 = 47, the slash. Together with the loop's own step, the
        // skip below moves past all three characters.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Validity is judged on the whole segment, because one character may span several escapes.
    if (!is_valid_utf8(out)) return std::unexpected(std::string("Document URI path is not UTF-8"));
    return out;
}

std::expected<std::string, std::string> relative_path_from_monaco_uri(std::string_view uri,
                                                                      std::string_view session_id) {
    auto url = approval::parse_absolute_url(uri);
    if (!url) return std::unexpected(std::string("Invalid Ravelthorn document URI"));
    if (url->scheme != kEditorScheme || url->host != session_id)
        return std::unexpected(std::string("Language service params reference another session"));
    std::vector<std::string_view> segments;
    std::string_view path = url->path;
    if (!url->hierarchical || path.empty() || path.front() != '/')
        return std::unexpected(std::string("Invalid Ravelthorn document URI"));
    path.remove_prefix(1);
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                               : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    // "/file" alone is refused, while "/file/" has an empty second segment and gives "", which
    // validate_relative_path refuses later.
    if (segments.size() < 2 || segments.front() != "file")
        return std::unexpected(std::string("Invalid Ravelthorn document URI"));
    std::string out;
    for (std::size_t i = 1; i < segments.size(); ++i) {
        // Decoding follows the split, so an escaped slash stays within its segment here but
        // becomes a real one in the result: "a%2F..%2Fb" gives "a/../b". The result must therefore
        // pass validate_relative_path before use.
        auto decoded = percent_decode_strict(segments[i]);
        if (!decoded) return std::unexpected(decoded.error());
        if (i > 1) out.push_back('/');
        out += *decoded;
    }
    return out;
}

// Changes value in place, so after a refusal earlier members may already be rewritten and the
// caller should drop the value.
std::expected<void, std::string> validate_and_rewrite_request_uris(Json& value, fs::path const& root,
                                                                   std::string_view session_id) {
    if (value.is_array()) {
        for (auto& element : value)
            if (auto walked = validate_and_rewrite_request_uris(element, root, session_id); !walked) return walked;
        return {};
    }
    if (!value.is_object()) return {};
    for (auto it = value.begin(); it != value.end(); ++it) {
        Json& member = it.value();
        if (is_uri_member(it.key()) && member.is_string()) {
            std::string const text = member.get<std::string>();
            if (starts_with(text, kEditorPrefix)) {
                auto relative = relative_path_from_monaco_uri(text, session_id);
                if (!relative) return std::unexpected(relative.error());
                auto normalised = validate_relative_path(*relative);
                if (!normalised) return std::unexpected(normalised.error());
                auto resolved = resolve_inside_workspace(root, *normalised);
                if (!resolved) return std::unexpected(resolved.error());
                auto file_uri = path_to_file_uri(*resolved);
                if (!file_uri) return std::unexpected(file_uri.error());
                member = *file_uri;
            } else if (starts_with(text, "file:")) {
                // A file URI is only checked; the confined path is discarded and the member keeps
                // its original spelling.
                auto path = uri_local_path(text);
                if (!path) return std::unexpected(std::string("Language service params contain an invalid file URI"));
                if (auto confined = validate_absolute_workspace_path(root, *path); !confined)
                    return std::unexpected(confined.error());
            }
        }
        // Also runs for the URI members, since one of them may hold an object or array. For a
        // string it returns at once.
        if (auto walked = validate_and_rewrite_request_uris(member, root, session_id); !walked) return walked;
    }
    return {};
}

std::expected<void, std::string> inject_text_document_uri(Json& params, std::string const& file_uri) {
    if (params.is_null()) params = Json::object();
    if (!params.is_object()) return std::unexpected(std::string("Language service params must be an object"));
    auto it = params.find("textDocument");
    if (it == params.end()) {
        params["textDocument"] = Json::object();
        // Looked up again because the iterator from before the insertion was the end position.
        it = params.find("textDocument");
    }
    // Other members of an existing textDocument are kept, but a "uri" already there is
    // overwritten.
    if (!it->is_object()) return std::unexpected(std::string("textDocument params must be an object"));
    (*it)["uri"] = file_uri;
    return {};
}

std::optional<std::string> rewrite_one_uri(std::string_view text, fs::path const& root, std::string_view session_id) {
    if (!starts_with(text, "file:")) return std::nullopt;
    auto path = uri_local_path(text);
    if (!path) return std::nullopt;
    // A URI naming an existing directory gets no translation either, because the resolver refuses
    // directories.
    auto confined = validate_absolute_workspace_path(root, *path);
    if (!confined) return std::nullopt;
    return monaco_uri(session_id, relative_text(*confined, root));
}

void rewrite_response_uris(Json& value, fs::path const& root, std::string_view session_id) {
    if (value.is_array()) {
        for (auto& element : value) rewrite_response_uris(element, root, session_id);
        return;
    }
    if (!value.is_object()) return;
    // A key cannot be renamed in place, so the object is built anew, its members are moved across,
    // and it replaces value at the end.
    Json rebuilt = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::string name = it.key();
        // Keys matter because a workspace edit's "changes" maps each document URI to its edits.
        if (auto translated = rewrite_one_uri(name, root, session_id)) name = std::move(*translated);
        Json member = std::move(it.value());
        if (is_uri_member(name) && member.is_string()) {
            if (auto translated = rewrite_one_uri(member.get<std::string>(), root, session_id))
                member = std::move(*translated);
        }
        rewrite_response_uris(member, root, session_id);
        rebuilt[name] = std::move(member);
    }
    value = std::move(rebuilt);
}

}  // namespace ravel::language_services
