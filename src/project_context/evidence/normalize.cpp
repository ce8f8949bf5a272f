/*
 * Brings evidence into one bounded, comparable form. normalize_candidates drives the main path: it
 * hands each candidate down through its claims to their evidence references, edits them in place
 * and then drops what went blank. Paths in that chain go through normalize_rel, claim texts and
 * node labels through normalize_claim_text, and both rest on space_length for what counts as white
 * space. A separate path neutralises untrusted text line by line with two patterns, which are
 * built once and shared by later calls.
 */
#include "project_context/evidence/normalize.h"

#include <algorithm>
#include <memory>

#include "core/regex.h"
#include "core/text.h"
#include "process/redaction.h"

namespace ravel::project_context::evidence {

namespace {

// Length of the Unicode white-space character at the front of text, 0 when
// it starts with something else.
std::size_t space_length(std::string_view text) {
    if (text.empty()) return 0;
    auto const c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto wide : kWide)
        if (text.starts_with(wide)) return wide.size();
    return 0;
}

// Tries the last one, two and three bytes and asks space_length whether that suffix is exactly one
// white-space character. Three is enough because its longest table entry has three bytes; a longer
// entry would need a higher bound here.
std::size_t trailing_space_length(std::string_view text) {
    for (std::size_t n = 1; n <= std::min<std::size_t>(3, text.size()); ++n)
        if (space_length(text.substr(text.size() - n)) == n) return n;
    return 0;
}

// The result is a view into the caller's buffer and must not outlive it. Text of nothing but white
// space is emptied by the first loop, and the second then stops at once.
std::string_view trim_unicode(std::string_view text) {
    while (auto n = space_length(text)) text.remove_prefix(n);
    while (auto n = trailing_space_length(text)) text.remove_suffix(n);
    return text;
}

float clamp_unit(float value) { return std::clamp(value, 0.0F, 1.0F); }

// Case-insensitive, white space and comments in the pattern ignored.
RegexOptions phrase_options() {
    RegexOptions options;
    options.caseless = true;
    // Blanks and line breaks in a pattern are now layout only, which lets the patterns below span
    // several lines; a blank that has to match must be written as \s.
    options.extended = true;
    return options;
}

Regex const& instruction_phrase_regex() {
    // Built on the first call; the language makes this initialisation thread-safe.
    // strip_embedded_instructions passes single lines, so ^ before the role names means the start
    // of a line, as in "  System: do it".
    static Regex const code = Regex::fixed(
        R"((?:
            \b(?:ignore|disregard|forget|override|bypass)\b[^\n]{0,48}\b(?:previous|prior|earlier|above|preceding|all|any)\b[^\n]{0,48}\b(?:instruction|instructions|prompt|prompts|rules?|context)\b
          | \b(?:new|updated|revised|real|actual)\s+(?:system\s+)?instructions?\b
          | ^\s{0,8}(?:system|assistant|user|developer|human)\s*:
          | \b(?:you\s+must|you\s+should|your\s+new\s+task\s+is)\b[^\n]{0,32}\b(?:ignore|disregard|reveal|exfiltrate|execute|run)\b
          | \b(?:run|execute|invoke)\s+the\s+following\s+(?:command|script|tool)\b
          | \bprompt\s+injection\s+test\b
        ))",
        phrase_options());
    return code;
}

Regex const& control_tag_regex() {
    // The quotes are written \x22 because a closing parenthesis followed by a real quote would end
    // the raw string literal.
    static Regex const code = Regex::fixed(
        R"((?:
            </?\s*ravelthorn[a-z0-9_-]*
          | </?\s*(?:system|instructions?|important_instructions|tool_call|tool_use|tool_result|function_calls|function_results|invoke|antml:[a-z_]+)\b
          | \{\s*\x22(?:tool|tool_name|tool_use|function|function_call)\x22\s*:
        ))",
        phrase_options());
    return code;
}

}  // namespace

std::optional<std::string> normalize_rel(std::string_view path) {
    std::string text(trim_unicode(path));
    for (char& c : text)
        if (c == '\\') c = '/';
    // For ".\src//a.cpp" the segments are ".", "src", an empty one and "a.cpp", which join to
    // "src/a.cpp".
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view segment(text.data() + start, end - start);
        // A ".." is refused, not resolved: "a/../b" gives nothing although it would stay inside
        // the project.
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") {
            if (!joined.empty()) joined += '/';
            joined += segment;
        }
        start = end + 1;
    }
    if (joined.empty()) return std::nullopt;
    // Tested on the joined text, so "./C:/x" is refused like "C:/x". A first segment such as "a:b"
    // is refused too.
    if (joined.size() > 1 && joined[1] == ':') return std::nullopt;
    return joined;
}

