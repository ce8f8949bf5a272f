// ravelthorn-hook: the native helper of the Claude Code hook scripts. A hook
// script whose helper is installed hands its whole call to it (one process
// instead of jq, sed, curl, date and wc), and the helper prints the bytes the
// script's own jq path prints:
//
//   ravelthorn-hook title SCRIPT
//   ravelthorn-hook approval SCRIPT CURL_MAX_TIME
//
// An input the helper does not read the way jq would (not strict JSON, a
// title member that is not a string, an unusual port or token) goes back to
// SCRIPT itself: bash runs it again with the same standard input and
// RAVELTHORN_HOOK_FALLBACK=1, which makes it take its jq or plain path.
//
// Started through a link of a private hooks folder of the application
// (named for a git hook), it is that git hook instead (reviewed_head.h).
#include <langinfo.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "approval_log.h"
#include "hook_http.h"
#include "hook_io.h"
#include "hook_json.h"
#include "reviewed_head.h"

namespace ravel::hook {
namespace {

constexpr std::string_view kDenyAnswer =
    R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"Ravelthorn approval server unavailable"}})";
constexpr std::size_t kTitleMaxChars = 80;
constexpr std::size_t kLoggedAnswerChars = 200;

// The text with its NUL bytes dropped, as bash keeps a variable.
std::string without_nul(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char const c : raw)
        if (c != '\0') out += c;
    return out;
}

// The text as bash's command substitution leaves it: NUL bytes dropped and
// trailing newlines removed.
std::string as_substituted(std::string_view raw) {
    std::string out = without_nul(raw);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Whether bash counts characters of this locale as UTF-8 sequences (true) or
// as bytes (false); nothing for another multibyte encoding.
std::optional<bool> locale_is_utf8() {
    std::setlocale(LC_ALL, "");
    char const* codeset = ::nl_langinfo(CODESET);
    if (codeset && std::strcmp(codeset, "UTF-8") == 0) return true;
    if (MB_CUR_MAX > 1) return std::nullopt;
    return false;
}

// The bytes the first n characters of text take (a byte that starts no valid
// sequence is one character).
std::size_t char_prefix_bytes(std::string_view text, std::size_t n, bool utf8) {
    if (!utf8) return std::min(n, text.size());
    std::size_t pos = 0;
    for (std::size_t count = 0; count < n && pos < text.size(); ++count)
        pos += std::max<std::size_t>(1, valid_sequence_length(text.substr(pos)));
    return pos;
}

std::size_t char_count(std::string_view text, bool utf8) {
    if (!utf8) return text.size();
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) pos += char_prefix_bytes(text.substr(pos), 1, true);
    return count;
}

// Runs the script again on the same input; it takes its own path.
[[noreturn]] void hand_back(std::string_view raw_input, char const* script, bool approval) {
    if (script != nullptr) {
        int const fd = ::memfd_create("hook-input", MFD_CLOEXEC);
        if (fd >= 0) {
            write_all(fd, raw_input);
            if (::lseek(fd, 0, SEEK_SET) == 0 && ::dup2(fd, STDIN_FILENO) == STDIN_FILENO) {
                ::close(fd);
                ::setenv("RAVELTHORN_HOOK_FALLBACK", "1", 1);
                ::execlp("bash", "bash", script, static_cast<char*>(nullptr));
            }
        }
    }
    if (approval) write_all(STDOUT_FILENO, std::string(kDenyAnswer) + "\n");
    std::exit(0);
}

// The title hook: the prompt (else "message", else "content") with attached
// file lines and leading empty lines removed, cut after 80 characters.
int run_title(std::string const& raw, char const* script) {
    std::optional<bool> const utf8 = locale_is_utf8();
    if (!utf8) hand_back(raw, script, false);
    auto values = parse_json_values(as_substituted(raw));
    if (!values || values->size() != 1) hand_back(raw, script, false);
    JsonValue const& doc = values->front();
    if (doc.kind != JsonValue::Kind::Object) return 0;

    std::string message;
    for (std::string_view const key : {"prompt", "message", "content"}) {
        JsonValue const* value = doc.member(key);
        if (value == nullptr || value->kind == JsonValue::Kind::Null || value->kind == JsonValue::Kind::False)
            continue;
        if (value->kind == JsonValue::Kind::True) {
            message = "true";
        } else if (value->kind == JsonValue::Kind::String) {
            message = value->text;
        } else {
            hand_back(raw, script, false);
        }
        break;
    }
    message = as_substituted(message);
    if (char_count(message, *utf8) < 3) return 0;

    std::string kept;
    bool leading = true;
    for (std::size_t start = 0; start <= message.size();) {
        std::size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        std::string_view const line = std::string_view(message).substr(start, end - start);
        start = end + 1;
        if (line.starts_with("[Attached file: ")) continue;
        if (leading && line.empty()) continue;
        leading = false;
        kept.append(line);
        kept += '\n';
    }
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    if (kept.empty()) kept = "Attachment";

    std::string title = kept;
    if (char_count(kept, *utf8) > kTitleMaxChars) {
        std::string cut = kept.substr(0, kTitleMaxChars);
        if (std::size_t const space = cut.rfind(' '); space != std::string::npos) cut.resize(space);
        title = cut + "...";
    }
    write_all(STDOUT_FILENO,
              R"({"hookSpecificOutput":{"sessionTitle":)" + jq_quoted(replace_invalid_utf8(title)) + "}}\n");
    return 0;
}

std::string env_text(char const* name) {
    char const* value = std::getenv(name);
    return value ? value : "";
}

