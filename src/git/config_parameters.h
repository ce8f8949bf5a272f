// The configuration given to git for one command in GIT_CONFIG_PARAMETERS,
// in git's own form: "git -c key=value" appends 'key'='value' to it (each
// word in single quotes, a quote or "!" taken out of them, the entries apart
// by a space), and git reads its entries after every configuration file and
// after the numbered GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, a later entry
// of a key winning. The hook program reads this header too and links
// nothing else of the application.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::git::config_parameters {

/// The variable.
inline constexpr char kVariable[] = "GIT_CONFIG_PARAMETERS";

/// word quoted as git quotes the words of the variable.
inline std::string quoted(std::string_view word) {
    std::string out = "'";
    for (char const c : word) {
        if (c == '\'' || c == '!') {
            out += "'\\";
            out += c;
            out += '\'';
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

/// One entry, as "git -c key=value" writes it.
inline std::string entry(std::string_view key, std::string_view value) { return quoted(key) + "=" + quoted(value); }

/// Appends an entry after those parameters holds.
inline void append(std::string& parameters, std::string_view entry) {
    if (!parameters.empty()) parameters += ' ';
    parameters.append(entry);
}

/// Removes the last whole entry of parameters that is exactly entry; false
/// where none is.
inline bool remove_last(std::string& parameters, std::string_view entry) {
    for (std::size_t at = parameters.rfind(entry); at != std::string::npos;
         at = at == 0 ? std::string::npos : parameters.rfind(entry, at - 1)) {
        std::size_t const end = at + entry.size();
        if ((at != 0 && parameters[at - 1] != ' ') || (end != parameters.size() && parameters[end] != ' ')) continue;
        if (at != 0)
            parameters.erase(at - 1, entry.size() + 1);
        else
            parameters.erase(0, end == parameters.size() ? entry.size() : entry.size() + 1);
        return true;
    }
    return false;
}

/// One entry as git reads it: its key as written, its value (none: a key
/// alone, git's implicit true), and where its words stand in the variable.
struct Entry {
    std::string key;
    std::optional<std::string> value;
    std::size_t begin = 0;  ///< the entry's first byte
    std::size_t end = 0;    ///< one past its last
};

namespace detail {

// git's own character classes: its isspace knows no vertical tab or form feed.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_key_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '-'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One single-quoted word from at, as git's sq_dequote_step reads it: a quote
// or "!" outside the quotes only as '\'' or '\!' between two quoted parts.
// at is left after the word's closing quote; none where the word is not
// closed or does not start with a quote.
inline std::optional<std::string> dequoted_word(std::string_view text, std::size_t& at) {
    if (at >= text.size() || text[at] != '\'') return std::nullopt;
    std::string word;
    for (std::size_t i = at + 1;;) {
        if (i >= text.size()) return std::nullopt;
        if (text[i] != '\'') {
            word += text[i++];
            continue;
        }
        if (i + 3 < text.size() && text[i + 1] == '\\' && (text[i + 2] == '\'' || text[i + 2] == '!') &&
            text[i + 3] == '\'') {
            word += text[i + 2];
            i += 4;
            continue;
        }
        at = i + 1;
        return word;
    }
}

// Whether git takes key (git_config_parse_key): a section and a variable
// name of letters, digits and "-" (the name starting with a letter), a dot
// after the section and before the name, and no line end in the subsection
// between them.
inline bool valid_key(std::string_view key) {
    std::size_t const first = key.find('.');
    std::size_t const last = key.rfind('.');
    if (last == std::string_view::npos || last == 0 || last + 1 == key.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        bool const outside = i < first || i > last;
        if (outside && (!is_key_char(key[i]) || (i == last + 1 && !is_alpha(key[i])))) return false;
        if (!outside && key[i] == '\n') return false;
    }
    return true;
}

// The older form, one word 'key=value' or 'key': the key up to the first
// "=" with the white space around it trimmed, the value all after it.
inline std::optional<Entry> older_entry(std::string const& word) {
    std::size_t const eq = word.find('=');
    std::string_view key = std::string_view(word).substr(0, eq);
    while (!key.empty() && is_space(key.front())) key.remove_prefix(1);
    while (!key.empty() && is_space(key.back())) key.remove_suffix(1);
    if (key.empty()) return std::nullopt;
    Entry e{std::string(key), std::nullopt};
    if (eq != std::string::npos) e.value = word.substr(eq + 1);
    return e;
}

}  // namespace detail

/// key as git compares keys: its section and variable name in lower case,
/// the subsection between them as it is.
inline std::string canonical_key(std::string_view key) {
    std::size_t const first = key.find('.');
    std::size_t const last = key.rfind('.');
    std::string out(key);
    for (std::size_t i = 0; i < out.size(); ++i)
        if (first == std::string::npos || i < first || i > last) out[i] = detail::lower(out[i]);
    return out;
}

/// The entries of parameters in order, read as git 2.39 reads the variable:
/// 'key'='value', 'key'= and the older 'key=value' and 'key', apart by git's
/// white space; none wherever git refuses the variable (its format, an
/// empty key, a key git does not take), so that git's own error is the
/// answer.
inline std::optional<std::vector<Entry>> parse(std::string_view parameters) {
    std::vector<Entry> entries;
    std::size_t at = 0;
    while (at < parameters.size()) {
        std::size_t const begin = at;
        auto word = detail::dequoted_word(parameters, at);
        if (!word) return std::nullopt;
        std::optional<Entry> e;
        if (at == parameters.size() || detail::is_space(parameters[at])) {
            e = detail::older_entry(*word);
        } else if (parameters[at] == '=') {
            e = Entry{std::move(*word), std::nullopt};
            ++at;
            if (at < parameters.size() && parameters[at] == '\'') {
                e->value = detail::dequoted_word(parameters, at);
                if (!e->value || (at < parameters.size() && !detail::is_space(parameters[at]))) return std::nullopt;
            } else if (at < parameters.size() && !detail::is_space(parameters[at])) {
                return std::nullopt;
            }
        }
        if (!e || !detail::valid_key(e->key)) return std::nullopt;
        e->begin = begin;
        e->end = at;
        entries.push_back(std::move(*e));
        while (at < parameters.size() && detail::is_space(parameters[at])) ++at;
    }
    return entries;
}

/// The keys some entries name, as git compares them, and whether one of
/// them includes a file, whose settings git reads in the entry's place.
class NamedKeys {
public:
    void add(std::string_view key) {
        std::string canonical = canonical_key(key);
        std::size_t const first = canonical.find('.');
        std::size_t const last = canonical.rfind('.');
        if (canonical == "include.path" ||
            (canonical.starts_with("includeif.") && last > first && canonical.substr(last) == ".path"))
            includes_ = true;
        keys_.insert(std::move(canonical));
    }
    /// Whether a setting of key could be held over by one of the entries.
    bool names(std::string_view key) const { return includes_ || keys_.contains(canonical_key(key)); }

private:
    std::set<std::string> keys_;
    bool includes_ = false;
};

}  // namespace ravel::git::config_parameters
