/*
 * Turns the loosely shaped JSON of an agent's answers into typed values and keeps no state between
 * calls. Two lookups carry much of the work: a scan of configOptions for the first matching
 * option, shared by the mode and model readers and the managed session check, and a walk through
 * _meta/modelState that yields a model entry and, through it, the reasoning effort. The readers
 * answer none for what they cannot use, whereas the managed checks turn such an absence into a
 * refusal text. Both lookups hand out pointers into the answer, so the answer has to outlive them.
 */
#include "agents/acp/session_discovery.h"

#include <fmt/format.h>

#include "agents/acp/tool_rules.h"
#include "agents/codex/json_members.h"
#include "agents/opencode/managed_runtime.h"
#include "core/text.h"
#include "storage/session_store.h"

namespace ravel::agents::acp {

namespace {

// The first entry of "configOptions" that matches; null when the member is no
// array or nothing matches.
template <class Match>
Json const* discovery_config_option(Json const& answer, Match&& match) {
    Json const* options = codex::member(answer, "configOptions");
    if (!options || !options->is_array()) return nullptr;
    // Array order decides between several matching options, so a predicate that accepts more than
    // one key does not rank them.
    for (auto const& option : *options) {
        if (match(option)) return &option;
    }
    return nullptr;
}

// The comparison is exact: letter case and surrounding blanks count, and a value of another type
// is simply no match. The is_string test has to come first because get_ref throws on a type
// mismatch.
bool discovery_text_is(Json const& value, std::string_view key, std::string_view expected) {
    Json const* found = codex::member(value, key);
    return found && found->is_string() && found->get_ref<std::string const&>() == expected;
}

// The next code point of UTF-8 text at i, advancing i; none for an ill-formed
// sequence.
std::optional<char32_t> discovery_next_code_point(std::string_view text, std::size_t& i) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range tests below,
    // hence the cast.
    auto const lead = static_cast<unsigned char>(text[i]);
    // Length 0 marks bytes that cannot start a sequence: continuation bytes, 0xC0 and 0xC1, which
    // could only begin overlong forms, and values above 0xF4, which lie beyond U+10FFFF.
    std::size_t len = lead < 0x80                    ? 1
                      : lead >= 0xC2 && lead <= 0xDF ? 2
                      : lead >= 0xE0 && lead <= 0xEF ? 3
                      : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                     : 0;
    // The length test stands before substr so that a sequence cut off by the end of the text is
    // refused. On failure i stays where it was, so a caller has to stop instead of looping on.
    if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return std::nullopt;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C2 85 the lead gives 2, and the loop makes (2 << 6) | 5 = 0x85.
    char32_t cp = len == 1 ? lead : lead & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    return cp;
}

// No ill-formed byte and no C0 or C1 control character (DEL included).
bool discovery_free_of_controls(std::string_view text) {
    // Code points are tested, not bytes, because 0x80 to 0x9F are also ordinary continuation
    // bytes. C3 80 decodes to U+00C0 and passes, while C2 85 decodes to U+0085 and is refused.
    for (std::size_t i = 0; i < text.size();) {
        auto cp = discovery_next_code_point(text, i);
        if (!cp || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F)) return false;
    }
    return true;
}

}  // namespace

// A "modes" member that is not null wins and is handed on unchecked, whatever its shape. Only
// without one is the configuration option converted, and the flag in the result then tells the
// caller that switching has to go through that option.
ModeAdvertisement mode_state_from_session_new(Json const& answer) {
    if (Json const* modes = codex::member(answer, "modes"); modes && !modes->is_null()) return {*modes, false};
    // Id and category have equal rank here, so an earlier option with category "mode" is taken
    // before a later one with id "mode".
    Json const* option = discovery_config_option(answer, [](Json const& candidate) {
        return discovery_text_is(candidate, "id", "mode") || discovery_text_is(candidate, "category", "mode");
    });
    if (!option) return {};
    Json const* choices = codex::member(*option, "options");
    if (!choices || !choices->is_array()) return {};
    Json available = Json::array();
    for (auto const& choice : *choices) {
        auto value = codex::string_member(choice, "value");
        if (!value) continue;
        // A choice without a name shows its value instead: {"value": "plan"} becomes {"id":
        // "plan", "name": "plan"}. A choice without a text value was skipped above, since it would
        // leave no id to switch to.
        auto name = codex::string_member(choice, "name").value_or(*value);
        available.push_back(Json{{"id", *value}, {"name", std::move(name)}});
    }
    // An option with no usable choice counts as no modes at all, so a converted result always has
    // at least one entry in availableModes.
    if (available.empty()) return {};
    Json const* current = codex::member(*option, "currentValue");
    Json modes = Json::object();
    // The current value is copied without checking that it is a text or one of the choices; null
    // stands for a missing one.
    modes["currentModeId"] = current ? *current : Json(nullptr);
    modes["availableModes"] = std::move(available);
    return {std::move(modes), true};
}

