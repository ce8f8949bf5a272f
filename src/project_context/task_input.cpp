/*
 * Reads a free text into a TaskInput, then works out from it a task type, a risk level and the
 * evidence classes to look for. extract_task_input fills capped lists without repeats; classify
 * folds the text and five of those lists into one lower-case Lexicon and scores it against the
 * constant tables below. The order inside classify matters: the normalized paths feed the type and
 * the subsystems, and the type and the subsystem count feed the risk. evidence_needs then turns a
 * type and risk pair into class lists. The tables are constant, so the same input always scores
 * the same.
 */
#include "project_context/task_input.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "process/redaction.h"
#include "project_context/compiler_text.h"
#include "project_context/evidence/normalize.h"

namespace ravel::project_context {

namespace {

using std::string_view_literals::operator""sv;

// Consulted only for names without a slash, and compared with a lower-cased extension, so entries
// must be lower-case and carry no dot.
constexpr std::array kPathExtensions = {
    "rs"sv,   "ts"sv,  "tsx"sv, "js"sv,   "jsx"sv,  "mjs"sv,  "cjs"sv, "json"sv, "toml"sv, "md"sv,
    "css"sv,  "scss"sv, "html"sv, "yml"sv, "yaml"sv, "sql"sv,  "sh"sv,  "ps1"sv,  "py"sv,   "lock"sv,
    "txt"sv,  "rb"sv,  "go"sv,  "java"sv, "kt"sv,   "swift"sv, "c"sv,  "h"sv,    "cpp"sv,  "hpp"sv,
    "ini"sv,  "env"sv, "xml"sv, "svg"sv,  "png"sv,  "cfg"sv,  "conf"sv};

// Compared with whole tokens of the lower-cased text, so an entry has to be one run of letters and
// digits to match.
constexpr std::array kEnvironmentWords = {"ci"sv,      "k8s"sv,     "prod"sv,       "docker"sv,
                                          "staging"sv, "sandbox"sv, "production"sv, "kubernetes"sv};

// Words kept out of the terms. One- and two-letter words need no entry, because the term filter
// already asks for three characters.
constexpr std::array kStopWords = {
    "the"sv,    "and"sv,    "for"sv,     "with"sv,   "that"sv,   "this"sv,    "these"sv,  "those"sv,   "from"sv,
    "into"sv,   "are"sv,    "was"sv,     "were"sv,   "been"sv,   "being"sv,   "its"sv,    "but"sv,     "not"sv,
    "you"sv,    "your"sv,   "our"sv,     "their"sv,  "his"sv,    "her"sv,     "him"sv,    "she"sv,     "they"sv,
    "them"sv,   "can"sv,    "will"sv,    "would"sv,  "should"sv, "could"sv,   "have"sv,   "has"sv,     "had"sv,
    "does"sv,   "did"sv,    "doing"sv,   "done"sv,   "please"sv, "just"sv,    "also"sv,   "very"sv,    "some"sv,
    "any"sv,    "all"sv,    "more"sv,    "most"sv,   "than"sv,   "then"sv,    "such"sv,   "when"sv,    "where"sv,
    "which"sv,  "who"sv,    "whom"sv,    "what"sv,   "why"sv,    "how"sv,     "there"sv,  "here"sv,    "about"sv,
    "over"sv,   "under"sv,  "out"sv,     "off"sv,    "again"sv,  "still"sv,   "only"sv,   "own"sv,     "same"sv,
    "too"sv,    "use"sv,    "uses"sv,    "using"sv,  "used"sv,   "make"sv,    "makes"sv,  "get"sv,     "gets"sv,
    "got"sv,    "let"sv,    "like"sv,    "want"sv,   "need"sv,   "needs"sv,   "sure"sv,   "one"sv,     "two"sv,
    "way"sv,    "now"sv,    "yes"sv,     "per"sv,    "via"sv,    "each"sv,    "both"sv,   "few"sv,     "nor"sv,
    "say"sv,    "says"sv,   "said"sv,    "see"sv,    "seen"sv,   "may"sv,     "might"sv,  "must"sv,    "shall"sv,
    "upon"sv,   "onto"sv,   "after"sv,   "before"sv, "while"sv,  "because"sv, "since"sv,  "until"sv,   "unless"sv,
    "though"sv, "although"sv, "however"sv, "thus"sv, "hence"sv,  "etc"sv};

template <class Table>
bool in(Table const& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

bool contains(std::vector<std::string> const& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

void push_unique(std::vector<std::string>& list, std::string value) {
    if (!contains(list, value)) list.push_back(std::move(value));
}

// Applies to commands and error signals separately, so each list can hold eight spans.
constexpr std::size_t kSpanLimit = 8;
constexpr std::size_t kSpanChars = 240;

// Spans are compared after cutting, masking and trimming, so two that become equal that way are
// stored once. A full list returns before any of that work.
void push_span(std::vector<std::string>& list, std::string_view span) {
    if (list.size() >= kSpanLimit) return;
    std::string const masked = redact_secrets(text::first_chars(span, kSpanChars));
    std::string_view const trimmed = trim(masked);
    if (trimmed.empty() || contains(list, trimmed)) return;
    // The view points into the local masked string, so the list must get a string of its own.
    list.emplace_back(trimmed);
}

// Dot, colon, slash and hyphen are left out on purpose of the rules below: path_candidate still
// has to see "./" and ":12", and is_path a leading "-".
bool is_trimmed_punctuation(char c) {
    constexpr std::string_view kSet = "!\"'()*,;<>?[]`{}";
    return kSet.find(c) != std::string_view::npos;
}

// Returns a view into the token, so it lives no longer than the text behind it; a token of nothing
// but punctuation comes back empty.
std::string_view trim_token(std::string_view token) {
    while (!token.empty() && is_trimmed_punctuation(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_trimmed_punctuation(token.back())) token.remove_suffix(1);
    return token;
}

// Plain range checks do not depend on the locale, and the bytes of a multi-byte UTF-8 character
// fail them, where std::isalnum would be undefined for a negative char.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Repeats until no "./" is left, so "././a" gives "a"; "../a" starts with two dots and stays as it
// is.
std::string strip_dot_slashes(std::string_view value) {
    while (value.starts_with("./")) value.remove_prefix(2);
    return std::string(value);
}

// A word token's path form: punctuation, trailing line and column suffixes,
// leading "./" and trailing "/" removed.
std::string path_candidate(std::string_view token) {
    std::string_view value = trim_token(token);
    constexpr std::string_view kTrailing = ",.!?)]}'\":;";
    // Each pass can uncover more to strip, so it runs until nothing changes. "src/main.rs:12:5),"
    // loses its punctuation first, then ":5" in one pass and ":12" in the next, leaving
    // "src/main.rs".
    while (true) {
        std::string_view const before = value;
        while (!value.empty() && kTrailing.find(value.back()) != std::string_view::npos) value.remove_suffix(1);
        std::size_t const colon = value.rfind(':');
        // A colon at index 0 is left alone, so ":42" does not shrink to nothing, and the tail must
        // not be empty because all_of holds for an empty range.
        if (colon != std::string_view::npos && colon != 0 && colon + 1 < value.size()) {
            std::string_view const tail = value.substr(colon + 1);
            if (std::all_of(tail.begin(), tail.end(), is_ascii_digit)) value = value.substr(0, colon);
        }
        if (value == before) break;
    }
    // Slashes go last, so a token of only "/" ends up empty, which is_path refuses.
    std::string out = strip_dot_slashes(value);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// A slash alone is enough to pass, whatever the extension; a name without one needs a known
// extension. URLs, command-line flags and candidates without an ASCII letter or digit are refused
// before that test.
bool is_path(std::string_view candidate) {
    if (candidate.empty() || text::char_count(candidate) > 240) return false;
    if (candidate.find("://") != std::string_view::npos || candidate.starts_with('-')) return false;
    if (std::none_of(candidate.begin(), candidate.end(), is_ascii_alnum)) return false;
    if (candidate.find('/') != std::string_view::npos) return true;
    std::size_t const dot = candidate.rfind('.');
    // The last dot must have something before it: ".env" is refused here, while ".eslintrc.json"
    // is judged by "json".
    if (dot == std::string_view::npos || dot == 0) return false;
    return in(kPathExtensions, to_lower_ascii(candidate.substr(dot + 1)));
}

// Accepts only words that look like identifiers, so ordinary prose stays out. "parse_json" passes
// by its underscore and "parseJson" by its case change, but "Parser" and "MAX_SIZE" fail: the
// first has neither mark, the second no lower-case letter.
std::optional<std::string> symbol_candidate(std::string_view token) {
    std::string_view value = trim_token(token);
    // Takes the dashes off "--dry_run" so that "dry_run" can pass. Such characters inside the word
    // remain and make the next check fail.
    auto edge = [](char c) { return c == '-' || c == '.' || c == ':'; };
    while (!value.empty() && edge(value.front())) value.remove_prefix(1);
    while (!value.empty() && edge(value.back())) value.remove_suffix(1);
    if (value.size() < 4 || value.size() > 64) return std::nullopt;
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_ascii_alnum(c) || c == '_'; }))
        return std::nullopt;
    if (!(value.front() == '_' || (!is_ascii_digit(value.front())))) return std::nullopt;
    bool const snake = value.find('_') != std::string_view::npos && std::any_of(value.begin(), value.end(), is_ascii_lower);
    bool camel = false;
    // A digit before a capital counts as a case change too, so "vec2D" is accepted.
    for (std::size_t i = 0; i + 1 < value.size() && !camel; ++i)
        camel = (is_ascii_lower(value[i]) || is_ascii_digit(value[i])) && is_ascii_upper(value[i + 1]);
    if (!snake && !camel) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The "<=" keeps the empty line after a final newline: "a\n" gives "a" and "", and an empty
    // text gives one empty line. Without a further newline start becomes size + 1, which ends the
    // loop.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Drops the carriage return of Windows line ends, so stored spans do not carry it.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

// Expects lower-case input, as the markers are compared byte for byte.
bool is_error_line(std::string_view lowered) {
    for (std::string_view marker : {"error:"sv, "error["sv, "panicked"sv, "traceback"sv, "exception"sv, "fatal:"sv})
        if (lowered.find(marker) != std::string_view::npos) return true;
    // Both words are needed, as in "expected u32, found i32"; "expected " by itself is too common
    // in prose.
    return lowered.find("expected ") != std::string_view::npos && lowered.find(" found ") != std::string_view::npos;
}

void collect_attached(std::string_view text, std::vector<std::string>& attached) {
    // Each spelling of the marker gets its own scan from the start of the text, so paths behind
    // the capitalised one are listed first.
    for (std::string_view marker : {"[Attached file:"sv, "[attached file:"sv}) {
        std::size_t pos = 0;
        while (true) {
            std::size_t const at = text.find(marker, pos);
            if (at == std::string_view::npos) break;
            std::size_t const inner = at + marker.size();
            std::size_t const close = text.find(']', inner);
            // An unclosed marker ends the scan for this spelling, since no later "]" exists
            // either.
            if (close == std::string_view::npos) break;
            std::string_view const value = trim(text.substr(inner, close - inner));
            if (!value.empty() && text::char_count(value) <= 240) {
                std::string path(value);
                // Separators are turned before the "./" is stripped, so ".\src\a.cpp" becomes
                // "src/a.cpp". The brackets delimit the value, so a path with spaces survives
                // here, unlike in the word scan.
                std::replace(path.begin(), path.end(), '\\', '/');
                path = strip_dot_slashes(path);
                if (!path.empty()) push_unique(attached, std::move(path));
            }
            pos = close + 1;
        }
    }
}

// ---- classification tables -------------------------------------------------

struct TypeRow {
    TaskType type;
    // Each match adds 1 point; an entry is a whole word, a prefix ending in "*", or text searched
    // as a substring, as keyword_matches decides.
    std::vector<std::string_view> keywords;
    // Each match adds 2 points, on top of any keyword match: "root cause" stands in both Diagnose
    // lists and so gives 3.
    std::vector<std::string_view> phrases;
};

// Row order breaks ties, because choose_type replaces its best only for a strictly higher score;
// moving a row can change results. Entries must be lower-case like the lexicon. "fix the bug"
// gives Fix 1 for "fix", 1 for "bug" and 2 for "fix the", 4 in all.
std::vector<TypeRow> const& type_rows() {
    static std::vector<TypeRow> const rows = {
        {TaskType::Security,
         {"security", "vulnerab*", "exploit", "auth", "authentication", "authorization", "token*", "secret*",
          "credential*", "csrf", "xss", "sanitiz*", "injection", "redact*"},
         {"security vulnerab", "privilege escalation", "auth flow"}},
        {TaskType::Release,
         {"release", "publish", "version bump", "changelog", "notariz*", "ship", "installer", "semver", "dmg"},
         {"cut a release", "release notes", "version bump", "publish the"}},
        {TaskType::Diagnose,
         {"why", "debug", "diagnose", "investigate", "root cause", "reproduce", "stack trace", "panic*", "hang*",
          "traceback", "flaky", "intermittent"},
         {"root cause", "stack trace", "panicked", "traceback", "why does", "why is"}},
        {TaskType::Fix,
         {"fix", "bug", "broken", "regression", "crash*", "fails", "failing", "failure*", "error", "incorrect",
          "repair"},
         {"fix the", "is broken", "does not work", "doesn't work"}},
        {TaskType::Test,
         {"test", "tests", "spec", "coverage", "vitest", "cargo test", "assert*", "fixture*", "unit test"},
         {"add a test", "write a test", "test coverage", "cargo test", "unit tests"}},
        {TaskType::Build,
         {"build", "compil*", "bundle", "webpack", "vite", "cargo build", "clippy", "lint", "typecheck"},
         {"build fails", "ci pipeline", "type check", "cargo build"}},
        {TaskType::Refactor,
         {"refactor", "rename", "extract", "simplify", "clean up", "restructure", "dedupe", "tidy", "reorganiz*"},
         {"refactor the", "clean up the", "extract a"}},
        {TaskType::Protocol,
         {"protocol", "stream-json", "control_request", "control_response", "ndjson", "handshake", "rpc", "mcp",
          "jsonrpc", "json-rpc", "wire format"},
         {"stream-json", "control_request", "control_response", "protocol change"}},
        {TaskType::Data,
         {"schema", "migration", "migrations", "sqlite", "database", "table", "column", "rusqlite", "sql"},
         {"database migration", "schema change", "alter table", "add a column", "migration"}},
        {TaskType::Configuration,
         {"config", "configuration", "setting*", "toml", "env var", "flag", "preference*", "yaml", "dotenv"},
         {"config file", "configuration option", "environment variable"}},
        {TaskType::Documentation,
         {"document*", "readme", "guide", "docs", "changelog entry", "doc comment"},
         {"update the docs", "write documentation", "readme"}},
        {TaskType::Ui,
         {"ui", "component", "layout", "css", "tailwind", "button", "modal", "panel", "styling", "render*",
          "responsive"},
         {"ui component", "tailwind", "the modal", "dark mode"}},
        {TaskType::Feature,
         {"add", "implement", "introduce", "support for", "new feature", "build a", "wire up"},
         {"add support", "new feature", "implement"}},
        {TaskType::Explain,
         {"explain", "how does", "what is", "walk me through", "describe", "understand", "overview"},
         {"explain", "how does", "walk me through"}},
    };
    return rows;
}

struct PatternRow {
    TaskType type;
    std::vector<std::string_view> patterns;
};

// Matched against lower-cased normalized paths. One path can feed several types:
// "src/app.test.tsx" scores for both Ui and Test. The order of these rows has no effect, as ties
// follow type_rows.
std::vector<PatternRow> const& path_patterns() {
    static std::vector<PatternRow> const rows = {
        {TaskType::Data, {"migration", "schema", ".sql", "/database.rs"}},
        {TaskType::Security, {"auth", "secret", "credential", "redaction", "permission"}},
        {TaskType::Protocol, {"protocol", "stream_parser", "/acp/", "/mcp"}},
        {TaskType::Release, {"releases.md", "changelog"}},
        {TaskType::Ui, {".tsx", ".jsx", ".css", ".scss", "/components/"}},
        {TaskType::Test, {".test.", ".spec.", "/tests/", "_test.rs"}},
        {TaskType::Configuration, {".toml", ".json", ".yaml", ".yml", ".ini", "/settings", "config"}},
        {TaskType::Documentation, {".md", "docs/"}},
    };
    return rows;
}

// Substrings of the lower-cased command. "tsc " ends in a space so that "tsconfig" does not match.
std::vector<PatternRow> const& command_patterns() {
    static std::vector<PatternRow> const rows = {
        {TaskType::Test,
         {"cargo test", "cargo nextest", "pnpm test", "npm test", "yarn test", "vitest", "jest", "pytest"}},
        {TaskType::Build,
         {"cargo build", "cargo check", "cargo clippy", "pnpm build", "npm run build", "tsc ", "eslint", "pnpm lint"}},
        {TaskType::Release, {"git tag", "cargo publish", "npm version", "pnpm version", "tauri build", "gh release"}},
        {TaskType::Data, {"sqlite3"}},
    };
    return rows;
}

// Searched as plain substrings, so a "*" would have no special meaning here; one hit settles the
// risk.
constexpr std::array kCriticalPhrases = {"drop table"sv, "rm -rf"sv,    "force push"sv,    "revoke"sv,
                                         "rotate key"sv, "data loss"sv, "truncate table"sv};
// Matched through keyword_matches, so the "*" forms work. Each entry counts once however often it
// occurs.
constexpr std::array kRiskKeywords = {"migration"sv,  "schema"sv,  "database"sv,     "delete"sv,
                                      "auth"sv,       "credential*"sv, "secret*"sv,  "token*"sv,
                                      "payment"sv,    "release"sv, "publish"sv,      "irreversible"sv,
                                      "production"sv, "protocol"sv, "stream-json"sv, "control_request"sv};
// Searched anywhere in a normalized path, so ".sql" here is not tied to the end of the path as it
// is in path_patterns.
constexpr std::array kSensitiveFragments = {"migration"sv, "schema"sv,   ".sql"sv,          "auth"sv,   "secret"sv,
                                            "credential"sv, "protocol"sv, "stream_parser"sv, "/acp/"sv};

// The starting score of a type. A Fix without further signs scores 2 and is Medium; "cut a
// release" scores 3 for the type and 1 for the keyword "release", and is High.
int base_risk(TaskType type) {
    switch (type) {
        case TaskType::Fix: case TaskType::Feature: case TaskType::Refactor: case TaskType::Build:
        case TaskType::Configuration:
            return 2;
        case TaskType::Release: case TaskType::Security: case TaskType::Data: case TaskType::Protocol:
            return 3;
        default:
            return 0;
    }
}

constexpr std::string_view kBackendFolder = "src-tauri";

// Both members must come from the same lower-case text, since keyword_matches picks one or the
// other by the form of the keyword.
struct Lexicon {
    std::string combined;
    std::vector<std::string> tokens;
};

bool keyword_matches(Lexicon const& lexicon, std::string_view keyword) {
    // A prefix match on tokens: "token*" finds "tokenizer", while plain "auth" does not find
    // "author".
    if (keyword.ends_with('*')) {
        std::string_view const prefix = keyword.substr(0, keyword.size() - 1);
        if (prefix.empty()) return false;
        return std::any_of(lexicon.tokens.begin(), lexicon.tokens.end(),
                           [&](std::string const& token) { return token.starts_with(prefix); });
    }
    // Tokens split at spaces, hyphens and underscores, so "control_request" or "root cause" can
    // never equal one and must be searched in the joined text.
    if (!std::all_of(keyword.begin(), keyword.end(), is_ascii_alnum))
        return lexicon.combined.find(keyword) != std::string::npos;
    return contains(lexicon.tokens, keyword);
}

bool pattern_matches_path(std::string_view path, std::string_view pattern) {
    // A bare extension such as ".css" must end the path, so "a.css.map" does not count. ".test."
    // and "/tests/" fail these conditions and match anywhere. The leading-dot test comes first, so
    // back() is not called on an empty pattern.
    bool const suffix_form = pattern.starts_with('.') && pattern.find('.', 1) == std::string_view::npos &&
                             pattern.find('/') == std::string_view::npos && is_ascii_alnum(pattern.back());
    return suffix_form ? path.ends_with(pattern) : path.find(pattern) != std::string_view::npos;
}

TaskType choose_type(Lexicon const& lexicon, TaskInput const& task, std::vector<std::string> const& paths) {
    if (trim(lexicon.combined).empty()) return TaskType::Mixed;
    std::vector<std::string> lowered_commands;
    // The added space lets the pattern "tsc " match a command that is just "tsc".
    for (auto const& command : task.commands) lowered_commands.push_back(text::lower(command) + " ");
    TaskType best = TaskType::Mixed;
    float best_score = 0.0F;
    bool have = false;
    for (auto const& row : type_rows()) {
        // Example: the text "cargo test fails" gives Test 1 for "test", 1 for "cargo test" and 2
        // for the same phrase, 4 before any command points, against 1 for Fix.
        float score = 0.0F;
        for (auto keyword : row.keywords)
            if (keyword_matches(lexicon, keyword)) score += 1.0F;
        for (auto phrase : row.phrases)
            if (keyword_matches(lexicon, phrase)) score += 2.0F;
        for (auto const& patterns : path_patterns())
            if (patterns.type == row.type)
                for (auto const& path : paths)
                    for (auto pattern : patterns.patterns)
                        if (pattern_matches_path(path, pattern)) score += 2.5F;
        for (auto const& patterns : command_patterns())
            if (patterns.type == row.type)
                for (auto const& command : lowered_commands)
                    for (auto pattern : patterns.patterns)
                        if (command.find(pattern) != std::string::npos) score += 2.5F;
        // Diagnose gets one bonus of 3 however many signs there are: a collected error line is
        // enough, otherwise a marker in the text has to be found.
        if (row.type == TaskType::Diagnose) {
            bool signal = !task.error_signals.empty();
            if (!signal)
                for (std::string_view marker : {"panicked"sv, "traceback"sv, "stack trace"sv, "backtrace"sv,
                                                "thread '"sv, "error["sv, "segfault"sv})
                    if (lexicon.combined.find(marker) != std::string::npos) signal = true;
            if (signal) score += 3.0F;
        }
        // The smallest step is 1, so this skips rows without a match; if all are skipped, the type
        // stays Mixed.
        if (score < 1.0F) continue;
        // Only a strictly higher score replaces the best, so the earlier row wins a tie.
        if (!have || score > best_score) {
            best = row.type;
            best_score = score;
            have = true;
        }
    }
    return best;
}

RiskLevel choose_risk(Lexicon const& lexicon, TaskType type, std::vector<std::string> const& paths,
                      std::size_t subsystem_count) {
    // Checked before any scoring, so the task type and paths cannot lower the result.
    for (auto phrase : kCriticalPhrases)
        if (lexicon.combined.find(phrase) != std::string::npos) return RiskLevel::Critical;
    int hits = 0;
    for (auto keyword : kRiskKeywords)
        if (keyword_matches(lexicon, keyword)) ++hits;
    bool sensitive = false;
    for (auto const& path : paths)
        for (auto fragment : kSensitiveFragments)
            if (path.find(fragment) != std::string::npos) sensitive = true;
    // Keyword hits are capped at 3 so that a wordy text cannot reach Critical by them alone. A Fix
    // with two hits and one sensitive path in one subsystem gets 2 + 2 + 2 = 6, which is High.
    int score = std::min(hits, 3) + base_risk(type);
    if (sensitive) score += 2;
    if (subsystem_count == 2) score += 1;
    else if (subsystem_count >= 3) score += 2;
    if (paths.size() >= 8) score += 2;
    else if (paths.size() >= 4) score += 1;
    bool const strict = type == TaskType::Security || type == TaskType::Data || type == TaskType::Protocol;
    // Must precede the score thresholds: a Data task with a sensitive path and no hits scores only
    // 3 + 2 = 5, which would be High. The uncapped hit count is used here.
    if (strict && (sensitive || hits >= 2)) return RiskLevel::Critical;
    // The bands are 0 to 1 Low, 2 to 3 Medium, 4 to 7 High and 8 or more Critical.
    if (score > 7) return RiskLevel::Critical;
    if (score > 3) return RiskLevel::High;
    if (score >= 2) return RiskLevel::Medium;
    return RiskLevel::Low;
}

}  // namespace

namespace classification {

// Leaves case as it is, so callers that compare with the lower-case tables lower the text first.
std::vector<std::string> tokenize(std::string_view text) {
    std::vector<std::string> out;
    for (auto run : text::alnum_runs(text, false)) out.emplace_back(run);
    return out;
}

std::optional<std::string> first_word(std::string_view text) {
    auto const ws = text::words(text);
    if (ws.empty()) return std::nullopt;
    auto const runs = text::alnum_runs(ws.front(), false);
    if (runs.empty()) return std::nullopt;
    // Spans from the start of the first run to the end of the last, keeping what lies between:
    // "(docker-compose)" gives "docker-compose". This needs both runs to be views into the same
    // word.
    char const* begin = runs.front().data();
    char const* end = runs.back().data() + runs.back().size();
    return text::lower(std::string_view(begin, static_cast<std::size_t>(end - begin)));
}

std::vector<std::string> normalized_paths(std::vector<std::string> const& paths) {
    std::vector<std::string> out;
    // Lower-casing happens before the repeat check, so paths that differ only in case count once,
    // also towards the path count in choose_risk.
    for (auto const& path : paths)
        if (auto normalized = evidence::normalize_rel(path)) push_unique(out, text::lower(*normalized));
    return out;
}

std::vector<std::string> subsystems_for(std::vector<std::string> const& normalized) {
    // The first matching prefix wins, so longer ones must stand before shorter ones. The test is
    // on raw text without a slash boundary: "src-tauri/x" also starts with "src", so the backend
    // rules have to come before "src".
    static std::vector<std::pair<std::string, std::string_view>> const rules = [] {
        std::string const b(kBackendFolder);
        return std::vector<std::pair<std::string, std::string_view>>{
            {b + "/src/claude", "claude-cli"},
            {b + "/src/agents", "agents"},
            {b + "/src/storage", "storage"},
            {b + "/src/commands", "commands"},
            {b + "/src/project_context", "project-context"},
            {b + "/src/recall", "recall"},
            {b, "backend"},
            {"src/components", "frontend-ui"},
            {"src/stores", "frontend-state"},
            {"src/hooks", "frontend-hooks"},
            {"src/lib", "frontend-lib"},
            {"src", "frontend"},
            {"docs", "documentation"},
            {"requirements", "specification"},
        };
    }();
    std::vector<std::string> out;
    for (auto const& path : normalized) {
        std::optional<std::string> subsystem;
        for (auto const& [prefix, name] : rules)
            if (path.starts_with(prefix)) {
                subsystem = std::string(name);
                break;
            }
        // Without a rule the folders name the subsystem: "readme.md" gives "root", "scripts/x.sh"
        // gives "scripts" and "tools/gen/x.py" gives "tools/gen".
        if (!subsystem) {
            std::vector<std::string_view> pieces;
            std::size_t start = 0;
            while (true) {
                std::size_t const slash = path.find('/', start);
                pieces.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos
                                                                                                  : slash - start));
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
            if (pieces.size() == 1) subsystem = "root";
            else if (pieces.size() == 2) subsystem = std::string(pieces[0]);
            else subsystem = std::string(pieces[0]) + "/" + std::string(pieces[1]);
        }
        push_unique(out, std::move(*subsystem));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace classification

TaskInput extract_task_input(std::string_view text) {
    TaskInput task;
    // Set before the blank check, so even a blank text is handed back as given.
    task.text = std::string(text);
    if (trim(text).empty()) return task;

    // Backtick-quoted spans.
    {
        // Counts the backticks passed, so an odd piece lies inside a pair. With a triple fence
        // pieces 1 and 2 are empty and the block is piece 3. Text after an unpaired backtick is
        // never taken, as the loop ends without a closing one.
        std::size_t piece = 0;
        std::size_t start = 0;
        while (true) {
            std::size_t const tick = text.find('`', start);
            if (tick == std::string_view::npos) break;
            if (piece % 2 == 1) {
                std::string_view const span = trim(text.substr(start, tick - start));
                if (!span.empty()) {
                    auto const word = classification::first_word(span);
                    // A single quoted word must be a known command word, which keeps quoted
                    // identifiers out of the commands; two or more words are accepted as they are.
                    if ((word && text::is_command_word(*word)) || text::words(span).size() >= 2)
                        push_span(task.commands, span);
                }
            }
            ++piece;
            start = tick + 1;
        }
    }

    auto const lines = split_lines(text);
    for (auto const& line : lines) {
        // Quote and prompt marks are removed so that "$ cargo test" is judged and stored as "cargo
        // test"; the second trim drops the space behind the mark.
        std::string_view stripped = trim(line);
        while (!stripped.empty() && (stripped.front() == '>' || stripped.front() == '$')) stripped.remove_prefix(1);
        stripped = trim(stripped);
        if (auto word = classification::first_word(stripped); word && text::is_command_word(*word))
            push_span(task.commands, stripped);
    }
    for (auto const& line : lines) {
        std::string_view const trimmed = trim(line);
        // Only the test uses the lowered copy; the stored line keeps its case. A line may be both
        // a command and an error signal.
        if (!trimmed.empty() && is_error_line(text::lower(trimmed))) push_span(task.error_signals, trimmed);
    }

    // Attachments come first, so they get their places before paths in the prose can fill the
    // list. The word scan may meet the same path again, and push_unique drops it.
    std::vector<std::string> attached;
    collect_attached(text, attached);
    for (auto& path : attached)
        if (task.paths.size() < 24) push_unique(task.paths, std::move(path));

    for (std::string_view token : text::words(text)) {
        // Ends early only when both lists are full, at 24 paths and 16 symbols; with one full, the
        // other can still grow.
        if (task.paths.size() > 23 && task.symbols.size() > 15) break;
        std::string candidate = path_candidate(token);
        // A path is never tried as a symbol, even when the path list is full and it is dropped.
        if (is_path(candidate)) {
            if (task.paths.size() < 24) push_unique(task.paths, std::move(candidate));
            continue;
        }
        // Starts from the raw token, not from candidate, which has lost line suffixes and slashes.
        if (auto symbol = symbol_candidate(token); symbol && task.symbols.size() <= 15)
            push_unique(task.symbols, std::move(*symbol));
    }

    for (auto const& token : classification::tokenize(text::lower(text))) {
        // The two lists are filled independently: "production" becomes an environment and a term,
        // while "ci" is too short for a term.
        if (in(kEnvironmentWords, token) && task.environments.size() <= 7) push_unique(task.environments, token);
        if (task.terms.size() <= 23 && text::char_count(token) >= 3 && !text::is_numeric(token) && !in(kStopWords, token))
            push_unique(task.terms, token);
    }
    return task;
}

Classification classify(TaskInput const& task) {
    Lexicon lexicon;
    lexicon.combined = text::lower(task.text);
    // Appending the entries lets list values count that the text does not contain. Repeated words
    // do no harm, since a keyword scores once at most; the space keeps neighbouring entries from
    // joining into one token.
    for (auto const* list : {&task.terms, &task.symbols, &task.commands, &task.error_signals, &task.paths})
        for (auto const& entry : *list) {
            lexicon.combined += ' ';
            lexicon.combined += text::lower(entry);
        }
    lexicon.tokens = classification::tokenize(lexicon.combined);
    auto const paths = classification::normalized_paths(task.paths);

    Classification out;
    out.task_type = choose_type(lexicon, task, paths);
    out.subsystems = classification::subsystems_for(paths);
    out.risk = choose_risk(lexicon, out.task_type, paths, out.subsystems.size());
    return out;
}

// The first list of each result is classes, the second verification_classes, which names only
// classes from the first. A new row should keep that.
EvidenceNeeds evidence_needs(TaskType task_type, RiskLevel risk) {
    // Matters only for Configuration and the default case; the other types get the same lists at
    // every risk.
    bool const high = risk == RiskLevel::High || risk == RiskLevel::Critical;
    using V = std::vector<EvidenceClass>;
    switch (task_type) {
        case TaskType::Fix: return {V{0, 1, 2, 3, 4}, V{1, 3, 0}};
        case TaskType::Test: return {V{0, 1, 2, 3, 4}, V{1, 2, 3, 0}};
        case TaskType::Build: return {V{0, 1, 2, 3, 4}, V{0}};
        case TaskType::Release: return {V{0, 1, 2, 3, 5, 4}, V{0, 1, 2, 3, 4}};
        case TaskType::Data: return {V{0, 1, 2, 3, 5, 4}, V{3, 2}};
        case TaskType::Security: return {V{0, 1, 2, 3, 4}, V{0, 1, 3}};
        case TaskType::Protocol: return {V{0, 1, 2, 3, 4}, V{3, 2}};
        case TaskType::Configuration:
            // Below High, class 4 and the verification list fall away, but class 5 stays.
            return high ? EvidenceNeeds{V{0, 1, 2, 3, 5, 4}, V{0, 1, 3}} : EvidenceNeeds{V{0, 1, 2, 3, 5}, V{}};
        default:
            return high ? EvidenceNeeds{V{0, 1, 2, 3, 4}, V{0, 1, 3}} : EvidenceNeeds{V{0, 1, 2, 3}, V{}};
    }
}

}  // namespace ravel::project_context