// The port as curl reads it from the hook's URL, when it is a plain number.
std::optional<std::uint16_t> plain_port(std::string_view text) {
    if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
    unsigned value = 0;
    for (char const c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The tool name the log records: the first "tool_name" member of the text
// whose value is a string without escapes.
std::string logged_tool_name(std::string_view input) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    constexpr std::string_view kKey = "\"tool_name\"";
    for (std::size_t at = input.find(kKey); at != std::string_view::npos; at = input.find(kKey, at + 1)) {
        std::size_t pos = at + kKey.size();
        while (pos < input.size() && is_space(input[pos])) ++pos;
        if (pos >= input.size() || input[pos] != ':') continue;
        ++pos;
        while (pos < input.size() && is_space(input[pos])) ++pos;
        if (pos >= input.size() || input[pos] != '"') continue;
        std::size_t const close = input.find('"', pos + 1);
        if (close == std::string_view::npos) continue;
        return std::string(input.substr(pos + 1, close - pos - 1));
    }
    return {};
}

// The log line of one call; none for a managed session, whose evidence stays
// out of this ambient log.
void append_log(std::string const& tool, std::string const& session, std::string_view branch, std::string_view detail) {
    if (env_text("RAVELTHORN_MANAGED_ORCHESTRATION") == "1") return;
    std::time_t const now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string line = std::string(stamp) + " tool=" + (tool.empty() ? "?" : tool) +
                       " session=" + (session.empty() ? "?" : session) + " branch=";
    line.append(branch);
    line += ' ';
    line.append(detail);
    line += '\n';
    append_approval_log(env_text("HOME"), line);
}

// Prints the answer, and ends the output there: the CLI has its decision
// before the log is written, whatever becomes of the log.
void print_answer(std::string_view text) {
    write_all(STDOUT_FILENO, std::string(text) + "\n");
    ::close(STDOUT_FILENO);
}

// Whether the answer is exactly one JSON object whose hookSpecificOutput is
// an object with a string permissionDecision.
bool is_decision(std::string_view answer) {
    auto values = parse_json_values(answer);
    if (!values || values->size() != 1) return false;
    JsonValue const& doc = values->front();
    if (doc.kind != JsonValue::Kind::Object) return false;
    JsonValue const* output = doc.member("hookSpecificOutput");
    if (output == nullptr || output->kind != JsonValue::Kind::Object) return false;
    JsonValue const* decision = output->member("permissionDecision");
    return decision != nullptr && decision->kind == JsonValue::Kind::String;
}

// The approval hook: the tool call with the session id added, posted to the
// approval server; its decision is printed, anything else denies.
int run_approval(std::string const& raw, char const* script, char const* limit_text) {
    ::umask(077);
    std::optional<bool> const utf8 = locale_is_utf8();
    std::string const input = as_substituted(raw);
    std::string const session = env_text("RAVELTHORN_SESSION_ID");
    std::string const token = env_text("RAVELTHORN_APPROVAL_TOKEN");
    auto const port = plain_port(env_text("RAVELTHORN_APPROVAL_PORT"));
    int const limit = limit_text ? std::atoi(limit_text) : 0;
    bool const plain_token =
        !token.empty() && token.find_first_of("\r\n") == std::string::npos && token.front() != ' ' &&
        token.front() != '\t' && token.back() != ' ' && token.back() != '\t';
    if (!utf8 || !port || !plain_token || limit <= 0) hand_back(raw, script, true);

    std::string body = input;
    if (!session.empty()) {
        auto values = parse_json_values(input);
        if (!values || values->size() > 1) hand_back(raw, script, true);
        std::string const member = R"("wexel_session_id":)" + jq_quoted(replace_invalid_utf8(session));
        if (values->size() == 1) {
            JsonValue const& doc = values->front();
            if (doc.kind == JsonValue::Kind::Null) {
                body = "{" + member + "}";
            } else if (doc.kind == JsonValue::Kind::Object) {
                if (doc.has_repeated_key()) hand_back(raw, script, true);
                std::string const value = jq_quoted(replace_invalid_utf8(session));
                if (JsonValue const* existing = doc.member("wexel_session_id")) {
                    body = input.substr(0, existing->begin) + value + input.substr(existing->end);
                } else {
                    std::size_t const close = doc.end - 1;
                    body = input.substr(0, close) + (doc.members.empty() ? "" : ",") + member + input.substr(close);
                }
            }
        }
    }

    HttpOutcome const outcome = post_json(*port, "/tool-approval", token, body, limit);
    std::string const answer = without_nul(outcome.body);
    std::string const tool = logged_tool_name(input);
    if (outcome.curl_exit == 0 && outcome.status == 200 && !answer.empty() && is_decision(answer)) {
        std::string flat;
        for (char const c : answer)
            if (c != '\n') flat += c;
        flat.resize(char_prefix_bytes(flat, kLoggedAnswerChars, *utf8));
        print_answer(answer);
        append_log(tool, session, "forward", "curl_exit=0 resp=" + flat);
    } else {
        print_answer(kDenyAnswer);
        append_log(tool, session, "curl-fail", "curl_exit=" + std::to_string(outcome.curl_exit));
    }
    return 0;
}

}  // namespace
}  // namespace ravel::hook

int main(int argc, char** argv) {
    using namespace ravel::hook;
    if (argc > 0) {
        if (auto folder = reviewed_head_folder(argv[0])) return run_reviewed_head_hook(*folder, argc, argv);
    }
    std::string_view const mode = argc > 1 ? argv[1] : "";
    char const* script = argc > 2 ? argv[2] : nullptr;
    if (mode == "title") return run_title(read_all(STDIN_FILENO), script);
    if (mode == "approval") return run_approval(read_all(STDIN_FILENO), script, argc > 3 ? argv[3] : nullptr);
    std::fputs("usage: ravelthorn-hook title SCRIPT | approval SCRIPT CURL_MAX_TIME\n", stderr);
    return 2;
}