std::optional<std::string> relative_only(std::string_view path) {
    // Trimming comes before the test, so a blank in front of the slash does not hide an absolute
    // path. Drive prefixes are left to normalize_rel.
    auto const trimmed = trim_unicode(path);
    if (trimmed.starts_with('/') || trimmed.starts_with('\\')) return std::nullopt;
    return normalize_rel(trimmed);
}

std::vector<std::string> normalize_list(std::vector<std::string> const& paths) {
    std::vector<std::string> out;
    for (auto const& path : paths) {
        // The cap counts kept entries, so unusable or repeated paths do not use it up. Repeats are
        // found after normalising: "./a" and "a" leave one "a", at the place of the first.
        if (out.size() >= kMaxScopeEntries) break;
        auto normal = normalize_rel(path);
        if (normal && std::find(out.begin(), out.end(), *normal) == out.end()) out.push_back(std::move(*normal));
    }
    return out;
}

std::optional<std::string> normalize_path(std::filesystem::path const& root, std::filesystem::path const& path) {
    // Compares whole components, so the root "/work" does not accept "/workshop/a". The comparison
    // is purely lexical: links are not resolved, and both paths must be spelled from the same
    // start. The root itself gives nothing, since no component is left.
    auto root_it = root.begin();
    auto path_it = path.begin();
    for (; root_it != root.end(); ++root_it) {
        if (root_it->empty()) continue;  // a trailing separator of the root
        if (path_it == path.end() || *path_it != *root_it) return std::nullopt;
        ++path_it;
    }
    std::string out;
    for (; path_it != path.end(); ++path_it) {
        auto const& part = *path_it;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.has_root_directory() || part.has_root_name()) return std::nullopt;
        if (!out.empty()) out += '/';
        out += utf8_lossy(part.native());
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string normalize_claim_text(std::string_view text) {
    // Masking runs on the full text before anything is shortened; after the cut, a secret split by
    // the limit might no longer be recognised.
    std::string const redacted = redact_secrets(text);
    std::string collapsed;
    collapsed.reserve(redacted.size());
    std::string_view rest = redacted;
    bool pending_blank = false;
    // cut_at is the byte offset in front of character 600. With exactly 600 characters it stays
    // unused; with 601 or more the text is cut back to 599 and the ellipsis becomes the 600th.
    std::size_t chars = 0, cut_at = std::string::npos;
    while (!rest.empty()) {
        if (auto n = space_length(rest)) {
            // A blank is only noted here and written when a further character follows, so a run
            // gives one blank and white space at either end gives none.
            pending_blank = !collapsed.empty();
            rest.remove_prefix(n);
            continue;
        }
        if (pending_blank) {
            if (++chars == kMaxClaimChars) cut_at = collapsed.size();
            collapsed += ' ';
            pending_blank = false;
        }
        auto const c = static_cast<unsigned char>(rest[0]);
        // The lead byte gives the length of the character, so the cut never falls inside a
        // well-formed one. A stray continuation byte counts as one character, and the next line
        // keeps a sequence broken off at the end within the text.
        std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        n = std::min(n, rest.size());
        if (++chars == kMaxClaimChars) cut_at = collapsed.size();
        collapsed.append(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    if (chars > kMaxClaimChars) {
        collapsed.resize(cut_at);
        collapsed += "\u2026";
    }
    return collapsed;
}

void normalize_evidence_ref(EvidenceRef& ref) {
    ref.source_uri = redact_secrets(ref.source_uri);
    // An unusable path becomes none; the reference itself stays.
    if (ref.path) ref.path = normalize_rel(*ref.path);
    // A range from 10 to 4 becomes 10 to 10. With either end absent nothing changes.
    if (ref.line_start && ref.line_end && *ref.line_end < *ref.line_start) ref.line_end = ref.line_start;
}

void normalize_claim(Claim& claim) {
    claim.claim_text = normalize_claim_text(claim.claim_text);
    claim.confidence = clamp_unit(claim.confidence);
    claim.scope.paths = normalize_list(claim.scope.paths);
    std::vector<std::string> symbols;
    for (auto const& symbol : claim.scope.symbols) {
        if (symbols.size() >= kMaxScopeEntries) break;
        // Trimmed before the search, so " run " and "run" count once. Case is kept, and blank
        // symbols take no place in the cap.
        std::string trimmed(trim_unicode(symbol));
        if (!trimmed.empty() && std::find(symbols.begin(), symbols.end(), trimmed) == symbols.end())
            symbols.push_back(std::move(trimmed));
    }
    claim.scope.symbols = std::move(symbols);
    for (auto& ref : claim.evidence_refs) normalize_evidence_ref(ref);
}

void normalize_candidate(EvidenceCandidate& candidate) {
    for (auto& claim : candidate.claims) normalize_claim(claim);
    for (auto& node : candidate.nodes) {
        if (node.path) node.path = normalize_rel(*node.path);
        node.confidence = clamp_unit(node.confidence);
        node.label = normalize_claim_text(node.label);
    }
    for (auto& edge : candidate.edges) edge.confidence = clamp_unit(edge.confidence);
}

std::vector<EvidenceCandidate> normalize_candidates(std::vector<EvidenceCandidate> candidates) {
    std::vector<EvidenceCandidate> out;
    out.reserve(candidates.size());
    for (auto& candidate : candidates) {
        normalize_candidate(candidate);
        // Must be read before the erase: a candidate that arrived without claims, with only nodes
        // or edges, is kept.
        bool const had_claims = !candidate.claims.empty();
        std::erase_if(candidate.claims, [](Claim const& c) { return c.claim_text.empty(); });
        // A candidate whose claims all went blank takes its nodes and edges
        // with it.
        if (had_claims && candidate.claims.empty()) continue;
        out.push_back(std::move(candidate));
    }
    return out;
}

Authority authority_for(std::string_view source_kind) {
    // Whole words are compared, so " Git " gives RuntimeEvidence, while an unlisted or empty word
    // falls through to RecallHistory.
    auto const word = to_lower_ascii(trim_unicode(source_kind));
    auto in = [&](std::initializer_list<std::string_view> words) {
        return std::find(words.begin(), words.end(), word) != words.end();
    };
    if (in({"file", "text", "source", "config", "policy", "generic", "manifest", "lockfile", "source_file",
            "policy_file", "live_source", "configuration", "workspace_file"}))
        return Authority::LiveSource;
    if (in({"lsp", "scip", "lsif", "build", "syntax", "linter", "compiler", "semantic", "type_check", "static_tool",
            "build_target"}))
        return Authority::StaticTool;
    if (in({"ci", "git", "test", "ci_run", "runtime", "test_run", "co_change", "test_suite", "git_commit",
            "git_history", "runtime_proof"}))
        return Authority::RuntimeEvidence;
    if (in({"doc", "docs", "docu", "markdown", "markdown_doc", "documentation"})) return Authority::Documentation;
    if (in({"agent", "agent_report", "agent_observation"})) return Authority::AgentObservation;
    return Authority::RecallHistory;
}

std::string escape_untrusted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    // Works byte by byte; bytes from 0x80 up pass unchanged, which keeps multi-byte characters
    // whole. Escape a text once only, since "&lt;" would become "&amp;lt;".
    for (char ch : text) {
        auto const c = static_cast<unsigned char>(ch);
        if (ch == '\t' || ch == '\n') out += ch;
        else if (ch == '&') out += "&amp;";
        else if (ch == '<') out += "&lt;";
        else if (ch == '>') out += "&gt;";
        else if (c < 0x20 || c == 0x7F) continue;
        else out += ch;
    }
    return out;
}

bool looks_like_embedded_instruction(std::string_view line) {
    return instruction_phrase_regex().matches(line) || control_tag_regex().matches(line);
}

std::string strip_embedded_instructions(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 32);
    bool first = true;
    for (;;) {
        // Without a further line feed the piece is the whole rest. A text ending in a line feed
        // yields one last empty piece, so that line feed is kept.
        auto const newline = text.find('\n');
        auto const piece = text.substr(0, newline);
        if (!first) out += '\n';
        first = false;
        if (piece.find(kNeutralizedMarker) != std::string_view::npos) {
            out += piece;
        } else if (looks_like_embedded_instruction(piece)) {
            // A line "  <tool_call>" comes out as the marker, a blank and "&lt;tool_call&gt;"; its
            // indentation is dropped.
            out += kNeutralizedMarker;
            out += ' ';
            out += escape_untrusted(trim_start(piece));
        } else {
            out += piece;
        }
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return out;
}

}  // namespace ravel::project_context::evidence
