#include "shell/command.h"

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

std::string state_not_managed(std::string_view key, std::string_view name) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
        name);
}

}  // namespace ravel::command_detail