// The result may describe another model than the one asked for: with entries "a" and "c", asking
// for "b" returns "a". A caller that needs certainty has to compare the entry's modelId itself.
Json const* advertised_model_entry(Json const& answer, std::optional<std::string> const& model_id) {
    Json const* meta = codex::member(answer, "_meta");
    Json const* state = meta ? codex::member(*meta, "modelState") : nullptr;
    if (!state) return nullptr;
    Json const* models = codex::member(*state, "availableModels");
    if (!models || !models->is_array() || models->empty()) return nullptr;
    std::optional<std::string> wanted = model_id;
    if (!wanted) {
        wanted = codex::string_member(*state, "currentModelId");
        if (!wanted) return &models->front();
    }
    for (auto const& entry : *models) {
        if (discovery_text_is(entry, "modelId", *wanted)) return &entry;
    }
    return &models->front();
}

std::optional<std::string> advertised_model_id(Json const& answer) {
    Json const* meta = codex::member(answer, "_meta");
    Json const* state = meta ? codex::member(*meta, "modelState") : nullptr;
    if (!state) return std::nullopt;
    // Trimming serves only the blank test. The text goes back unchanged, so it still equals the
    // modelId that advertised_model_entry compares exactly.
    auto current = codex::string_member(*state, "currentModelId");
    if (!current || trim(*current).empty()) return std::nullopt;
    return current;
}

