#include "core/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace ravel {

// The library's objects, freed by their owners.
struct RegexCodeFree {
    void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct RegexMatchDataFree {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
struct RegexContextFree {
    void operator()(pcre2_match_context* context) const noexcept { pcre2_match_context_free(context); }
};

namespace {

using MatchData = std::unique_ptr<pcre2_match_data, RegexMatchDataFree>;

// An empty view may carry no address; the library wants one all the same.
PCRE2_SPTR code_units(std::string_view text) { return reinterpret_cast<PCRE2_SPTR>(text.data() ? text.data() : ""); }

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    int const length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return fmt::format("regular expression error {}", code);
    return std::string(reinterpret_cast<char const*>(buffer), static_cast<std::size_t>(length));
}

RegexError search_error(int code) { return RegexError{code, pcre2_message(code), std::nullopt}; }

// The match data of machine-code searches on this thread, as wide as the
// widest pattern it served. Machine code keeps nothing in it between
// searches, and every search copies its result out before the next one.
pcre2_match_data* thread_jit_match_data(std::uint32_t pairs) {
    thread_local MatchData data;
    thread_local std::uint32_t width = 0;
    if (!data || width < pairs) {
        data.reset(pcre2_match_data_create(pairs, nullptr));
        width = data ? pairs : 0;
    }
    return data.get();
}

}  // namespace

// The compiled code and the match context that carries its limits; neither
// changes after compiling, so every thread may use them at once.
struct Regex::Compiled {
    std::unique_ptr<pcre2_code, RegexCodeFree> code;
    std::unique_ptr<pcre2_match_context, RegexContextFree> context;  // none without limits
    std::size_t captures = 0;
    bool jit_ready = false;
    bool retry_interpreted = false;

    // One search from start; below zero is the library's error (or no
    // match). The spans of a match go to spans (npos for an unset group) when
    // it is given.
    int run(std::string_view text, std::size_t start, std::vector<std::pair<std::size_t, std::size_t>>* spans) const {
        // The interpreter keeps its backtracking frames in the match data, so
        // it gets match data of its own that goes with the search.
        MatchData own;
        pcre2_match_data* data = nullptr;
        if (jit_ready) {
            data = thread_jit_match_data(static_cast<std::uint32_t>(captures + 1));
        } else {
            own = match_data();
            data = own.get();
        }
        if (!data) return PCRE2_ERROR_NOMEMORY;
        int rc = pcre2_match(code.get(), code_units(text), text.size(), start, 0, data, context.get());
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH && retry_interpreted) {
            own = match_data();
            data = own.get();
            if (!data) return PCRE2_ERROR_NOMEMORY;
            rc = pcre2_match(code.get(), code_units(text), text.size(), start, PCRE2_NO_JIT, data, context.get());
        }
        if (rc > 0 && spans) {
            PCRE2_SIZE const* ovector = pcre2_get_ovector_pointer(data);
            spans->assign(captures + 1, {std::string_view::npos, std::string_view::npos});
            // Groups past the highest one that took part are unset.
            for (std::size_t i = 0; i < static_cast<std::size_t>(rc) && i < spans->size(); ++i)
                if (ovector[2 * i] != PCRE2_UNSET) (*spans)[i] = {ovector[2 * i], ovector[2 * i + 1]};
        }
        return rc;
    }

    // The match data of one search, with room for every group.
    MatchData match_data() const { return MatchData(pcre2_match_data_create_from_pattern(code.get(), nullptr)); }

