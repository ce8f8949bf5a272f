#include "practice/patterns.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>

namespace ravel::practice::patterns {

namespace {

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// Compiled patterns live for the process; matching only reads them.
class PatternCache {
public:
    pcre2_code const* get(std::string_view pattern, std::uint32_t flags) {
        std::lock_guard lock(mutex_);
        auto key = std::make_pair(std::string(pattern), flags);
        auto it = codes_.find(key);
        if (it != codes_.end()) return it->second.get();
        std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
        if (flags & kCaseless) options |= PCRE2_CASELESS;
        if (flags & kDotAll) options |= PCRE2_DOTALL;
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                         &offset, nullptr);
        if (!code) return nullptr;
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
        return codes_.emplace(std::move(key), std::unique_ptr<pcre2_code, CodeFree>(code)).first->second.get();
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::uint32_t>, std::unique_ptr<pcre2_code, CodeFree>> codes_;
};

PatternCache& cache() {
    static PatternCache instance;
    return instance;
}

template <class OnMatch>
bool for_each_match(std::string_view pattern, std::uint32_t flags, std::string_view text, OnMatch on_match) {
    pcre2_code const* code = cache().get(pattern, flags);
    if (!code) return false;
    std::unique_ptr<pcre2_match_data, MatchFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
        int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, data.get(),
                             nullptr);
        if (rc < 0) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        if (!on_match(ov, rc)) break;
        PCRE2_SIZE next = ov[1];
        if (ov[1] == ov[0]) {
            if (next >= text.size()) break;
            ++next;
            while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        }
        start = next;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::string>> find_all(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                                 int group) {
    std::vector<std::string> out;
    bool ok = for_each_match(pattern, flags, text, [&](PCRE2_SIZE* ov, int rc) {
        if (group < rc && ov[2 * group] != PCRE2_UNSET)
            out.emplace_back(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
        else
            out.emplace_back();
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> find_first(std::string_view pattern, std::uint32_t flags, std::string_view text, int group) {
    std::optional<std::string> out;
    for_each_match(pattern, flags, text, [&](PCRE2_SIZE* ov, int rc) {
        if (group < rc && ov[2 * group] != PCRE2_UNSET)
            out = std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
        else
            out = std::string();
        return false;
    });
    return out;
}

std::optional<std::string> replace_all(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                       std::string_view replacement) {
    std::string out;
    std::size_t copied = 0;
    bool ok = for_each_match(pattern, flags, text, [&](PCRE2_SIZE* ov, int) {
        out.append(text.substr(copied, ov[0] - copied));
        out.append(replacement);
        copied = ov[1];
        return true;
    });
    if (!ok) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': case '^': case '$': case '.': case '|': case '?': case '*': case '+': case '(': case ')': case '[':
        case ']': case '{': case '}':
            out.push_back('\\');
            [[fallthrough]];
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace ravel::practice::patterns