// The effort inherits the fallback of advertised_model_entry, so for an unlisted model id it is
// the effort of the first entry. The _meta read here is the entry's own, not the one at the top of
// the answer.
std::optional<std::string> advertised_reasoning_effort(Json const& answer, std::optional<std::string> const& model_id) {
    Json const* entry = advertised_model_entry(answer, model_id);
    Json const* meta = entry ? codex::member(*entry, "_meta") : nullptr;
    if (!meta) return std::nullopt;
    auto effort = codex::string_member(*meta, "reasoningEffort");
    if (!effort) return std::nullopt;
    std::string_view trimmed = trim(*effort);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> model_from_config_options(Json const& answer) {
    Json const* option = discovery_config_option(
        answer, [](Json const& candidate) { return discovery_text_is(candidate, "id", "model"); });
    if (!option) return std::nullopt;
    return codex::string_member(*option, "currentValue");
}

// Only the capabilities, mode, commands and models come from the caller; agents, account and
// output styles are filled with empty containers.
NormalizedEvent build_capabilities_event(AgentId agent, std::string const& session_id, Json const& agent_capabilities,
                                         std::optional<Json> const& mode_state, std::vector<Json> const& commands,
                                         Json models) {
    Json acp = Json::object();
    acp["promptCapabilities"] = codex::copy_member(agent_capabilities, "promptCapabilities");
    acp["loadSession"] = codex::copy_member(agent_capabilities, "loadSession");
    acp["mode"] = mode_state ? *mode_state : Json(nullptr);
    event::CapabilitiesDiscovered found;
    found.models = std::move(models);
    // Starting from an explicit array makes a session without commands report [] and not null.
    found.commands = Json::array();
    for (auto const& command : commands) found.commands.push_back(command);
    found.agents = Json::array();
    found.account = Json::object();
    found.output_styles = Json::array();
    found.acp = std::move(acp);
    return NormalizedEvent{agent, session_id, std::move(found)};
}

// The version is checked before the capabilities, so an answer that fails both is refused for its
// version.
std::expected<void, std::string> validate_managed_initialize_response(Json const& answer) {
    // The JSON library keeps signed and unsigned integers apart, so an integer 1 is accepted in
    // either representation and read in its own type.
    Json const* version = codex::member(answer, "protocolVersion");
    // An integer 1 only: 1.0 is a floating-point number and does not attest.
    bool attested =
        version && version->is_number_integer() &&
        (version->is_number_unsigned() ? version->get<std::uint64_t>() == 1 : version->get<std::int64_t>() == 1);
    if (!attested)
        return std::unexpected("managed OpenCode initialize did not attest the required ACP protocol version 1");
    Json const* capabilities = codex::member(answer, "agentCapabilities");
    if (!capabilities || !capabilities->is_object())
        return std::unexpected("managed OpenCode initialize omitted its negotiated agent capabilities");
    return {};
}

// Fails at the first unmet condition, in the order active agent, advertised agent, model. Unlike
// mode_state_from_session_new it accepts neither a "modes" member nor an option matched by
// category, only the option with id "mode".
std::expected<void, std::string> validate_managed_session_agent(Json const& answer,
                                                                std::optional<std::string> const& expected_model) {
    Json const* option = discovery_config_option(
        answer, [](Json const& candidate) { return discovery_text_is(candidate, "id", "mode"); });
    if (!option) return std::unexpected("managed OpenCode session/new omitted the attested mode config option");
    if (!discovery_text_is(*option, "currentValue", opencode::kManagedAgentName))
        return std::unexpected(
            fmt::format("managed OpenCode session/new did not activate `{}`", opencode::kManagedAgentName));
    // Being the current value is not enough: the agent must also appear among the choices, and a
    // missing or malformed list leaves advertised false.
    Json const* choices = codex::member(*option, "options");
    bool advertised = false;
    if (choices && choices->is_array()) {
        for (auto const& choice : *choices)
            advertised = advertised || discovery_text_is(choice, "value", opencode::kManagedAgentName);
    }
    if (!advertised)
        return std::unexpected(fmt::format("managed OpenCode session/new did not advertise `{}` as an available agent",
                                           opencode::kManagedAgentName));
    // Without an expected model the reported one is not looked at. With one, a missing report is
    // refused just like a different one, and the comparison is exact.
    if (expected_model) {
        auto reported = model_from_config_options(answer);
        if (!reported) return std::unexpected("managed OpenCode session/new omitted the serving model attestation");
        if (*reported != *expected_model)
            return std::unexpected(
                fmt::format("managed OpenCode activated model `{}` instead of `{}`", *reported, *expected_model));
    }
    return {};
}

// Ill-formed UTF-8 is refused too, because the control scan stops at it. The id is never repaired
// by trimming: " abc" is an error, not "abc".
AgentResult<std::string> validate_acp_session_id(std::string_view id, std::string_view label) {
    if (id.empty() || trim(id) != id || !discovery_free_of_controls(id))
        return std::unexpected(AgentError::protocol(fmt::format("{} carried an invalid ACP session id", label)));
    return std::string(id);
}

AgentError session_open_error(std::string_view method, AcpClientError const& error) {
    std::string text = error.message();
    // The test is a plain substring search on the lowered text, so "401 Unauthorized" matches. The
    // original message is kept in parentheses for diagnosis.
    if (to_lower_ascii(text).find("auth") != std::string::npos) {
        return AgentError::auth_required(fmt::format(
            "OpenCode needs a signed-in provider: run `opencode auth login` in a terminal, then retry. ({})", text));
    }
    return AgentError::protocol(fmt::format("{} failed: {}", method, text));
}

AgentResult<void> persist_acp_resume_token(Database& db, std::string_view session_id, std::string_view acp_session_id,
                                           bool skip) {
    // Skipping counts as success and leaves the database untouched.
    if (skip) return {};
    auto stored = set_cli_session_id_strict(db, session_id, acp_session_id);
    if (!stored) {
        return std::unexpected(AgentError::protocol(
            fmt::format("failed to persist ACP resume token for {}: {}", session_id, stored.error().message())));
    }
    return {};
}

std::string truncate_for_log(Json const& value) { return truncate(value); }

}  // namespace ravel::agents::acp
