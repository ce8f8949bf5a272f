#include "process/redaction.h"

#include <optional>

#include "core/regex.h"

namespace ravel {

namespace {

// Secret key names: a name ending in one of the suffixes, or a bare name.
#define RAVEL_SECRET_KEY                                                                               \
    "(?:[A-Za-z][A-Za-z0-9_\\-]*(?:API_KEY|ACCESS_TOKEN|REFRESH_TOKEN|AUTH_TOKEN|TOKEN|PASSWORD|PASSWD" \
    "|CLIENT_SECRET|SECRET|PRIVATE_KEY)"                                                               \
    "|api[-_]?key|access[-_]?token|refresh[-_]?token|auth[-_]?token|client[-_]?secret|private[-_]?key"  \
    "|token|password|passwd|secret)"

struct Pass {
    char const* pattern;
    char const* replacement;
};

// The passes run in this order, each on the output of the one before.
constexpr Pass kPasses[] = {
    // PEM private-key blocks, the shortest block from a begin marker to the
    // next end marker.
    {"(?is)-----BEGIN(?: [A-Z0-9]+)* PRIVATE KEY-----.*?-----END(?: [A-Z0-9]+)* PRIVATE KEY-----",
     "[REDACTED PRIVATE KEY]"},
    // user:password@ after a URL scheme.
    {"(?i)\\b([a-z][a-z0-9+.\\-]*://)[^\\s/:@]+:[^\\s/@]+@", "${1}[REDACTED]@"},
    // Bearer / Basic credentials of at least 8 token characters.
    {"(?i)\\b(Bearer|Basic)\\s+[A-Za-z0-9._~+/=\\-]{8,}", "${1} [REDACTED]"},
    // Provider tokens by prefix (case-sensitive, whole words): API secret
    // and public keys, GitHub tokens, Slack bot and user tokens, AWS access
    // key ids (long-term and temporary) and JSON Web Tokens.
    {"\\b(?:sk-[A-Za-z0-9_\\-]{12,}|sk_[A-Za-z0-9_]{17,}|pk-[A-Za-z0-9_\\-]{17,}"
     "|(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9_]{12,}|github_pat_[A-Za-z0-9_]{9,}|xox[bp]-[A-Za-z0-9\\-]{15,}"
     "|(?:AKIA|ASIA)[A-Z0-9]{16}|eyJ[A-Za-z0-9_\\-]{17,}(?:\\.[A-Za-z0-9_\\-]+){0,2})\\b",
     "[REDACTED]"},
    // A secret key inside JSON that is itself escaped in a string.
    {"(?i)(\\\\[\"']" RAVEL_SECRET_KEY "\\\\[\"']\\s*:\\s*\\\\[\"']).*?(\\\\[\"'])", "${1}[REDACTED]${2}"},
    // The values of secret-looking URL query parameters, up to the next
    // parameter (names such as token, access_token, api_key, key, secret,
    // password, auth, signature).
    {"(?i)([?&][A-Za-z0-9_.\\-]*(?:token|secret|passw(?:or)?d|pwd|key|auth|credential|signature)[A-Za-z0-9_.\\-]*=)"
     "[^&#\\s\"'<>]+",
     "${1}[REDACTED]"},
    // key: value / key=value with a quoted or bare value; a value an
    // earlier pass masked already is left as it is.
    // The quoted forms repeat possessively over runs of plain characters: a
    // long quoted value must not exhaust the matcher's stack (the match is
    // the same, since a quoted value has only one way to end).
    {"(?i)([\"']?" RAVEL_SECRET_KEY "[\"']?\\s*[:=]\\s*)(?!\\[REDACTED\\])"
     "(?:\"(?:\\\\.|[^\"\\\\]++)*+\"|'(?:\\\\.|[^'\\\\]++)*+'|[^\\s,;}\\]]+)",
     "${1}[REDACTED]"},
};

#undef RAVEL_SECRET_KEY

constexpr std::size_t kPassCount = sizeof kPasses / sizeof kPasses[0];

// The compiled patterns, made once per process and shared by every thread.
// Ill-formed UTF-8 in a subject is allowed and simply never matched; a
// search the machine code cannot finish (a resource limit) runs again in the
// interpreter, whose stack is the larger limit.
class CompiledPasses {
public:
    CompiledPasses() {
        RegexOptions options;
        options.interpreter_retry = true;
        for (std::size_t i = 0; i < kPassCount; ++i) {
            // A pass that did not compile stays empty and fails every text.
            if (auto regex = Regex::compile(kPasses[i].pattern, options)) passes_[i] = std::move(*regex);
        }
    }
    std::optional<Regex> const& get(std::size_t i) const { return passes_[i]; }

private:
    std::optional<Regex> passes_[kPassCount];
};

CompiledPasses const& compiled() {
    static CompiledPasses const passes;
    return passes;
}

// The text that stands for a whole text a pass could not scan.
constexpr std::string_view kUnscannable = "[REDACTED]";

}  // namespace

std::string redact_secrets(std::string_view text) {
    auto const& passes = compiled();
    std::string current(text);
    for (std::size_t i = 0; i < kPassCount; ++i) {
        // A text that could not be scanned may hold a secret: none of it is
        // passed on.
        auto const& pass = passes.get(i);
        if (!pass) return std::string(kUnscannable);
        auto result = pass->replace_all(current, kPasses[i].replacement);
        if (!result) return std::string(kUnscannable);
        current = std::move(*result);
    }
    return current;
}

}  // namespace ravel
