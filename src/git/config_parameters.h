// The configuration given to git for one command in GIT_CONFIG_PARAMETERS,
// in git's own form: "git -c key=value" appends 'key'='value' to it (each
// word in single quotes, a quote or "!" taken out of them, the entries apart
// by a space), and git reads its entries after every configuration file and
// after the numbered GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, a later entry
// of a key winning. The hook program reads this header too and links
// nothing else of the application.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace ravel::git::config_parameters
