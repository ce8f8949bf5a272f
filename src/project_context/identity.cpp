/*
 * Turns a project folder and an optional workspace folder into canonical paths and two hash keys.
 * describe resolves both paths first, then asks git for the layout around the project, then
 * hashes. Inside a repository the project key covers the common git directory and the project's
 * place below the top level, so linked work trees of one repository share it. The workspace key
 * hashes the workspace path alone and so tells those work trees apart.
 */
#include "project_context/identity.h"

#include <openssl/evp.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/dir_handle.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"

namespace ravel::project_context::identity {

namespace fs = std::filesystem;

namespace {

constexpr auto kIdentityGitDeadline = std::chrono::seconds(5);

ProjectContextError identity_error(std::string message) {
    return ProjectContextError{ErrorClass::Identity, fmt::format("project context identity error: {}", message)};
}

// One git command in dir: its trimmed standard output, none where git says
// the folder is in no work tree; an error naming a run that gave no answer.
std::expected<std::optional<std::string>, std::string> git_output(std::string const& dir,
                                                                  std::vector<std::string> const& args) {
    auto out = git::read_git(dir, args,
                             {.deadline = kIdentityGitDeadline, .answers = {git::kNotARepository, git::kNoWorkTree}});
    if (!out) return std::unexpected(out.error().message());
    std::string text = out->text();
    // A refusal listed in answers arrives here with a non-zero code. An exit of 0 that printed
    // nothing is treated the same, as it holds no path to use.
    if (out->code != 0 || text.empty()) return std::nullopt;
    return text;
}

// A path that git printed but that cannot be resolved is still used, only stripped of its prefix
// and trailing separators, so the layout does not fail over it.
std::string canonical_or_printed(std::string const& printed) {
    auto canonical = canonical_string(printed);
    return canonical ? *canonical : strip_verbatim_prefix(printed);
}

}  // namespace

std::string strip_verbatim_prefix(std::string_view text) {
    std::string out;
    // The longer prefix is tested first because it also starts with the shorter one:
    // \\?\UNC\srv\share becomes \\srv\share, where the second branch would leave UNC\srv\share.
    if (text.starts_with("\\\\?\\UNC\\")) {
        out = "\\\\" + std::string(text.substr(8));
    } else if (text.starts_with("\\\\?\\")) {
        out = std::string(text.substr(4));
    } else {
        out = std::string(text);
    }
    std::size_t end = out.size();
    while (end > 0 && (out[end - 1] == '/' || out[end - 1] == '\\')) --end;
    if (end == 0) return out;  // only separators (or empty): unchanged
    out.resize(end);
    return out;
}

std::expected<std::string, ProjectContextError> canonical_string(std::string const& path) {
    if (path.empty()) return std::unexpected(identity_error("empty path cannot be identified"));
    // A path holding a NUL would be resolved cut short, as another folder.
    fs::path const given(path);
    if (auto name = os_path(given); !name)
        return std::unexpected(identity_error(fmt::format("path could not be resolved: {}", name.error().text())));
    // Resolving follows symbolic links, so two spellings of one folder end in the same text and
    // hence the same key. A missing folder is an error here.
    std::error_code ec;
    fs::path canonical = fs::canonical(given, ec);
    if (ec) return std::unexpected(identity_error(fmt::format("path could not be resolved: {}", os_error_text(ec))));
    return strip_verbatim_prefix(utf8_lossy(canonical.native()));
}

std::expected<std::optional<std::pair<std::string, std::string>>, std::string> git_layout(std::string const& path) {
    using Layout = std::optional<std::pair<std::string, std::string>>;
    if (!is_valid_utf8(path)) return Layout();
    auto common = git_output(path, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
    if (!common) return std::unexpected(std::move(common.error()));
    if (!*common) return Layout();
    auto top = git_output(path, {"rev-parse", "--show-toplevel"});
    if (!top) return std::unexpected(std::move(top.error()));
    // A bare repository has a common git directory but no work tree, so it counts as outside git
    // although the first command answered.
    if (!*top) return Layout();
    return Layout(std::pair{canonical_or_printed(**common), canonical_or_printed(**top)});
}

std::string relative_to_top_level(std::string const& path, std::string const& top) {
    fs::path const p(path);
    fs::path const t(top);
    auto pi = p.begin();
    bool prefix = true;
    for (auto ti = t.begin(); ti != t.end(); ++ti) {
        if (ti->empty()) continue;  // a trailing separator of the top level
        // Whole components are compared, not characters: /a/bc is not below /a/b, although the
        // text matches.
        if (pi == p.end() || *pi != *ti) {
            prefix = false;
            break;
        }
        ++pi;
    }
    std::string out;
    if (prefix) {
        // What is left after the top level is the answer: /r/sub/x below /r gives sub/x, and the
        // top level itself gives an empty string.
        fs::path rest;
        for (; pi != p.end(); ++pi)
            if (!pi->empty()) rest /= *pi;
        out = utf8_lossy(rest.native());
    } else {
        out = utf8_lossy(p.native());
    }
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string sha256_hex(std::vector<std::string> const& parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The zero byte keeps the borders between parts in the hash: without it {"ab", "c"} and
        // {"a", "bc"} would give the same key. A single part is hashed without a separator.
        if (i > 0) {
            unsigned char const zero = 0;
            EVP_DigestUpdate(ctx, &zero, 1);
        }
        EVP_DigestUpdate(ctx, parts[i].data(), parts[i].size());
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    // Two digits for each byte: the 32 bytes of SHA-256 give 64 characters.
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

std::expected<ProjectDescriptor, ProjectContextError> describe(std::string const& project_path,
                                                               std::optional<std::string> const& workspace_path) {
    ProjectDescriptor d;
    auto project = canonical_string(project_path);
    if (!project) return std::unexpected(std::move(project.error()));
    d.project_path = std::move(*project);
    if (workspace_path) {
        auto workspace = canonical_string(*workspace_path);
        if (!workspace) return std::unexpected(std::move(workspace.error()));
        d.workspace_path = std::move(*workspace);
    } else {
        d.workspace_path = d.project_path;
    }
    // The key of a project in a repository is not its key outside one: where
    // git gave no answer, the project is not identified.
    auto found = git_layout(d.project_path);
    if (!found) return std::unexpected(identity_error(found.error()));
    if (auto& layout = *found) {
        // The key is taken before the two layout strings are moved into the descriptor below; the
        // other order would hash emptied strings.
        d.project_key = sha256_hex({layout->first, relative_to_top_level(d.project_path, layout->second)});
        d.git_common_dir = std::move(layout->first);
        d.git_top_level = std::move(layout->second);
        d.is_git_repository = true;
    } else {
        d.project_key = sha256_hex({d.project_path});
    }
    // Outside a repository and without a workspace path of its own, this equals project_key, since
    // both hash the same single string.
    d.workspace_key = sha256_hex({d.workspace_path});
    return d;
}

}  // namespace ravel::project_context::identity
