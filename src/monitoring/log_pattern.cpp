/*
 * Wraps a compiled PCRE2 pattern in a move-only owner and runs it as a yes-or-no search or a
 * global replacement. Compile errors come back as text with their offset, while errors during a
 * run are folded into "no match" or "text unchanged". Both kinds of run use the calling thread's
 * limited match context.
 */
#include "monitoring/log_pattern.h"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <utility>

#include <fmt/format.h>

namespace ravel::monitoring {

namespace {

constexpr std::uint32_t kLogMatchLimit = 1'000'000;
constexpr std::uint32_t kLogDepthLimit = 10'000;

pcre2_code* log_code(void* code) { return static_cast<pcre2_code*>(code); }

struct MatchContextDeleter {
    void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// One context per thread: the limits never change, so it is shared by every
// pattern that thread matches.
pcre2_match_context* limited_context() {
    // Built on a thread's first call. If creation fails the pointer stays null for that thread,
    // and PCRE2 then applies its built-in limits.
    thread_local std::unique_ptr<pcre2_match_context, MatchContextDeleter> context = [] {
        std::unique_ptr<pcre2_match_context, MatchContextDeleter> c(pcre2_match_context_create(nullptr));
        if (c) {
            pcre2_set_match_limit(c.get(), kLogMatchLimit);
            pcre2_set_depth_limit(c.get(), kLogDepthLimit);
        }
        return c;
    }();
    return context.get();
}

}  // namespace

std::expected<LogPattern, std::string> LogPattern::compile(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // PCRE2_MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched; without it the match
    // call would return an error for such text.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return std::unexpected(fmt::format("{} at offset {}", reinterpret_cast<char const*>(message), offset));
    }
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // an interpreter fallback when JIT is unavailable
    return LogPattern(code);
}

// The source is left null, so its destructor frees nothing, matches answers false and replace_all
// returns its input.
LogPattern::LogPattern(LogPattern&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

LogPattern& LogPattern::operator=(LogPattern&& other) noexcept {
    // Without this test a self-move would free the pattern and leave the object empty.
    if (this != &other) {
        if (code_) pcre2_code_free(log_code(code_));
        code_ = std::exchange(other.code_, nullptr);
    }
    return *this;
}

LogPattern::~LogPattern() {
    if (code_) pcre2_code_free(log_code(code_));
}

bool LogPattern::matches(std::string_view text) const {
    if (!code_) return false;
    // One block per thread serves all patterns, since no match position is read from it.
    thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
    if (!data) return false;
    int const rc = pcre2_match(log_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                               data.get(), limited_context());
    // 0 is also a match: it only says that the single offset pair could not hold the capture
    // groups.
    return rc >= 0;
}

// The replacement is not literal: "$1" in it inserts a group. The first try has 64 bytes to spare,
// so a 10-byte text gets 74; if that is too small, PCRE2 reports the needed size and the second
// try uses it.
std::string LogPattern::replace_all(std::string_view text, std::string_view replacement) const {
    if (!code_) return std::string(text);
    std::string out(text.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int const rc = pcre2_substitute(log_code(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                                        limited_context(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                        replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            // On success length excludes the terminating zero, so the spare bytes are cut off
            // here.
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(length, '\0');  // length now holds the size the result needs
    }
    return std::string(text);
}

}  // namespace ravel::monitoring