    // One substitution over text into out (sized as a first guess); the
    // library reports the size it needs when out is too small.
    int substitute(std::string_view text, std::string_view replacement, std::uint32_t extra, pcre2_match_data* data,
                   std::string& out) const {
        std::uint32_t const options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | extra;
        for (int attempt = 0; attempt < 2; ++attempt) {
            PCRE2_SIZE length = out.size();
            int const rc = pcre2_substitute(code.get(), code_units(text), text.size(), 0, options, data,
                                            context.get(), code_units(replacement), replacement.size(),
                                            reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
            if (rc == PCRE2_ERROR_NOMEMORY) {
                out.assign(length, '\0');  // length is now the size the result needs
                continue;
            }
            if (rc >= 0) out.resize(length);
            return rc;
        }
        return PCRE2_ERROR_NOMEMORY;
    }
};

std::string RegexError::text() const {
    if (!offset) return message;
    return fmt::format("{} at offset {}", message, *offset);
}

std::optional<std::string_view> RegexMatch::group(std::size_t i) const {
    if (i >= spans_.size() || spans_[i].first == std::string_view::npos) return std::nullopt;
    return subject_.substr(spans_[i].first, spans_[i].second - spans_[i].first);
}

Result<Regex, RegexError> Regex::compile(std::string_view pattern, RegexOptions const& options) {
    std::uint32_t flags = 0;
    if (options.utf) flags |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (options.utf && options.unicode_classes) flags |= PCRE2_UCP;
    if (options.caseless) flags |= PCRE2_CASELESS;
    if (options.dot_all) flags |= PCRE2_DOTALL;
    if (options.extended) flags |= PCRE2_EXTENDED;
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto compiled = std::make_shared<Compiled>();
    compiled->code.reset(pcre2_compile(code_units(pattern), pattern.size(), flags, &error, &offset, nullptr));
    if (!compiled->code) return std::unexpected(RegexError{error, pcre2_message(error), offset});
    // Without machine code the interpreter runs every search.
    if (options.jit) compiled->jit_ready = pcre2_jit_compile(compiled->code.get(), PCRE2_JIT_COMPLETE) == 0;
    compiled->retry_interpreted = compiled->jit_ready && options.interpreter_retry;
    if (options.match_limit || options.depth_limit) {
        compiled->context.reset(pcre2_match_context_create(nullptr));
        if (!compiled->context) return std::unexpected(search_error(PCRE2_ERROR_NOMEMORY));
        if (options.match_limit) pcre2_set_match_limit(compiled->context.get(), options.match_limit);
        if (options.depth_limit) pcre2_set_depth_limit(compiled->context.get(), options.depth_limit);
    }
    std::uint32_t captures = 0;
    pcre2_pattern_info(compiled->code.get(), PCRE2_INFO_CAPTURECOUNT, &captures);
    compiled->captures = captures;
    return Regex(std::move(compiled));
}

Regex Regex::fixed(std::string_view pattern, RegexOptions const& options, std::string_view name) {
    auto compiled = compile(pattern, options);
    if (!compiled) {
        spdlog::critical("{}: invalid regex: {}", name.empty() ? pattern : name, compiled.error().text());
        std::abort();
    }
    return std::move(*compiled);
}

std::size_t Regex::capture_count() const { return compiled_->captures; }

bool Regex::matches(std::string_view text) const { return checked_matches(text).value_or(false); }

Result<bool, RegexError> Regex::checked_matches(std::string_view text) const {
    int const rc = compiled_->run(text, 0, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return std::unexpected(search_error(rc));
    return true;
}

std::optional<RegexMatch> Regex::search(std::string_view text, std::size_t from) const {
    if (from > text.size()) return std::nullopt;
    RegexMatch match;
    // Zero would say the match data had too few pairs: never, it is as wide
    // as the pattern.
    if (compiled_->run(text, from, &match.spans_) <= 0) return std::nullopt;
    match.subject_ = text;
    return match;
}

std::vector<RegexMatch> Regex::find_all(std::string_view text) const {
    std::vector<RegexMatch> out;
    std::size_t from = 0;
    while (from <= text.size()) {
        auto match = search(text, from);
        if (!match) break;
        std::size_t next = match->end();
        if (match->end() == match->start()) {
            // Step over one whole character, never into the middle of one.
            ++next;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        }
        out.push_back(std::move(*match));
        from = next;
    }
    return out;
}

Result<std::string, RegexError> Regex::replace_all(std::string_view text, std::string_view replacement) const {
    MatchData data = compiled_->match_data();
    if (!data) return std::unexpected(search_error(PCRE2_ERROR_NOMEMORY));
    std::string out(text.size() + 64, '\0');
    int rc = compiled_->substitute(text, replacement, 0, data.get(), out);
    if (rc < 0 && compiled_->retry_interpreted) {
        out.assign(text.size() + 64, '\0');
        rc = compiled_->substitute(text, replacement, PCRE2_NO_JIT, data.get(), out);
    }
    if (rc < 0) return std::unexpected(search_error(rc));
    return out;
}

}  // namespace ravel
