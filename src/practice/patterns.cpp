/*
 * Offers regex search and replacement for patterns given as text, along with literal replacement
 * and escaping helpers. The regex functions fetch their compiled pattern from one process-wide
 * cache and then match outside its lock; a pattern that does not compile gives nullopt. The
 * literal helpers work on their arguments alone and touch no shared state.
 */
#include "practice/patterns.h"

#include <map>
#include <mutex>

#include "core/regex.h"

namespace ravel::practice::patterns {

namespace {

// Compiled patterns live for the process; matching only reads them.
class PatternCache {
public:
    // Flags are part of the key because the same text compiles differently under them. The result
    // is returned by value, so callers hold no reference into the map after the lock ends. Failed
    // patterns are not stored and are compiled again on the next call; stored ones are never
    // evicted.
    std::optional<Regex> get(std::string_view pattern, std::uint32_t flags) {
        std::lock_guard lock(mutex_);
        auto key = std::make_pair(std::string(pattern), flags);
        auto it = regexes_.find(key);
        if (it != regexes_.end()) return it->second;
        RegexOptions options;
        options.caseless = (flags & kCaseless) != 0;
        options.dot_all = (flags & kDotAll) != 0;
        auto compiled = Regex::compile(pattern, options);
        if (!compiled) return std::nullopt;
        return regexes_.emplace(std::move(key), std::move(*compiled)).first->second;
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::uint32_t>, Regex> regexes_;
};

PatternCache& cache() {
    static PatternCache instance;
    return instance;
}

// The group's text in a match; empty when it took no part.
std::string group_of(RegexMatch const& match, int group) {
    if (group < 0) return {};
    return std::string(match.group(static_cast<std::size_t>(group)).value_or(std::string_view()));
}

}  // namespace

// No match gives an empty vector, while nullopt means a bad pattern. Each match adds one entry,
// even if its group is empty.
std::optional<std::vector<std::string>> find_all(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                                 int group) {
    auto regex = cache().get(pattern, flags);
    if (!regex) return std::nullopt;
    std::vector<std::string> out;
    for (auto const& match : regex->find_all(text)) out.push_back(group_of(match, group));
    return out;
}

// Here nullopt means either a bad pattern or no match; an empty string means a match whose group
// is empty or took no part.
std::optional<std::string> find_first(std::string_view pattern, std::uint32_t flags, std::string_view text, int group) {
    auto regex = cache().get(pattern, flags);
    if (!regex) return std::nullopt;
    auto match = regex->search(text);
    if (!match) return std::nullopt;
    return group_of(*match, group);
}

std::optional<std::string> replace_all(std::string_view pattern, std::uint32_t flags, std::string_view text,
                                       std::string_view replacement) {
    auto regex = cache().get(pattern, flags);
    if (!regex) return std::nullopt;
    std::string out;
    std::size_t copied = 0;
    for (auto const& match : regex->find_all(text)) {
        out.append(text.substr(copied, match.start() - copied));
        // Inserted literally: a "$1" in the replacement is not expanded.
        out.append(replacement);
        copied = match.end();
    }
    out.append(text.substr(copied));
    return out;
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
    // An empty search text would match at pos without advancing it, and the loop would never end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // The search resumes after the hit in the source, so inserted text is not searched again:
        // replacing "a" with "aa" in "aba" gives "aabaa".
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

// A single pass over the input, so the ampersands of the entities it writes are not escaped again.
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
            // The backslash is out; the default branch adds the character itself, so "a.b" becomes
            // "a\.b".
            [[fallthrough]];
        default: out.push_back(c);
        }
    }
    return out;
}

}  // namespace ravel::practice::patterns
