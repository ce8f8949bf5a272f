/*
 * Adds a fixed section of instructions to a project's CLAUDE.md and reads the heads of files a
 * caller asks for by path. Adding composes the complete new text in memory, settles which file a
 * link stands for and then replaces that file in one call, and a file that already has the heading
 * is left as it is. Both jobs resolve links first and use lies_under to keep the resulting path
 * within the project. A failed addition returns an error text, while a file that cannot be read
 * still gets its own entry in the results.
 */
#include "spec_writer/verification_workflow.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "spec_writer/file_text.h"
#include "spec_writer/spec_context.h"
#include "spec_writer/text_head.h"

namespace ravel::spec_writer {

namespace fs = std::filesystem;

namespace {

// add_verification_workflow recognises an earlier addition by kVerificationHeading, so that text
// must stay part of this section; otherwise each call would append the section again. The leading
// line breaks set it apart from whatever comes before.
constexpr std::string_view kSection =
    "\n\n## DedeRevoro Verification Workflow\n"
    "\n"
    "When implementing a spec from docs/specs/:\n"
    "1. Read the spec file (e.g., docs/specs/feature-name.md)\n"
    "2. Implement all items in the Implementation Checklist (Section 9)\n"
    "3. When done, BEFORE saying you're finished:\n"
    "   - Check if a matching .audit.md file exists (e.g., docs/specs/feature-name.audit.md)\n"
    "   - If yes, read it and run the verification audit\n"
    "   - For each VERIFY directive, open the actual file and read the code\n"
    "   - Report PASS/FAIL for each item\n"
    "   - Fix all failures\n"
    "   - Only then say \"Implementation complete\"\n"
    "4. Never skip step 3. The verification audit catches issues that the implementation checklist misses.\n"
    "5. Dual-side rule for cross-system calls (HTTP, DB, Edge Function, queue, external API):\n"
    "   Before marking PASS on any item that crosses a system boundary, verify BOTH\n"
    "   the caller code AND the handler code actually exist, then run a real\n"
    "   non-mocked invocation and quote the output. A passing mocked test is NOT\n"
    "   sufficient \u2014 it only proves the caller can build a request, not that the\n"
    "   handler accepts it. If the handler does not exist yet, or if the file\n"
    "   contains markers like \"until then \u2026 will return an error\",\n"
    "   \"NotImplementedError\", \"unknown action\", or \"TODO: implement\", the item\n"
    "   is FAIL regardless of test status. Vezu-Virov runs a static ripgrep\n"
    "   parity check on declared cross-system actions; it will refuse to advance\n"
    "   a session if any action is missing its handler.\n"
    "6. Recommended CI step (optional but strongly advised): add a job that\n"
    "   greps producer-side action names and verifies each one has a handler\n"
    "   dispatch branch on the server. Fail the build on unpaired actions. This\n"
    "   prevents the exact failure mode where mocked tests pass while the real\n"
    "   handler is unimplemented (the \"handlers land in a later session \u2014 until\n"
    "   then these calls will fail at runtime\" pattern).\n";

// Compares whole path components, so "/work/app2" does not lie under "/work/app" although the text
// begins the same. The root counts as under itself. Both paths must be canonical, because ".." and
// links are not resolved here.
bool lies_under(fs::path const& path, fs::path const& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Reads one requested file for read_project_files. Each early return hands back the result with
// just the path filled in, so the caller can still tell which request it belongs to.
FileReadResult read_one(fs::path const& canonical_root, bool root_ok, std::string_view project_path,
                        std::string const& requested, std::uint64_t max_lines) {
    FileReadResult result;
    result.path = requested;
    if (!root_ok) return result;
    // An absolute request replaces the project path in this join: "/etc/hosts" stays "/etc/hosts".
    // Such requests, like those with "..", are therefore decided by the containment check below
    // and not by the join.
    fs::path const candidate = fs::path(std::string(project_path)) / requested;
    std::error_code ec;
    // canonical resolves links and ".." and fails when the file does not exist, so a missing file
    // ends here without a warning.
    fs::path const canonical = fs::canonical(candidate, ec);
    if (ec) return result;
    if (!lies_under(canonical, canonical_root)) {
        spdlog::warn("read_project_files: path traversal blocked for {}", requested);
        return result;
    }
    auto head = read_text_head(candidate, max_lines, kBriefLineBytes);
    if (!head) return result;
    result.found = true;
    result.content = std::move(head->text);
    result.total_lines = head->total_lines;
    // Tells of left-out lines only: 140 lines with a max_lines of 100 give 100 lines of content, a
    // total of 140 and true. A single line cut at kBriefLineBytes does not set it.
    result.truncated = head->total_lines > max_lines;
    return result;
}

// The file the new text replaces. CLAUDE.md is often a link to another
// instruction file of the project (AGENTS.md, say): that file is replaced and
// the link stays. A link that leads out of the project is not written through.
std::expected<fs::path, std::string> write_target(fs::path const& project, fs::path const& file) {
    std::error_code ec;
    // A file that does not exist yet is no link either, so its path comes back unchanged and the
    // write can create it.
    if (!fs::is_symlink(fs::symlink_status(file, ec))) return file;
    // Fails for a link whose target is gone, so no new file is made at the far end of a broken
    // link.
    fs::path const target = fs::canonical(file, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    // The root is resolved as well, because a project reached through a link would otherwise not
    // match its own files.
    fs::path const root = fs::canonical(project, ec);
    if (ec || !lies_under(target, root))
        return std::unexpected(
            fmt::format("{} is a symbolic link that leads outside the project", debug_quote(file.string())));
    return target;
}

}  // namespace

std::string_view verification_section() { return kSection; }

std::expected<std::string, std::string> add_verification_workflow(std::string_view project_path,
                                                                  std::function<void()> const& before_rename) {
    fs::path const project = fs::path(std::string(project_path));
    fs::path const file = project / "CLAUDE.md";
    std::string const fresh = "# CLAUDE.md\n" + std::string(kSection);
    std::string next;
    struct stat st {};
    // stat follows links, so a link without a target counts as a missing file here and is then
    // refused by write_target.
    if (::stat(file.c_str(), &st) != 0) {
        next = fresh;
    } else {
        auto text = read_file_text(file);
        // An existing file that cannot be read ends the call, since going on would replace its
        // content with the fresh text.
        if (!text) return std::unexpected(fmt::format("Failed to read CLAUDE.md: {}", text.error()));
        // Returns before anything is written, so repeated calls leave the file untouched.
        if (text->find(kVerificationHeading) != std::string::npos) return std::string("already_exists");
        // Trailing space is trimmed so that the gap before the section is the same however the
        // file ended: "# Intro\n\n" and "# Intro" both give two blank lines. An empty file gets
        // the same heading as a new one.
        next = text->empty() ? fresh : std::string(trim_end(*text)) + "\n" + std::string(kSection);
    }
    auto target = write_target(project, file);
    if (!target) return std::unexpected(fmt::format("Failed to write CLAUDE.md: {}", target.error()));
    if (auto written = replace_file_text(*target, next, before_rename); !written)
        return std::unexpected(fmt::format("Failed to write CLAUDE.md: {}", written.error()));
    spdlog::info("Added DedeRevoro Verification Workflow to CLAUDE.md at \"{}\"", file.string());
    return std::string("added");
}

std::vector<FileReadResult> read_project_files(std::string_view project_path, std::vector<std::string> const& paths,
                                               std::uint64_t max_lines) {
    std::error_code ec;
    // Resolved once for all requests. When it fails, each request still gets its entry, but no
    // file is read.
    fs::path const canonical_root = fs::canonical(fs::path(std::string(project_path)), ec);
    bool const root_ok = !ec;
    std::vector<FileReadResult> results;
    // Only the first five paths are answered, in the order given, so results[i] belongs to
    // paths[i] and a longer request gets fewer results than it has paths.
    for (std::size_t i = 0; i < paths.size() && i < 5; ++i)
        results.push_back(read_one(canonical_root, root_ok, project_path, paths[i], max_lines));
    return results;
}

}  // namespace ravel::spec_writer
