#include "shell/command.h"

#include "json/json.h"

namespace ravel::command_detail {

std::string wrap_arg_error(std::string_view key, std::string_view name, std::string_view text) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, name, text);
}

std::string missing_key(std::string_view name, std::string_view key) {
    return fmt::format("command {} missing required key {}", name, key);
}

std::string bytes_payload(std::string_view name, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", name, key);
}

namespace {

// Keys whose text becomes a path, a process argument naming something, or a
// git name: compared by their end, in any letter case ("projectPath",
// "selectedPaths", "baseBranch", "remoteName", "cabinetRoot", "caseSlug",
// "expectedStartSha", ...). Arguments decoded as paths are refused whatever
// their key.
bool names_a_path_or_name(std::string_view key) {
    auto same = [](std::string_view a, std::string_view lower) {
        if (a.size() != lower.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            char const c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
            if (c != lower[i]) return false;
        }
        return true;
    };
    for (std::string_view const exact : {"source", "target", "head", "base", "onto", "commit", "cwd"})
        if (same(key, exact)) return true;
    for (std::string_view const end : {"path", "paths", "file", "files", "dir", "directory", "root", "roots",
                                       "folder", "folders", "slug", "slugs", "branch", "branches",
                                       "remote", "remotes", "tag", "tags", "ref", "refs", "name", "names", "url",
                                       "urls", "sha", "oid", "hash"})
        if (key.size() >= end.size() && same(key.substr(key.size() - end.size()), end)) return true;
    return false;
}

// Whether value holds a text with a NUL that counts: a text counts when named
// (its own key, or the key of the list that holds it, names a path or a
// name); an object's members are judged by their own keys. The place found
// is put in front of where.
bool find_nul(Json const& value, bool named, std::string& where) {
    if (value.is_string()) return named && value.get_ref<std::string const&>().find('\0') != std::string::npos;
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            if (find_nul(value[i], named, where)) {
                where.insert(0, fmt::format("[{}]", i));
                return true;
            }
        return false;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (find_nul(it.value(), names_a_path_or_name(it.key()), where)) {
                where.insert(0, "." + it.key());
                return true;
            }
    }
    return false;
}

}  // namespace

std::optional<std::string> nul_in_path_or_name(std::string_view key, Json const& value, bool names_a_path) {
    std::string where;
    if (!find_nul(value, names_a_path || names_a_path_or_name(key), where)) return std::nullopt;
    return fmt::format("`{}{}` holds a NUL byte, which no path or name can hold", key, where);
}

std::string json_text(Json const& value) {
    return value.is_string() ? value.get<std::string>() : dump_json(value);
}

std::string state_not_managed(std::string_view key, std::string_view name) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        name);
}

}  // namespace ravel::command_detail
