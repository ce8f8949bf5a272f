#include "process/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <optional>
#include <vector>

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
class CompiledPasses {
public:
    CompiledPasses() {
        for (std::size_t i = 0; i < kPassCount; ++i) {
            int error = 0;
            PCRE2_SIZE offset = 0;
            // Ill-formed UTF-8 in a subject is allowed and simply never matched.
            code_[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasses[i].pattern), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
            if (code_[i]) pcre2_jit_compile(code_[i], PCRE2_JIT_COMPLETE);
        }
    }
    ~CompiledPasses() {
        for (auto* c : code_) pcre2_code_free(c);
    }
    pcre2_code const* get(std::size_t i) const { return code_[i]; }

private:
    pcre2_code* code_[kPassCount] = {};
};

CompiledPasses const& compiled() {
    static CompiledPasses const passes;
    return passes;
}

// The text that stands for a whole text a pass could not scan.
constexpr std::string_view kUnscannable = "[REDACTED]";

// What one pass did to a text.
struct PassResult {
    enum class Kind { Unchanged, Replaced, Failed } kind = Kind::Unchanged;
    std::string text;  ///< for Replaced
};

int run_substitute(pcre2_code const* code, std::string_view text, char const* replacement, std::uint32_t extra,
                   pcre2_match_data* match, std::string& out, PCRE2_SIZE& length) {
    std::uint32_t const options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | extra;
    return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, options, match, nullptr,
                            reinterpret_cast<PCRE2_SPTR>(replacement), PCRE2_ZERO_TERMINATED,
                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
}

// One pass over text. A matcher failure (a resource limit) is retried once
// without the JIT, whose stack is the smaller limit.
PassResult substitute(pcre2_code const* code, std::string_view text, char const* replacement) {
    if (!code) return {PassResult::Kind::Failed, {}};
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
    if (!match) return {PassResult::Kind::Failed, {}};
    std::string out;
    int rc = 0;
    for (std::uint32_t extra : {0u, static_cast<std::uint32_t>(PCRE2_NO_JIT)}) {
        out.assign(text.size() + 64, '\0');
        PCRE2_SIZE length = out.size();
        rc = run_substitute(code, text, replacement, extra, match, out, length);
        if (rc == PCRE2_ERROR_NOMEMORY) {
            out.resize(length);
            rc = run_substitute(code, text, replacement, extra, match, out, length);
        }
        if (rc >= 0) {
            out.resize(length);
            break;
        }
    }
    pcre2_match_data_free(match);
    if (rc < 0) return {PassResult::Kind::Failed, {}};
    if (rc == 0) return {};
    return {PassResult::Kind::Replaced, std::move(out)};
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    auto const& passes = compiled();
    std::string current(text);
    for (std::size_t i = 0; i < kPassCount; ++i) {
        PassResult result = substitute(passes.get(i), current, kPasses[i].replacement);
        // A text that could not be scanned may hold a secret: none of it is
        // passed on.
        if (result.kind == PassResult::Kind::Failed) return std::string(kUnscannable);
        if (result.kind == PassResult::Kind::Replaced) current = std::move(result.text);
    }
    return current;
}

}  // namespace ravel
