#include "preflight/verification_spec.h"

#include "json/json.h"

namespace ravel::preflight {

namespace {

using yaml::FieldDecl;
using yaml::Read;
using yaml::YamlNode;

Read<std::uint64_t> timeout_at(YamlNode const* node) {
    if (!node) return kDefaultCheckTimeoutMs;
    return yaml::unsigned_integer(*node);
}

Read<Verification> read_shell_command(yaml::Tagged const& value) {
    auto fields = variant_fields(value, {{"command", true}, {"success_when", false}, {"timeout_ms", false}},
                                 "struct variant Verification::ShellCommand");
    if (!fields) return std::unexpected(fields.error());
    Verification::ShellCommand out;
    auto command = yaml::text(*(*fields)[0]);
    if (!command) return std::unexpected(command.error());
    out.command = std::move(*command);
    auto rule = yaml::optional_text((*fields)[1]);
    if (!rule) return std::unexpected(rule.error());
    out.success_when = std::move(*rule);
    auto timeout = timeout_at((*fields)[2]);
    if (!timeout) return std::unexpected(timeout.error());
    out.timeout_ms = *timeout;
    return Verification{std::move(out)};
}

Read<Verification> read_env_var_present(yaml::Tagged const& value) {
    auto fields = variant_fields(value, {{"var_name", true}, {"value_validation", false}},
                                 "struct variant Verification::EnvVarPresent");
    if (!fields) return std::unexpected(fields.error());
    Verification::EnvVarPresent out;
    auto name = yaml::text(*(*fields)[0]);
    if (!name) return std::unexpected(name.error());
    out.var_name = std::move(*name);
    if ((*fields)[1]) {
        auto validation = read_value_validation(*(*fields)[1]);
        if (!validation) return std::unexpected(validation.error());
        out.value_validation = std::move(*validation);
    }
    return Verification{std::move(out)};
}

Read<Verification> read_secret_present(yaml::Tagged const& value) {
    auto fields = variant_fields(value, {{"key", true}}, "struct variant Verification::SecretPresent");
    if (!fields) return std::unexpected(fields.error());
    auto key = yaml::text(*(*fields)[0]);
    if (!key) return std::unexpected(key.error());
    return Verification{Verification::SecretPresent{std::move(*key)}};
}

Read<Verification> read_api_probe(yaml::Tagged const& value) {
    auto fields = variant_fields(value,
                                 {{"method", false},
                                  {"url", true},
                                  {"auth", false},
                                  {"extra_headers", false},
                                  {"success_when", false},
                                  {"timeout_ms", false}},
                                 "struct variant Verification::ApiProbe");
    if (!fields) return std::unexpected(fields.error());
    auto const& f = *fields;
    Verification::ApiProbe out;
    if (f[0]) {
        auto method = yaml::text(*f[0]);
        if (!method) return std::unexpected(method.error());
        out.method = std::move(*method);
    }
    auto url = yaml::text(*f[1]);
    if (!url) return std::unexpected(url.error());
    out.url = std::move(*url);
    auto auth = yaml::optional_text(f[2]);
    if (!auth) return std::unexpected(auth.error());
    out.auth = std::move(*auth);
    if (f[3]) {
        auto headers = yaml::text_map(*f[3]);
        if (!headers) return std::unexpected(headers.error());
        out.extra_headers = std::move(*headers);
    }
    auto rule = yaml::optional_text(f[4]);
    if (!rule) return std::unexpected(rule.error());
    out.success_when = std::move(*rule);
    auto timeout = timeout_at(f[5]);
    if (!timeout) return std::unexpected(timeout.error());
    out.timeout_ms = *timeout;
    return Verification{std::move(out)};
}

YamlNode headers_yaml(std::vector<std::pair<std::string, std::string>> const& headers) {
    YamlNode map = yaml::mapping_node();
    for (auto const& [name, value] : headers) yaml::put(map, name, yaml::text_node(value));
    return map;
}

}  // namespace

Json optional_text_json(std::optional<std::string> const& value) { return value ? Json(*value) : Json(nullptr); }

Read<Verification> read_verification(YamlNode const& node) {
    auto value = yaml::tagged(node, "Verification");
    if (!value) return std::unexpected(value.error());
    if (value->kind == "shell_command") return read_shell_command(*value);
    if (value->kind == "env_var_present") return read_env_var_present(*value);
    if (value->kind == "secret_present") return read_secret_present(*value);
    if (value->kind == "api_probe") return read_api_probe(*value);
    return Verification{Verification::Unsupported{}};
}

Read<std::optional<ValueValidation>> read_value_validation(YamlNode const& node) {
    if (yaml::is_null(node)) return std::optional<ValueValidation>();
    auto value = yaml::tagged(node, "ValueValidation");
    if (!value) return std::unexpected(value.error());
    if (value->kind != "regex") return std::optional<ValueValidation>(ValueValidation{ValueValidation::Unsupported{}});
    auto fields = variant_fields(*value, {{"pattern", true}, {"hint", false}, {"example_format", false}},
                                 "struct variant ValueValidation::Regex");
    if (!fields) return std::unexpected(fields.error());
    ValueValidation::Regex out;
    auto pattern = yaml::text(*(*fields)[0]);
    if (!pattern) return std::unexpected(pattern.error());
    out.pattern = std::move(*pattern);
    auto hint = yaml::optional_text((*fields)[1]);
    if (!hint) return std::unexpected(hint.error());
    out.hint = std::move(*hint);
    auto example = yaml::optional_text((*fields)[2]);
    if (!example) return std::unexpected(example.error());
    out.example_format = std::move(*example);
    return std::optional<ValueValidation>(ValueValidation{std::move(out)});
}

YamlNode value_validation_yaml(std::optional<ValueValidation> const& validation) {
    if (!validation) return yaml::null_node();
    YamlNode map = yaml::mapping_node();
    if (auto const* regex = std::get_if<ValueValidation::Regex>(&validation->rule)) {
        yaml::put(map, "kind", yaml::text_node("regex"));
        yaml::put(map, "pattern", yaml::text_node(regex->pattern));
        yaml::put(map, "hint", yaml::optional_text_node(regex->hint));
        yaml::put(map, "example_format", yaml::optional_text_node(regex->example_format));
    } else {
        yaml::put(map, "kind", yaml::text_node("unsupported"));
    }
    return map;
}

YamlNode verification_yaml(Verification const& verification) {
    YamlNode map = yaml::mapping_node();
    std::visit(
        [&](auto const& check) {
            using T = std::decay_t<decltype(check)>;
            if constexpr (std::is_same_v<T, Verification::ShellCommand>) {
                yaml::put(map, "kind", yaml::text_node("shell_command"));
                yaml::put(map, "command", yaml::text_node(check.command));
                yaml::put(map, "success_when", yaml::optional_text_node(check.success_when));
                yaml::put(map, "timeout_ms", yaml::unsigned_node(check.timeout_ms));
            } else if constexpr (std::is_same_v<T, Verification::EnvVarPresent>) {
                yaml::put(map, "kind", yaml::text_node("env_var_present"));
                yaml::put(map, "var_name", yaml::text_node(check.var_name));
                yaml::put(map, "value_validation", value_validation_yaml(check.value_validation));
            } else if constexpr (std::is_same_v<T, Verification::SecretPresent>) {
                yaml::put(map, "kind", yaml::text_node("secret_present"));
                yaml::put(map, "key", yaml::text_node(check.key));
            } else if constexpr (std::is_same_v<T, Verification::ApiProbe>) {
                yaml::put(map, "kind", yaml::text_node("api_probe"));
                yaml::put(map, "method", yaml::text_node(check.method));
                yaml::put(map, "url", yaml::text_node(check.url));
                yaml::put(map, "auth", yaml::optional_text_node(check.auth));
                yaml::put(map, "extra_headers", headers_yaml(check.extra_headers));
                yaml::put(map, "success_when", yaml::optional_text_node(check.success_when));
                yaml::put(map, "timeout_ms", yaml::unsigned_node(check.timeout_ms));
            } else {
                yaml::put(map, "kind", yaml::text_node("unsupported"));
            }
        },
        verification.check);
    return map;
}

Json value_validation_json(std::optional<ValueValidation> const& validation) {
    if (!validation) return Json(nullptr);
    Json out = Json::object();
    if (auto const* regex = std::get_if<ValueValidation::Regex>(&validation->rule)) {
        out["kind"] = "regex";
        out["pattern"] = regex->pattern;
        out["hint"] = optional_text_json(regex->hint);
        out["example_format"] = optional_text_json(regex->example_format);
    } else {
        out["kind"] = "unsupported";
    }
    return out;
}

Json verification_json(Verification const& verification) {
    Json out = Json::object();
    std::visit(
        [&](auto const& check) {
            using T = std::decay_t<decltype(check)>;
            if constexpr (std::is_same_v<T, Verification::ShellCommand>) {
                out["kind"] = "shell_command";
                out["command"] = check.command;
                out["success_when"] = optional_text_json(check.success_when);
                out["timeout_ms"] = check.timeout_ms;
            } else if constexpr (std::is_same_v<T, Verification::EnvVarPresent>) {
                out["kind"] = "env_var_present";
                out["var_name"] = check.var_name;
                out["value_validation"] = value_validation_json(check.value_validation);
            } else if constexpr (std::is_same_v<T, Verification::SecretPresent>) {
                out["kind"] = "secret_present";
                out["key"] = check.key;
            } else if constexpr (std::is_same_v<T, Verification::ApiProbe>) {
                out["kind"] = "api_probe";
                out["method"] = check.method;
                out["url"] = check.url;
                out["auth"] = optional_text_json(check.auth);
                Json headers = Json::object();
                for (auto const& [name, value] : check.extra_headers) headers[name] = value;
                out["extra_headers"] = std::move(headers);
                out["success_when"] = optional_text_json(check.success_when);
                out["timeout_ms"] = check.timeout_ms;
            } else {
                out["kind"] = "unsupported";
            }
        },
        verification.check);
    return out;
}

}  // namespace ravel::preflight
